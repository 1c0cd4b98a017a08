// The signaling relay: agents (linked devices on /ws/device, quick-support runs on /ws/support)
// hold one WebSocket each; viewers (signed-in browsers on /ws/viewer, see viewers.js) join one
// agent at a time. Messages go between one agent and its own viewers only, keyed by the
// viewer's session id. Every handler is guarded: a failure closes that socket, nothing more.
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';
import { randomId, sha256, sameText, agentVersion, newSupportCode, displaySupportCode, cleanOs } from '../util.js';
import { parse, validSdp, cleanCandidate, cleanApps, agentEndReason, verify, VIEWER_MAX_MESSAGE } from './messages.js';
import { Viewers } from './viewers.js';
import { Remote } from '../bus/remote.js';

const AGENT_MAX_MESSAGE = 1 << 20;      // as the agent's own limit
export const MAX_BUFFERED = 4 << 20;    // a peer that reads slower than this is dropped

export function send(ws, msg) {
  if (ws.readyState !== ws.OPEN) return false;
  if (ws.bufferedAmount > MAX_BUFFERED) { ws.terminate(); return false; }
  ws.send(JSON.stringify(msg));
  return true;
}

// One connected agent (a device or a quick-support run).
export class Agent {
  constructor(relay, ws, kind, id) {
    this.relay = relay;
    this.ws = ws;
    this.kind = kind;           // 'device' | 'support'
    this.id = id;               // device id or support code
    this.viewers = new Map();   // sid -> Viewer
    this.alive = true;
    this.since = Date.now();
    this.epoch = randomId(6);   // this connection, in the bus's presence entries
  }
  send(msg) { return send(this.ws, msg); }
  // Ends every viewer of this agent with the reason given.
  endViewers(reason) {
    for (const v of this.viewers.values()) v.end(reason);
    this.viewers.clear();
  }
}

