// The relay between instances: a viewer on this instance and its agent on another, in both
// directions, through the bus. Each side keeps the checks it has for local peers:
//  * the viewer's instance checks the account owns the device (at the join), the viewer's
//    message budget and schemas, and takes from the agent's instance only messages for the sid
//    it joined, coming from the instance that holds that agent;
//  * the agent's instance accepts a viewer's messages only for a sid that instance joined to
//    that very agent, cleans what the agent sends as for a local viewer, and answers "apps"
//    replies only to the request that asked.
// Messages between two instances keep their order (one publishing connection, one channel per
// instance). When an instance is gone (no subscriber, or its lease ran out), the viewers here
// whose agent it held are ended "offline" as when an agent's socket drops, and the slots its
// viewers took at agents here are freed.
import { randomId } from '../util.js';
import { validSdp, cleanCandidate, cleanApps, endReason } from '../relay/messages.js';
import { MAX_VIEWERS_PER_AGENT, toAgent } from '../relay/viewers.js';

const JOIN_TIMEOUT_MS = 5000;
const MAX_PENDING = 1000;

// On the viewer's instance: the agent on another instance, as one viewer sees it.
export class RemoteAgent {
  constructor(remote, instance, kind, id) {
    Object.assign(this, { remote, instance, kind, id });
    this.viewers = new Map();   // the one viewer, by sid
    this.isRemote = true;
    this.buffered = 0;          // the agent's instance checks the agent's buffer
  }
  send(msg) {
    this.remote.post(this.instance, { type: 'to-agent', kind: this.kind, id: this.id, sid: msg.sid, msg }, () => {
      const v = this.viewers.get(msg.sid);
      if (v) { this.remote.viewers.delete(v.sid); v.end('offline'); }
    });
    return true;
  }
}

// On the agent's instance: a viewer on another instance.
export class RemoteViewer {
  constructor(remote, instance, sid, agent) {
    Object.assign(this, { remote, instance, sid, agent, answered: false });
    this.isRemote = true;
    this.pending = 0;           // bytes it sent that wait for the agent
  }
  active() {}
  send(msg) {
    this.remote.post(this.instance, { type: 'to-viewer', kind: this.agent.kind, id: this.agent.id, sid: this.sid, msg }, () => this.gone());
    return true;
  }
  // Ended by the agent or this instance; reason null ends it without a word (a drain).
  end(reason) {
    this.remote.post(this.instance, { type: 'viewer-end', kind: this.agent.kind, id: this.agent.id, sid: this.sid, reason });
  }
  // This instance ends it: the agent hears it left.
  leave(reason) {
    if (this.agent.viewers.get(this.sid) === this) {
      this.agent.viewers.delete(this.sid);
      this.agent.send({ t: 'viewer-leave', sid: this.sid });
    }
    this.end(reason);
  }
  // Its instance is gone (killed, or drained): its slot is freed. The agent is not told: a
  // session that already runs between the peers goes on until one of them ends it, as when
  // the service itself restarts.
  gone() {
    if (this.agent.viewers.get(this.sid) === this) this.agent.viewers.delete(this.sid);
  }
}

export class Remote {
  constructor(relay, bus) {
    this.relay = relay;
    this.bus = bus;
    this.viewers = new Map();   // sid -> local Viewer whose agent is on another instance
    this.pending = new Map();   // request id -> { instance, resolve, timer }
    this.metrics = relay.svc.metrics;
    // Twice per lease: peers on instances that died are let go.
    this.sweeper = setInterval(() => this.sweep().catch((e) => this.log(`bus: can't check instances: ${e.message}`)), (bus.lease * 1000) / 2);
    this.sweeper.unref?.();
  }

  close() {
    clearInterval(this.sweeper);
    for (const p of this.pending.values()) p.resolve(null);
  }

  log(m) { this.relay.log(m); }

  // Sends to another instance; onGone() when nobody is there (or the bus fails).
  post(instance, msg, onGone) {
    this.metrics?.busMessages.inc({ direction: 'out' });
    this.bus.send(instance, msg).then((ok) => { if (!ok) onGone?.(); }, (e) => {
      this.log(`bus: can't send to ${instance}: ${e.message}`);
      onGone?.();
    });
  }

  // A request that expects one answer from that instance; resolves to the answer or null.
  request(instance, msg, timeoutMs = JOIN_TIMEOUT_MS) {
    if (this.pending.size >= MAX_PENDING) return Promise.resolve(null);
    return new Promise((resolve) => {
      const rq = randomId(9);
      const done = (v) => { clearTimeout(entry.timer); this.pending.delete(rq); resolve(v); };
      const entry = { instance, resolve: done, timer: setTimeout(() => done(null), timeoutMs) };
      this.pending.set(rq, entry);
      this.post(instance, { ...msg, rq }, () => done(null));
    });
  }

  answer(from, m) {
    const p = typeof m.rq === 'string' ? this.pending.get(m.rq) : null;
    // Only the instance that was asked answers.
    if (p && p.instance === from) p.resolve(m);
  }

  // Where the agent is: null (nowhere), 'here', or the instance id.
  async where(kind, id) {
    const h = await this.bus.holder(kind, id);
    if (!h) return null;
    return h.instance === this.bus.instance ? 'here' : h.instance;
  }

  // ---- the viewer's side -------------------------------------------------------------------

  // Joins a viewer to an agent on another instance; { agent } or { reason }.
  async join(instance, kind, id, sid, join) {
    const r = await this.request(instance, { type: 'join', kind, id, sid, join });
    if (!r) return { reason: 'offline' };
    if (!r.ok) return { reason: endReason(r.reason) };
    return { agent: new RemoteAgent(this, instance, kind, id) };
  }

