// Viewers on /ws/viewer: the join, then offers and candidates to the agent. Each viewer has a
// message budget (a token bucket of messages and bytes), and what it sends waits for the agent
// on its account: the viewer that filled the agent's buffer is dropped, never the agent nor
// another viewer. Viewers are pinged like agents; one that has not joined in time, or whose
// negotiation goes silent, is ended.
import { randomId, normalSupportCode } from '../util.js';
import { validators } from '../schemas.js';
import { parse, viewerPerms, validSdp, cleanCandidate } from './messages.js';
import { joinableDevice, cutPerms } from '../orgs.js';

export const MAX_VIEWERS_PER_AGENT = 8;
export const AGENT_BUFFER_BUDGET = 1 << 20;   // what the viewers of one agent may have waiting for it
const AGENT_BUFFER_LIMIT = 3 << 20;           // all it may have waiting from viewers (below the relay's 4 MiB)

// A viewer's message for an agent on this instance (the viewer here or on another instance),
// charged to that viewer until the agent's socket has written it out. When the agent's viewers
// would have more waiting than its budget, the viewer with the most waiting is ended: the one
// that filled the buffer, which need not be the sender. When the agent has more than the limit
// waiting (what viewers that left had sent counts there), the sender is. Returns false when
// the message was not sent.
export function toAgent(relay, agent, viewer, msg) {
  const text = JSON.stringify(msg);
  const size = Buffer.byteLength(text);
  const ws = agent.ws;
  if (ws.readyState !== ws.OPEN) return false;
  if (ws.bufferedAmount + size > AGENT_BUFFER_LIMIT) { flooded(relay, viewer); return false; }
  const owed = (v) => (v.pending || 0) + (v === viewer ? size : 0);
  let total = 0, top = viewer;
  for (const v of new Set([...agent.viewers.values(), viewer])) {
    total += owed(v);
    if (owed(v) > owed(top)) top = v;
  }
  if (total > AGENT_BUFFER_BUDGET) {
    flooded(relay, top);
    if (top === viewer) return false;
  }
  viewer.pending = (viewer.pending || 0) + size;
  ws.send(text, () => { viewer.pending -= size; });
  return true;
}

function flooded(relay, viewer) {
  relay.svc.counters.viewerFlood++;
  relay.dropped('flooding');
  viewer.leave('flooding');
}

class Bucket {
  constructor(rate, burst) { Object.assign(this, { rate, burst, level: burst, at: Date.now() }); }
  take(n) {
    const now = Date.now();
    this.level = Math.min(this.burst, this.level + ((now - this.at) / 1000) * this.rate);
    this.at = now;
    if (this.level < n) return false;
    this.level -= n;
    return true;
  }
}

export class Viewer {
  constructor(ws, sid, agent, email, perms, idleMs) {
    Object.assign(this, { ws, sid, agent, email, perms, idleMs, answered: false, idleTimer: null, pending: 0 });
    this.active();
  }
  send(msg) {
    if (this.ws.readyState !== this.ws.OPEN) return false;
    if (this.ws.bufferedAmount > 4 << 20) { this.ws.terminate(); return false; }
    this.ws.send(JSON.stringify(msg));
    return true;
  }
  // Something moved in the negotiation: the idle limit starts again (until the answer is in,
  // after which the session runs between the peers and the socket only needs its pongs).
  active() {
    clearTimeout(this.idleTimer);
    if (this.answered || !this.idleMs) return;
    this.idleTimer = setTimeout(() => { if (this.agent && !this.answered) this.leave('idle'); }, this.idleMs);
    this.idleTimer.unref?.();
  }
  // The viewer is ended by its agent (or the service): told, then closed.
  end(reason) {
    clearTimeout(this.idleTimer);
    if (!this.ended) { this.ended = true; this.onEnd?.(reason); }
    const msg = { t: 'end' };
    if (reason) msg.reason = reason;
    this.send(msg);
    this.agent = null;
    this.ws.close(1000, 'ended');
  }
  // Closed without an "end" (the service is going away): a session that already runs between
  // the peers goes on; the page connects again for the next one.
  drop() {
    clearTimeout(this.idleTimer);
    this.agent = null;
    this.ws.close(1001, 'going away');
  }
  // The service ends the viewer: its agent hears it left.
  leave(reason) {
    const agent = this.agent;
    if (agent && agent.viewers.get(this.sid) === this) {
      agent.viewers.delete(this.sid);
      agent.send({ t: 'viewer-leave', sid: this.sid });
    }
    this.end(reason);
  }
}

