// The signaling relay: agents (linked devices on /ws/device, quick-support runs on /ws/support)
// hold one WebSocket each; viewers (signed-in browsers on /ws/viewer) join one agent at a time.
// Messages go between one agent and its own viewers only, keyed by the viewer's session id.
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';
import { randomId, isObject, sha256, sameText, agentVersion, normalSupportCode, Limiter } from './util.js';

const AGENT_MAX_MESSAGE = 1 << 20;      // as the agent's own limit
const VIEWER_MAX_MESSAGE = 256 << 10;   // an SDP offer is a few KiB
const MAX_BUFFERED = 4 << 20;           // a peer that reads slower than this is dropped
const MAX_VIEWERS_PER_AGENT = 8;
const LOG_LENGTH = 200;                 // messages kept per agent for the control interface

const PERM_FLAGS = ['control', 'clipboard', 'upload', 'download', 'system', 'approval'];

// The permissions a viewer chose, as the agent reads them; anything else is dropped.
export function normalPerms(p) {
  const out = {};
  const src = isObject(p) ? p : {};
  for (const k of PERM_FLAGS) out[k] = src[k] === true;
  out.apps = Array.isArray(src.apps)
    ? src.apps.filter((a) => typeof a === 'string' && a.trim() && a.length <= 260).slice(0, 32).map((a) => a.trim())
    : [];
  return out;
}

function validSdp(sdp, type) {
  return isObject(sdp) && sdp.type === type && typeof sdp.sdp === 'string' && sdp.sdp.length > 0 &&
    sdp.sdp.length <= VIEWER_MAX_MESSAGE;
}

// An RTCIceCandidateInit with nothing else in it.
function cleanCandidate(c) {
  if (!isObject(c) || typeof c.candidate !== 'string' || c.candidate.length > 4096) return null;
  const out = { candidate: c.candidate };
  if (typeof c.sdpMid === 'string' && c.sdpMid.length <= 64) out.sdpMid = c.sdpMid;
  else if (c.sdpMid === null) out.sdpMid = null;
  if (Number.isInteger(c.sdpMLineIndex) && c.sdpMLineIndex >= 0 && c.sdpMLineIndex < 1024) out.sdpMLineIndex = c.sdpMLineIndex;
  else if (c.sdpMLineIndex === null) out.sdpMLineIndex = null;
  if (typeof c.usernameFragment === 'string' && c.usernameFragment.length <= 256) out.usernameFragment = c.usernameFragment;
  return out;
}

function parse(data, isBinary) {
  if (isBinary) return null;
  try {
    const m = JSON.parse(data.toString('utf8'));
    return isObject(m) && typeof m.t === 'string' ? m : null;
  } catch {
    return null;
  }
}

function send(ws, msg) {
  if (ws.readyState !== ws.OPEN) return false;
  if (ws.bufferedAmount > MAX_BUFFERED) { ws.terminate(); return false; }
  ws.send(JSON.stringify(msg));
  return true;
}

// One connected agent (a device or a quick-support run).
class Agent {
  constructor(relay, ws, kind, id) {
    this.relay = relay;
    this.ws = ws;
    this.kind = kind;           // 'device' | 'support'
    this.id = id;               // device id or support code
    this.viewers = new Map();   // sid -> Viewer
    this.alive = true;
    this.stalled = false;       // control: neither pings nor pongs
    this.log = [];              // recent messages from the agent (control interface only)
    this.since = Date.now();
  }
  send(msg) { return send(this.ws, msg); }
  record(msg) {
    if (!this.relay.control) return;
    this.log.push({ seq: ++this.relay.seq, at: Date.now(), msg });
    if (this.log.length > LOG_LENGTH) this.log.shift();
  }
  // Ends every viewer of this agent with the reason given.
  endViewers(reason) {
    for (const v of this.viewers.values()) v.end(reason);
    this.viewers.clear();
  }
}

class Viewer {
  constructor(ws, sid, agent, email, perms) {
    Object.assign(this, { ws, sid, agent, email, perms });
  }
  send(msg) { return send(this.ws, msg); }
  end(reason) {
    const msg = { t: 'end' };
    if (reason) msg.reason = reason;
    this.send(msg);
    this.agent = null;
    this.ws.close(1000, 'ended');
  }
}