  // A local viewer of a remote agent: only the instance holding that agent reaches it.
  viewerOf(from, m) {
    const v = typeof m.sid === 'string' ? this.viewers.get(m.sid) : null;
    if (!v || !v.agent || v.agent.instance !== from || v.agent.id !== m.id || v.agent.kind !== m.kind) return null;
    return v;
  }

  toViewer(from, m) {
    const v = this.viewerOf(from, m);
    const msg = m.msg;
    if (!v || !msg || typeof msg !== 'object') { this.relay.dropped('no-viewer'); return; }
    if (msg.t === 'approved' || msg.t === 'ice') v.active();
    if (msg.t === 'answer') v.answered = true;
    this.relay.svc.audit?.agentSaid(v, msg);
    v.send(msg);
  }

  viewerEnd(from, m) {
    const v = this.viewerOf(from, m);
    if (!v) return;
    this.viewers.delete(v.sid);
    v.agent.viewers.delete(v.sid);
    if (m.reason === null) v.drop(); else v.end(endReason(m.reason));
  }

  // ---- the agent's side --------------------------------------------------------------------

  localAgent(kind, id) {
    return (kind === 'support' ? this.relay.supports : this.relay.devices).get(id) || null;
  }

  joinHere(from, m) {
    const reply = (r) => this.post(from, { type: 'answer', rq: m.rq, ...r });
    const agent = this.localAgent(m.kind, m.id);
    const j = m.join;
    if (typeof m.sid !== 'string' || !/^[A-Za-z0-9_-]{8,32}$/.test(m.sid) || !j || typeof j !== 'object') return reply({ ok: false, reason: 'not-found' });
    if (!agent) return reply({ ok: false, reason: 'offline' });
    if (agent.viewers.size >= MAX_VIEWERS_PER_AGENT) return reply({ ok: false, reason: 'busy' });
    const rv = new RemoteViewer(this, from, m.sid, agent);
    agent.viewers.set(m.sid, rv);
    agent.send({ t: 'viewer-join', sid: m.sid, viewer: { email: String(j.email || '') }, perms: j.perms, iceServers: this.relay.svc.iceServers() });
    return reply({ ok: true });
  }

  // A viewer's message for an agent here: only for a sid that instance joined to this agent.
  toAgent(from, m) {
    const agent = this.localAgent(m.kind, m.id);
    const rv = agent && typeof m.sid === 'string' ? agent.viewers.get(m.sid) : null;
    const msg = m.msg;
    if (!rv || !rv.isRemote || rv.instance !== from || !msg || typeof msg !== 'object') { this.relay.dropped('no-agent'); return; }
    if (msg.t === 'viewer-leave') {
      agent.viewers.delete(rv.sid);
      agent.send({ t: 'viewer-leave', sid: rv.sid });
      return;
    }
    let out = null;
    if (msg.t === 'offer' && validSdp(msg.sdp, 'offer')) out = { t: 'offer', sid: rv.sid, sdp: { type: 'offer', sdp: msg.sdp.sdp } };
    else if (msg.t === 'ice' && cleanCandidate(msg.candidate)) out = { t: 'ice', sid: rv.sid, candidate: cleanCandidate(msg.candidate) };
    if (!out) { this.relay.dropped('bad'); return; }
    // Charged to that viewer, as for local viewers.
    toAgent(this.relay, agent, rv, out);
  }

  async appsHere(from, m) {
    const agent = this.localAgent('device', m.id);
    const apps = agent ? await this.relay.askApps(m.id) : null;
    this.post(from, { type: 'answer', rq: m.rq, apps });
  }

  // ---- both ---------------------------------------------------------------------------------

  handle(m, from) {
    this.metrics?.busMessages.inc({ direction: 'in' });
    if (from === this.bus.instance) return;
    switch (m.type) {
      case 'join': return this.joinHere(from, m);
      case 'to-agent': return this.toAgent(from, m);
      case 'to-viewer': return this.toViewer(from, m);
      case 'viewer-end': return this.viewerEnd(from, m);
      case 'answer': return this.answer(from, m);
      case 'apps': return this.appsHere(from, m);
      case 'replace': return this.relay.replaced(m.kind, m.id, m.epoch);
      case 'revoke': return this.relay.revoke(String(m.id), { local: true });
      case 'end-session': {
        const ok = typeof m.orgId === 'string' && typeof m.sid === 'string' && this.relay.svc.live.endHere(m.orgId, m.sid, String(m.by || '').slice(0, 320));
        return this.post(from, { type: 'answer', rq: m.rq, ok });
      }
      case 'expire-support': return this.relay.expireSupportCode(String(m.code), { local: true });
      default: return undefined;
    }
  }

  async askApps(instance, id) {
    const r = await this.request(instance, { type: 'apps', id }, 6000);
    return r && Array.isArray(r.apps) ? cleanApps(r.apps) : null;
  }

  // Peers on instances whose lease ran out: viewers here are ended "offline", agents here hear
  // their viewers left.
  async sweep() {
    const instances = new Set();
    for (const v of this.viewers.values()) if (v.agent) instances.add(v.agent.instance);
    const agents = [...this.relay.devices.values(), ...this.relay.supports.values()];
    for (const a of agents) for (const v of a.viewers.values()) if (v.isRemote) instances.add(v.instance);
    if (!instances.size) return;
    const alive = await this.bus.alive([...instances]);
    for (const v of [...this.viewers.values()]) {
      if (v.agent && !alive.has(v.agent.instance)) { this.viewers.delete(v.sid); v.end('offline'); }
    }
    for (const a of agents) for (const v of [...a.viewers.values()]) if (v.isRemote && !alive.has(v.instance)) v.gone();
  }
}