export class Viewers {
  constructor(relay) {
    this.relay = relay;
    this.svc = relay.svc;
    this.cfg = relay.cfg;
    this.sockets = new Set();
    this.joined = 0;   // viewers joined to an agent, for /metrics
  }

  // The service is going away: sockets that have not joined yet are closed.
  drain() {
    for (const c of this.sockets) c.ws.close(1001, 'going away');
  }

  bad() { this.svc.counters.badViewer++; this.relay.dropped('bad'); }

  accept(ws, account) {
    let viewer = null;
    let joining = null;   // the join being looked up
    const conn = { ws, alive: true };
    this.sockets.add(conn);
    const refuse = (reason) => { ws.send(JSON.stringify({ t: 'end', reason })); ws.close(1000, reason); };
    const timer = setTimeout(() => { if (!viewer) refuse('timeout'); }, Math.min(10, this.cfg.authTimeout) * 1000);
    const bucket = new Bucket(this.cfg.viewerMessageRate, this.cfg.viewerMessageBurst);
    const bytes = new Bucket(256 << 10, 2 << 20);
    ws.on('pong', () => { conn.alive = true; });
    ws.on('message', (data, isBinary) => this.relay.guard('viewer message', async () => {
      if (!bucket.take(1) || !bytes.take(data.length)) {
        this.svc.counters.viewerFlood++;
        if (viewer) viewer.leave('flooding'); else refuse('flooding');
        ws.terminate();
        return;
      }
      const m = parse(data, isBinary);
      if (!m) { this.bad(); return; }
      if (!viewer && joining) {
        // Sent while the join is looked up: handled after it, in order.
        await joining;
        if (!viewer) return;
      } else if (!viewer) {
        if (m.t !== 'join') { this.bad(); return; }
        clearTimeout(timer);
        joining = this.join(ws, account, m, refuse).then((v) => {
          viewer = v;
          if (viewer) { this.joined++; this.relay.metrics?.sessions.inc({ event: 'started' }); }
          if (viewer && ws.readyState !== ws.OPEN) { viewer.leave(); viewer = null; }
        });
        await joining;
        return;
      }
      this.fromViewer(viewer, m, data.length);
    }, ws));
    ws.on('close', () => {
      clearTimeout(timer);
      this.sockets.delete(conn);
      if (viewer) {
        this.joined--;
        this.relay.metrics?.sessions.inc({ event: 'ended' });
        clearTimeout(viewer.idleTimer);
        if (this.relay.remote?.viewers.get(viewer.sid) === viewer) this.relay.remote.viewers.delete(viewer.sid);
        viewer.leave();
      }
    });
  }

  fromViewer(viewer, m, size) {
    const agent = viewer.agent;
    if (!agent) return;
    // To an agent on another instance, that instance charges the viewer (../bus/remote.js).
    const forward = (msg) => {
      if (!(agent.isRemote ? agent.send(msg) : toAgent(this.relay, agent, viewer, msg))) return;
      viewer.active();
      this.relay.counted('to_agent', size);
    };
    switch (m.t) {
      case 'offer':
        if (validators.offer(m) && validSdp(m.sdp, 'offer')) forward({ t: 'offer', sid: viewer.sid, sdp: { type: 'offer', sdp: m.sdp.sdp } });
        else this.bad();
        break;
      case 'ice': {
        const c = validators.ice(m) ? cleanCandidate(m.candidate) : null;
        if (c) forward({ t: 'ice', sid: viewer.sid, candidate: c }); else this.bad();
        break;
      }
      case 'leave':
        viewer.ws.close(1000, 'left');
        break;
      default:
        this.bad();
    }
  }