export class Relay {
  // svc: { store, cfg, logger, saveSoon, iceServers(), control }
  constructor(svc) {
    this.svc = svc;
    this.cfg = svc.cfg;
    this.control = svc.control || null;
    this.devices = new Map();   // device id -> Agent
    this.supports = new Map();  // support code -> { code, secretHash, name, version, created, expires, agent }
    this.replies = new Map();   // rid -> { agent, resolve, timer }
    this.seq = 0;               // numbers the recorded agent messages
    this.wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: AGENT_MAX_MESSAGE, perMessageDeflate: false });
    this.viewerWss = new WebSocketServer({ noServer: true, maxPayload: VIEWER_MAX_MESSAGE, perMessageDeflate: false });
    this.wrongCodes = new Limiter(10, 10 * 60e3);
    this.pinger = setInterval(() => this.pingAll(), this.cfg.pingInterval * 1000);
    this.sweeper = setInterval(() => this.expireSupport(), Math.min(10, this.cfg.supportLifetime) * 1000);
    this.pinger.unref?.();
    this.sweeper.unref?.();
  }

  log(...a) { this.svc.logger(...a); }

  // ---- agents ------------------------------------------------------------------------------

  upgradeAgent(req, socket, head, kind) {
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on('error', () => {});
      if (kind === 'device') this.deviceHandshake(ws, req);
      else this.supportHandshake(ws);
    });
  }

  // First message within the time limit, else the connection is closed.
  firstMessage(ws, fn) {
    const timer = setTimeout(() => ws.close(1008, 'authentication timed out'), this.cfg.authTimeout * 1000);
    ws.once('message', (data, isBinary) => { clearTimeout(timer); fn(parse(data, isBinary)); });
    ws.once('close', () => clearTimeout(timer));
  }

  deviceHandshake(ws, req) {
    const nonce = crypto.randomBytes(32);
    const fault = this.control?.takeChallengeFault();
    if (fault === 'malformed') send(ws, { t: 'challenge', nonce: '%%% not base64 %%%' });
    else if (fault === 'short') send(ws, { t: 'challenge', nonce: crypto.randomBytes(15).toString('base64') });
    else if (fault === 'wrong-type') send(ws, { t: 'hello' });
    else send(ws, { t: 'challenge', nonce: nonce.toString('base64') });
    this.firstMessage(ws, (m) => {
      if (!m || m.t !== 'auth' || typeof m.deviceId !== 'string' || typeof m.signature !== 'string' ||
          m.deviceId.length > 100 || m.signature.length > 200) {
        ws.close(1008, 'expected auth');
        return;
      }
      const device = this.svc.store.data.devices.find((d) => d.id === m.deviceId);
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
      const version = agentVersion(req.headers['user-agent']);
      if (version) device.version = version;
      device.lastSeen = new Date().toISOString();
      this.svc.saveSoon(10000);
      this.log(`device ${device.id}: online (${device.name})`);
      if (fault !== 'no-ready') agent.send({ t: 'ready' });
      this.runAgent(agent, () => {
        if (this.devices.get(device.id) === agent) this.devices.delete(device.id);
        const d = this.svc.store.data.devices.find((x) => x.id === device.id);
        if (d) { d.lastSeen = new Date().toISOString(); this.svc.saveSoon(10000); }
        this.log(`device ${device.id}: offline`);
      });
    });
  }

  supportHandshake(ws) {
    this.firstMessage(ws, (m) => {
      if (!m || m.t !== 'auth' || typeof m.code !== 'string' || typeof m.secret !== 'string') {
        ws.close(1008, 'expected auth');
        return;
      }
      const entry = this.supports.get(m.code);
      if (!entry || entry.expires <= Date.now() || !sameText(entry.secretHash, sha256(m.secret))) {
        ws.close(4001, 'unknown code');
        return;
      }
      if (entry.agent) {
        const old = entry.agent;
        entry.agent = null;
        old.endViewers('ended');
        old.ws.close(4003, 'replaced');
      }
      const agent = new Agent(this, ws, 'support', entry.code);
      entry.agent = agent;
      this.log(`support ${entry.display}: online (${entry.name})`);
      agent.send({ t: 'ready' });
      this.runAgent(agent, () => { if (entry.agent === agent) entry.agent = null; });
    });
  }

  // After "ready": liveness, messages, and the end.
  runAgent(agent, onGone) {
    const ws = agent.ws;
    ws.on('pong', () => { agent.alive = true; });
    ws.on('ping', (data) => {
      agent.alive = true;
      if (!agent.stalled) ws.pong(data);
    });
    ws.on('message', (data, isBinary) => this.fromAgent(agent, parse(data, isBinary)));
    ws.on('close', () => {
      agent.endViewers('offline');
      for (const [rid, r] of this.replies) if (r.agent === agent) { clearTimeout(r.timer); r.resolve(null); this.replies.delete(rid); }
      onGone();
    });
  }

  pingAll() {
    const all = [...this.devices.values()];
    for (const e of this.supports.values()) if (e.agent) all.push(e.agent);
    for (const a of all) {
      if (a.stalled) continue;
      if (!a.alive) { a.ws.terminate(); continue; }
      a.alive = false;
      try { a.ws.ping(); } catch { /* closing */ }
    }
  }

  fromAgent(agent, m) {
    if (!m) { this.svc.counters.badAgent++; return; }
    agent.record(m);
    const v = typeof m.sid === 'string' ? agent.viewers.get(m.sid) : null;
    switch (m.t) {
      case 'approved':
        if (v) v.send({ t: 'approved' });
        break;
      case 'answer':
        if (v && validSdp(m.sdp, 'answer')) v.send({ t: 'answer', sdp: { type: 'answer', sdp: m.sdp.sdp } });
        break;
      case 'ice': {
        const c = cleanCandidate(m.candidate);
        if (v && c) v.send({ t: 'ice', candidate: c });
        break;
      }
      case 'end':
        if (v) {
          agent.viewers.delete(v.sid);
          v.end(typeof m.reason === 'string' && /^[a-z-]{1,32}$/.test(m.reason) ? m.reason : 'ended');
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
          this.log(`support ${agent.id}: closed by the computer`);
          this.supports.delete(agent.id);
          agent.ws.close(1000, 'closed');
        }
        break;
      default:
        this.svc.counters.unknownAgent++;
    }
  }

  // Asks a device for its open applications; resolves to a list, or null.
  askApps(deviceId, timeoutMs = 5000) {
    const agent = this.devices.get(deviceId);
    if (!agent) return Promise.resolve(null);
    return new Promise((resolve) => {
      const rid = randomId(9);
      const timer = setTimeout(() => { this.replies.delete(rid); resolve(null); }, timeoutMs);
      this.replies.set(rid, { agent, resolve, timer });
      if (!agent.send({ t: 'apps', rid })) { clearTimeout(timer); this.replies.delete(rid); resolve(null); }
    });
  }

  // ---- quick support -----------------------------------------------------------------------

  startSupport(name, version, display) {
    if (this.supports.size >= 10000) return null;
    let code;
    do code = String(crypto.randomInt(100000000, 1000000000)); while (this.supports.has(code));
    const secret = randomId(32);
    const now = Date.now();
    this.supports.set(code, {
      code, display: display(code), secretHash: sha256(secret), name, version,
      created: now, expires: now + this.cfg.supportLifetime * 1000, agent: null,
    });
    return { code, secret };
  }

  // Ends a support code now: its agent is told with 4001, its viewers with "ended".
  expireSupportCode(code) {
    const e = this.supports.get(code);
    if (!e) return false;
    this.supports.delete(code);
    if (e.agent) { e.agent.endViewers('ended'); e.agent.ws.close(4001, 'code expired'); }
    return true;
  }

  expireSupport() {
    const now = Date.now();
    for (const e of [...this.supports.values()]) if (e.expires <= now) this.expireSupportCode(e.code);
  }

  // ---- devices seen from the account side -------------------------------------------------

  online(deviceId) { return this.devices.has(deviceId); }

  // The device was removed from its account: its agent is told "revoked".
  revoke(deviceId) {
    const a = this.devices.get(deviceId);
    if (!a) return;
    this.devices.delete(deviceId);
    a.endViewers('ended');
    a.ws.close(4003, 'revoked');
  }

  // An agent by device id or support code (control interface).
  agent(id) {
    return this.devices.get(id) || this.supports.get(id)?.agent || null;
  }

  // ---- viewers ------------------------------------------------------------------------------

  upgradeViewer(req, socket, head, account) {
    this.viewerWss.handleUpgrade(req, socket, head, (ws) => {
      ws.on('error', () => {});
      this.viewer(ws, account);
    });
  }

  viewer(ws, account) {
    let viewer = null;
    const refuse = (reason) => { send(ws, { t: 'end', reason }); ws.close(1000, reason); };
    const timer = setTimeout(() => { if (!viewer) refuse('timeout'); }, 10000);
    ws.on('message', (data, isBinary) => {
      const m = parse(data, isBinary);
      if (!m) { this.svc.counters.badViewer++; return; }
      if (!viewer) {
        if (m.t !== 'join') { this.svc.counters.badViewer++; return; }
        clearTimeout(timer);
        viewer = this.join(ws, account, m, refuse);
        return;
      }
      const agent = viewer.agent;
      if (!agent) return;
      switch (m.t) {
        case 'offer':
          if (validSdp(m.sdp, 'offer')) agent.send({ t: 'offer', sid: viewer.sid, sdp: { type: 'offer', sdp: m.sdp.sdp } });
          else this.svc.counters.badViewer++;
          break;
        case 'ice': {
          const c = cleanCandidate(m.candidate);
          if (c) agent.send({ t: 'ice', sid: viewer.sid, candidate: c });
          else this.svc.counters.badViewer++;
          break;
        }
        case 'leave':
          ws.close(1000, 'left');
          break;
        default:
          this.svc.counters.badViewer++;
      }
    });
    ws.on('close', () => {
      clearTimeout(timer);
      const agent = viewer?.agent;
      if (agent && agent.viewers.get(viewer.sid) === viewer) {
        agent.viewers.delete(viewer.sid);
        agent.send({ t: 'viewer-leave', sid: viewer.sid });
      }
      if (viewer) viewer.agent = null;
    });
  }

  join(ws, account, m, refuse) {
    let agent = null, perms = normalPerms(m.perms), name = '';
    if (typeof m.device === 'string') {
      const device = this.svc.store.data.devices.find((d) => d.id === m.device && d.accountId === account.id);
      if (!device) { refuse('not-found'); return null; }
      agent = this.devices.get(device.id);
      name = device.name;
    } else if (m.support !== undefined) {
      const key = 'code:' + account.id;
      if (!this.wrongCodes.allowed(key)) { refuse('too-many-attempts'); return null; }
      const entry = this.supports.get(normalSupportCode(m.support));
      if (!entry || entry.expires <= Date.now()) { this.wrongCodes.hit(key); refuse('not-found'); return null; }
      agent = entry.agent;
      name = entry.name;
      // Every helper is asked for at the computer and never reaches secure desktops.
      perms.approval = true;
      perms.system = false;
    } else {
      refuse('not-found');
      return null;
    }
    if (!agent) { refuse('offline'); return null; }
    if (agent.viewers.size >= MAX_VIEWERS_PER_AGENT) { refuse('busy'); return null; }
    const sid = randomId(12);
    const viewer = new Viewer(ws, sid, agent, account.email, perms);
    agent.viewers.set(sid, viewer);
    const iceServers = this.svc.iceServers();
    viewer.send({ t: 'joined', sid, name, approval: perms.approval, iceServers });
    agent.send({ t: 'viewer-join', sid, viewer: { email: account.email }, perms, iceServers });
    this.log(`viewer ${sid.slice(0, 6)}: ${account.email} joins ${agent.kind} ${agent.kind === 'device' ? agent.id : '(support)'}`);
    return viewer;
  }

  stats() {
    let viewers = 0;
    for (const a of this.devices.values()) viewers += a.viewers.size;
    return { onlineDevices: this.devices.size, supportCodes: this.supports.size, viewers };
  }

  close() {
    clearInterval(this.pinger);
    clearInterval(this.sweeper);
    for (const c of [...this.wss.clients, ...this.viewerWss.clients]) c.terminate();
  }
}

// Ed25519 signature (URL-safe Base64) over the nonce bytes, against the stored public key.
export function verify(publicKey, nonce, signature) {
  try {
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: publicKey }, format: 'jwk' });
    const sig = Buffer.from(signature, 'base64url');
    return sig.length === 64 && crypto.verify(null, nonce, key, sig);
  } catch {
    return false;
  }
}

function cleanApps(apps) {
  if (!Array.isArray(apps)) return [];
  return apps.filter(isObject).slice(0, 200).map((a) => ({
    exe: typeof a.exe === 'string' ? a.exe.slice(0, 260) : '',
    title: typeof a.title === 'string' ? a.title.slice(0, 500) : '',
  })).filter((a) => a.exe);
}