export class Relay {
  // svc: { store, cfg, logger, counters, iceServers() }
  constructor(svc) {
    this.svc = svc;
    this.cfg = svc.cfg;
    this.store = svc.store;
    this.devices = new Map();   // device id -> Agent
    this.supports = new Map();  // support code -> Agent (the code itself is in the store)
    this.replies = new Map();   // rid -> { agent, resolve, timer }
    this.wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: AGENT_MAX_MESSAGE, perMessageDeflate: false });
    this.viewerWss = new WebSocketServer({ noServer: true, maxPayload: VIEWER_MAX_MESSAGE, perMessageDeflate: false });
    this.viewers = new Viewers(this);
    // With a bus, the agents and viewers held by other instances (../bus/remote.js).
    this.bus = svc.bus || null;
    this.remote = this.bus ? new Remote(this, this.bus) : null;
    this.metrics = svc.metrics || null;
    this.pinger = setInterval(() => this.pingAll(), this.cfg.pingInterval * 1000);
    this.sweeper = setInterval(() => this.guard('support sweep', () => this.expireSupport()), Math.min(10, this.cfg.supportLifetime) * 1000);
    this.pinger.unref?.();
    this.sweeper.unref?.();
  }

  log(...a) { this.svc.logger(...a); }

  // Runs fn (sync or async); a failure is logged and, with ws, closes that socket only.
  guard(what, fn, ws) {
    const fail = (e) => {
      this.svc.counters.internal++;
      this.log(`${what}: ${e?.message || e}`);
      if (ws && ws.readyState === ws.OPEN) ws.close(1011, 'internal error');
    };
    try {
      const r = fn();
      if (r && typeof r.catch === 'function') r.catch(fail);
    } catch (e) {
      fail(e);
    }
  }

  // ---- agents ------------------------------------------------------------------------------

  upgradeAgent(req, socket, head, kind) {
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on('error', () => {});
      this.guard(`${kind} handshake`, () => (kind === 'device' ? this.deviceHandshake(ws, req) : this.supportHandshake(ws)), ws);
    });
  }

  // First message within the time limit, else the connection is closed.
  firstMessage(ws, what, fn) {
    const timer = setTimeout(() => ws.close(1008, 'authentication timed out'), this.cfg.authTimeout * 1000);
    ws.once('message', (data, isBinary) => {
      clearTimeout(timer);
      this.guard(what, () => fn(parse(data, isBinary)), ws);
    });
    ws.once('close', () => clearTimeout(timer));
  }

  // The first word of a device's handshake, and the last of an agent's.
  challenge(ws, nonce) { send(ws, { t: 'challenge', nonce: nonce.toString('base64') }); }
  ready(agent) { agent.send({ t: 'ready' }); }

  deviceHandshake(ws, req) {
    const nonce = crypto.randomBytes(32);
    this.challenge(ws, nonce);
    this.firstMessage(ws, 'device auth', async (m) => {
      if (!m || m.t !== 'auth' || typeof m.deviceId !== 'string' || typeof m.signature !== 'string' ||
          m.deviceId.length > 100 || m.signature.length > 200) {
        ws.close(1008, 'expected auth');
        return;
      }
      const device = await this.store.device(m.deviceId);
      if (ws.readyState !== ws.OPEN) return;
      if (!device) { ws.close(4001, 'unknown device'); return; }
      if (!verify(device.publicKey, nonce, m.signature)) {
        this.log(`device ${device.id}: bad signature`);
        ws.close(4001, 'bad signature');
        return;
      }
      const old = this.devices.get(device.id);
      if (old) {
        this.log(`device ${device.id}: replaced by a new connection`);
        this.devices.delete(device.id);
        old.endViewers('ended');
        old.ws.close(4003, 'replaced');
      }
      const agent = new Agent(this, ws, 'device', device.id);
      this.devices.set(device.id, agent);
      this.claim(agent);
      this.seen(device.id, agentVersion(req.headers['user-agent']), cleanOs(m.os));
      this.log(`device ${device.id}: online (${device.name})`);
      this.svc.announce('device', device.accountId);
      this.ready(agent);
      this.runAgent(agent, () => {
        if (this.devices.get(device.id) === agent) this.devices.delete(device.id);
        this.unclaim(agent);
        this.seen(device.id, '');
        this.log(`device ${device.id}: offline`);
        this.svc.announce('device', device.accountId);
      });
    });
  }

  // Last seen (and version and system): worth a try, not worth an error to anybody.
  seen(id, version, os = '') {
    this.store.deviceSeen(id, version, Date.now(), os).catch((e) => this.log(`device ${id}: can't note it was seen: ${e.message}`));
  }

  supportHandshake(ws) {
    this.firstMessage(ws, 'support auth', async (m) => {
      if (!m || m.t !== 'auth' || typeof m.code !== 'string' || typeof m.secret !== 'string' ||
          m.code.length > 32 || m.secret.length > 200) {
        ws.close(1008, 'expected auth');
        return;
      }
      const entry = await this.store.support(m.code);
      if (ws.readyState !== ws.OPEN) return;
      if (!entry || entry.expires <= Date.now() || !sameText(entry.secretHash, sha256(m.secret))) {
        ws.close(4001, 'unknown code');
        return;
      }
      const old = this.supports.get(entry.code);
      if (old) {
        this.supports.delete(entry.code);
        old.endViewers('ended');
        old.ws.close(4003, 'replaced');
      }
      const agent = new Agent(this, ws, 'support', entry.code);
      this.supports.set(entry.code, agent);
      this.claim(agent);
      this.log(`support ${displaySupportCode(entry.code)}: online (${entry.name})`);
      this.ready(agent);
      this.runAgent(agent, () => {
        if (this.supports.get(entry.code) === agent) this.supports.delete(entry.code);
        this.unclaim(agent);
      });
    });
  }

  // With a bus: this instance holds the agent now; a connection of the same device (or support
  // run) on another instance is closed there with 4003 "replaced".
  claim(agent) {
    if (!this.bus) return;
    this.bus.claim(agent.kind, agent.id, agent.epoch).then((prev) => {
      if (prev && prev.instance !== this.bus.instance) {
        this.remote.post(prev.instance, { type: 'replace', kind: agent.kind, id: agent.id, epoch: prev.epoch });
      }
    }, (e) => this.log(`${agent.kind} ${agent.kind === 'device' ? agent.id : '(support)'}: can't note presence: ${e.message}`));
  }

  unclaim(agent) {
    this.bus?.release(agent.kind, agent.id, agent.epoch).catch(() => { /* the entry runs out */ });
  }

  // Another instance took the device (or support run) over: this connection, if still the
  // one that instance saw, is closed.
  replaced(kind, id, epoch) {
    const map = kind === 'support' ? this.supports : this.devices;
    const a = map.get(String(id));
    if (!a || a.epoch !== epoch) return;
    this.log(`${kind} ${kind === 'device' ? a.id : '(support)'}: replaced by a connection on another instance`);
    map.delete(a.id);
    a.endViewers('ended');
    a.ws.close(4003, 'replaced');
  }

  // Counters for /metrics (no-ops without them).
  counted(direction, size) {
    this.metrics?.relayed.inc({ direction });
    this.metrics?.relayedBytes.inc({ direction }, size);
  }
  dropped(reason) { this.metrics?.dropped.inc({ reason }); }

  // After "ready": liveness, messages, and the end.
  runAgent(agent, onGone) {
    const ws = agent.ws;
    ws.on('pong', () => { agent.alive = true; });
    ws.on('ping', (data) => this.answerPing(agent, data));
    ws.on('message', (data, isBinary) => this.guard('agent message', () => this.fromAgent(agent, parse(data, isBinary), data.length), ws));
    ws.on('close', () => this.guard('agent gone', () => {
      agent.endViewers('offline');
      for (const [rid, r] of this.replies) if (r.agent === agent) { clearTimeout(r.timer); r.resolve(null); this.replies.delete(rid); }
      onGone();
    }));
  }

  // An agent's ping shows it is alive, and is answered.
  answerPing(agent, data) {
    agent.alive = true;
    agent.ws.pong(data);
  }

  pingAll() {
    for (const a of [...this.devices.values(), ...this.supports.values()]) this.pingAgent(a);
    this.viewers.pingAll();
  }

  // An agent that did not answer the last ping is dropped; the others get the next.
  pingAgent(a) {
    if (!a.alive) { a.ws.terminate(); return; }
    a.alive = false;
    try { a.ws.ping(); } catch { /* closing */ }
  }

  // Drain: every agent is told to come back soon (1012 "service restart"; the agent reconnects
  // after its short wait, through the balancer to another instance). Their viewers' sockets are
  // closed without an "end", so a session that runs between the peers goes on.
  drain() {
    for (const a of [...this.devices.values(), ...this.supports.values()]) {
      for (const v of a.viewers.values()) v.isRemote ? v.end(null) : v.drop();
      a.viewers.clear();
      a.ws.close(1012, 'service restart');
    }
    for (const v of this.remote?.viewers.values() || []) v.drop();
    this.viewers.drain();
  }

  fromAgent(agent, m, size = 0) {
    if (!m) { this.svc.counters.badAgent++; this.dropped('bad'); return; }
    const v = typeof m.sid === 'string' ? agent.viewers.get(m.sid) : null;
    if (v) this.counted('to_viewer', size);
    else if (m.t !== 'reply' && m.t !== 'close') this.dropped('no-viewer');
    // A viewer on another instance is audited there, when the message reaches it.
    if (v && !v.isRemote) this.svc.audit.agentSaid(v, m);
    switch (m.t) {
      case 'approved':
        if (v) { v.active(); v.send({ t: 'approved' }); }
        break;
      case 'answer':
        if (v && validSdp(m.sdp, 'answer')) { v.answered = true; v.send({ t: 'answer', sdp: { type: 'answer', sdp: m.sdp.sdp } }); }
        break;
      case 'ice': {
        const c = cleanCandidate(m.candidate);
        if (v && c) { v.active(); v.send({ t: 'ice', candidate: c }); }
        break;
      }
      case 'end':
        if (v) {
          agent.viewers.delete(v.sid);
          v.end(agentEndReason(m.reason));
        }
        break;
      case 'reply': {
        const r = typeof m.rid === 'string' ? this.replies.get(m.rid) : null;
        if (r && r.agent === agent) {
          this.replies.delete(m.rid);
          clearTimeout(r.timer);
          r.resolve(cleanApps(m.apps));
        }
        break;
      }
      case 'close':
        if (agent.kind === 'support') {
          this.log(`support ${displaySupportCode(agent.id)}: closed by the computer`);
          this.supports.delete(agent.id);
          agent.ws.close(1000, 'closed');
          this.store.removeSupport(agent.id).catch((e) => this.log(`can't forget support code: ${e.message}`));
        }
        break;
      default:
        this.svc.counters.unknownAgent++;
        this.dropped('unknown');
    }
  }

  // Asks a device for its open applications; resolves to a list, or null.
  async askApps(deviceId, timeoutMs = 5000) {
    const agent = this.devices.get(deviceId);
    if (!agent && this.remote) {
      const where = await this.remote.where('device', deviceId);
      return where && where !== 'here' ? this.remote.askApps(where, deviceId) : null;
    }
    if (!agent) return null;
    if (this.replies.size >= 1000) return Promise.resolve(null);
    return new Promise((resolve) => {
      const rid = randomId(9);
      const timer = setTimeout(() => { this.replies.delete(rid); resolve(null); }, timeoutMs);
      this.replies.set(rid, { agent, resolve, timer });
      if (!agent.send({ t: 'apps', rid })) { clearTimeout(timer); this.replies.delete(rid); resolve(null); }
    });
  }

  // ---- quick support -----------------------------------------------------------------------

  // A new code in the store, within the limits; { code, secret } or { error: 'full'|'address-full' }.
  async startSupport(name, version, address) {
    const now = Date.now();
    for (let i = 0; i < 5; i++) {
      const code = newSupportCode();
      const secret = randomId(32);
      const r = await this.store.addSupport({
        code, secretHash: sha256(secret), name, version, address, created: now, expires: now + this.cfg.supportLifetime * 1000,
      }, { maxTotal: this.cfg.maxSupportCodes, maxPerAddress: this.cfg.maxSupportCodesPerAddress, now });
      if (r === 'ok') return { code, secret };
      if (r !== 'taken') return { error: r };
    }
    return { error: 'full' };
  }

  // Ends a support code now: its agent is told with 4001, its viewers with "ended" (on
  // whichever instance holds it; `local`: only here, the store already knows).
  async expireSupportCode(code, { local = false } = {}) {
    const had = local ? false : await this.store.removeSupport(code);
    if (!local && this.remote && !this.supports.has(code)) {
      const where = await this.remote.where('support', code).catch(() => null);
      if (where && where !== 'here') this.remote.post(where, { type: 'expire-support', code });
    }
    const a = this.supports.get(code);
    if (a) {
      this.supports.delete(code);
      a.endViewers('ended');
      a.ws.close(4001, 'code expired');
    }
    return had || !!a;
  }

  async expireSupport() {
    for (const code of await this.store.expiredSupport(Date.now())) await this.expireSupportCode(code);
  }

  // ---- devices seen from the account side -------------------------------------------------

  online(deviceId) { return this.devices.has(deviceId); }

  // Which of these devices are online, here or (with a bus) on any instance.
  async onlineSet(ids) {
    const out = new Set(ids.filter((id) => this.devices.has(id)));
    const rest = ids.filter((id) => !out.has(id));
    if (this.bus && rest.length) {
      const holders = await this.bus.holders('device', rest);
      rest.forEach((id, i) => { if (holders[i]) out.add(id); });
    }
    return out;
  }

  // The device was removed from its account: its agent is told "revoked" and its viewers
  // "removed", on whichever instance holds it (`local`: only here).
  revoke(deviceId, { local = false } = {}) {
    const a = this.devices.get(deviceId);
    if (!a && !local && this.remote) {
      this.remote.where('device', deviceId).then((where) => {
        if (where && where !== 'here') this.remote.post(where, { type: 'revoke', id: deviceId });
      }, (e) => this.log(`device ${deviceId}: can't tell its instance it was removed: ${e.message}`));
    }
    if (!a) return;
    this.devices.delete(deviceId);
    a.endViewers('removed');
    a.ws.close(4003, 'revoked');
  }

  // An agent by device id or support code.
  agent(id) { return this.devices.get(id) || this.supports.get(id) || null; }

  upgradeViewer(req, socket, head, account) {
    this.viewerWss.handleUpgrade(req, socket, head, (ws) => {
      ws.on('error', () => {});
      this.guard('viewer', () => this.viewers.accept(ws, account), ws);
    });
  }

  stats() {
    let viewers = 0;
    for (const a of [...this.devices.values(), ...this.supports.values()]) viewers += a.viewers.size;
    return { onlineDevices: this.devices.size, onlineSupport: this.supports.size, viewers, remoteViewers: this.remote?.viewers.size || 0 };
  }

  close() {
    this.remote?.close();
    clearInterval(this.pinger);
    clearInterval(this.sweeper);
    for (const c of [...this.wss.clients, ...this.viewerWss.clients]) c.terminate();
  }
}