  async join(ws, account, m, refuse) {
    const relay = this.relay;
    if (!validators.join(m) || (typeof m.device === 'string') === (typeof m.support === 'string')) {
      this.bad();
      refuse('not-found');
      return null;
    }
    const p = viewerPerms(m.perms);
    if (p.error) { this.bad(); refuse(p.error); return null; }
    // What the viewer asked for, cut to what the person's role allows.
    const asked = p.perms;
    const perms = cutPerms(account.role, asked);
    let agent = null, name = '', device = null, kind = 'device', id = '';
    if (typeof m.device === 'string') {
      device = await joinableDevice(this.svc.store, account, m.device);
      if (!device) { refuse('not-found'); return null; }
      agent = relay.devices.get(device.id);
      name = device.name;
      id = device.id;
    } else {
      const key = 'code:' + account.id;
      if (!(await this.svc.limits.wrongCodes.allowed(key))) { refuse('too-many-attempts'); return null; }
      const code = normalSupportCode(m.support);
      const entry = code && await this.svc.store.support(code);
      if (!entry || entry.expires <= Date.now()) { await this.svc.limits.wrongCodes.take(key); refuse('not-found'); return null; }
      agent = relay.supports.get(entry.code);
      name = entry.name;
      kind = 'support';
      id = entry.code;
      // Every helper is asked for at the computer and never reaches secure desktops.
      perms.approval = true;
      perms.system = false;
    }
    const sid = randomId(12);
    const iceServers = this.svc.iceServers();
    // With a bus, the agent may be held by another instance: that instance checks the agent's
    // room and tells the agent.
    if (!agent && relay.remote && ws.readyState === ws.OPEN) {
      // Without an answer from the bus, only agents on this instance are reachable.
      const where = await relay.remote.where(kind, id).catch(() => null);
      if (where && where !== 'here') {
        const r = await relay.remote.join(where, kind, id, sid, { email: account.email, perms });
        if (r.reason) { refuse(r.reason); return null; }
        agent = r.agent;
        if (ws.readyState !== ws.OPEN) { agent.send({ t: 'viewer-leave', sid }); return null; }
        const viewer = new Viewer(ws, sid, agent, account.email, perms, this.cfg.viewerIdle * 1000);
        agent.viewers.set(sid, viewer);
        relay.remote.viewers.set(sid, viewer);
        this.svc.audit.sessionStarted(viewer, { account, device, support: name, asked });
        viewer.send({ t: 'joined', sid, name, approval: perms.approval, iceServers });
        relay.log(`viewer ${sid.slice(0, 6)}: ${account.email} joins ${kind} ${kind === 'device' ? id : '(support)'} on ${where}`);
        return viewer;
      }
      agent = (kind === 'device' ? relay.devices : relay.supports).get(id) || null;
    }
    if (ws.readyState !== ws.OPEN) return null;
    if (!agent) { refuse('offline'); return null; }
    if (agent.viewers.size >= MAX_VIEWERS_PER_AGENT) { refuse('busy'); return null; }
    const viewer = new Viewer(ws, sid, agent, account.email, perms, this.cfg.viewerIdle * 1000);
    agent.viewers.set(sid, viewer);
    this.svc.audit.sessionStarted(viewer, { account, device, support: name, asked });
    viewer.send({ t: 'joined', sid, name, approval: perms.approval, iceServers });
    agent.send({ t: 'viewer-join', sid, viewer: { email: account.email }, perms, iceServers });
    relay.log(`viewer ${sid.slice(0, 6)}: ${account.email} joins ${agent.kind} ${agent.kind === 'device' ? agent.id : '(support)'}`);
    return viewer;
  }

  pingAll() {
    for (const c of this.sockets) {
      if (!c.alive) { c.ws.terminate(); continue; }
      c.alive = false;
      try { c.ws.ping(); } catch { /* closing */ }
    }
  }
}
