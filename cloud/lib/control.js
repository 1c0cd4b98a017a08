// The control interface for tests: enabled only by the start option --control, only when the
// service listens on a loopback address, answered only to loopback peers that name this
// service in Host, send no Origin (no web page can use it), send JSON, and carry the token the
// service printed at start (Authorization: Bearer …). It approves, declines and expires link
// codes, removes devices, drops or closes connections, stalls pongs, injects HTTP, store and
// handshake faults and failures of the handlers, and sends or reads relay messages. The faults
// are wrappers it puts around the service's own steps at start (the request, the upgrade, the
// handshake's words, pings, messages, the store's writes); without --control they do not
// exist, and the steps themselves know nothing of tests.
import crypto from 'node:crypto';
import { HttpError, json, readJSON, requestURL } from './http.js';
import { send } from './relay/index.js';
import { StoreUnavailable } from './store/index.js';
import { WRITES } from './store/sql.js';
import { normalUserCode, normalSupportCode, randomId, isLoopback, sameText, isObject } from './util.js';

const LOG_LENGTH = 200;       // messages kept per agent
const MAX_COUNT = 1000;       // any "count" a test asks for

const count = (v) => {
  const n = v === undefined ? 1 : Number(v);
  if (!Number.isInteger(n) || n < 1 || n > MAX_COUNT) throw new HttpError(400, `count must be 1 to ${MAX_COUNT}`);
  return n;
};
const text = (v, max = 200) => (typeof v === 'string' && v.length <= max ? v : '');
const THROW_IN = ['request', 'upgrade', 'agent', 'viewer'];

// Replaces obj[name] with fn(real, ...args), real being the method as it was.
function wrap(obj, name, fn) {
  const real = obj[name].bind(obj);
  obj[name] = (...args) => fn(real, ...args);
}

export class Control {
  constructor(svc) {
    this.svc = svc;
    this.challengeFaults = [];   // modes for the next device handshakes
    this.httpFaults = [];        // { path, status, count }
    this.throws = [];            // { in, path, count }: handlers that fail as a bug would
    this.storeFaults = 0;        // writes still to fail
    this.stalled = new WeakSet(); // agents whose pings go unanswered and who get none
    this.logs = new WeakMap();   // agent -> recent messages
    this.seq = 0;
    this.install();
  }

  install() {
    const { svc } = this;
    const relay = svc.relay;
    // Requests: /control/ is answered here; injected statuses and failures come before the routes.
    wrap(svc, 'request', async (real, req, res) => {
      const p = requestURL(req)?.pathname;
      if (p?.startsWith('/control/')) return this.request(req, res, p);
      if (p) {
        this.maybeThrow('request', p);
        const status = this.takeHttpFault(p);
        if (status) return json(res, status, { error: 'injected fault' });
      }
      return real(req, res);
    });
    wrap(svc, 'upgrade', async (real, req, socket, head) => {
      this.maybeThrow('upgrade', requestURL(req)?.pathname);
      return real(req, socket, head);
    });
    // Messages: what agents send is kept for /control/received.
    wrap(relay, 'fromAgent', (real, agent, m, size) => {
      this.maybeThrow('agent');
      if (m) {
        let l = this.logs.get(agent);
        if (!l) this.logs.set(agent, (l = []));
        l.push({ seq: ++this.seq, at: Date.now(), msg: m });
        if (l.length > LOG_LENGTH) l.shift();
      }
      return real(agent, m, size);
    });
    wrap(relay.viewers, 'fromViewer', (real, ...args) => {
      this.maybeThrow('viewer');
      return real(...args);
    });
    // The device handshake's words.
    const noReady = new WeakSet();
    wrap(relay, 'challenge', (real, ws, nonce) => {
      const mode = this.challengeFaults.shift();
      if (mode === 'malformed') send(ws, { t: 'challenge', nonce: '%%% not base64 %%%' });
      else if (mode === 'short') send(ws, { t: 'challenge', nonce: crypto.randomBytes(15).toString('base64') });
      else if (mode === 'wrong-type') send(ws, { t: 'hello' });
      else {
        if (mode === 'no-ready') noReady.add(ws);
        real(ws, nonce);
      }
    });
    wrap(relay, 'ready', (real, agent) => { if (!noReady.has(agent.ws)) real(agent); });
    // Stalled agents: neither pings nor pongs.
    wrap(relay, 'answerPing', (real, agent, data) => {
      if (this.stalled.has(agent)) agent.alive = true;
      else real(agent, data);
    });
    wrap(relay, 'pingAgent', (real, agent) => { if (!this.stalled.has(agent)) real(agent); });
    // Writes fail as a full disk would while storeFaults lasts.
    const store = svc.store;
    for (const m of WRITES) {
      const real = store[m];
      store[m] = (...args) => {
        if (this.storeFaults > 0) {
          this.storeFaults--;
          return Promise.reject(new StoreUnavailable('database or disk is full (injected)'));
        }
        return real.apply(store, args);
      };
    }
  }

  // Throws as a bug in that handler would, when a failure is queued for it.
  maybeThrow(where, p) {
    const f = this.throws.find((x) => x.in === where && (!x.path || x.path === p));
    if (!f) return;
    if (--f.count <= 0) this.throws = this.throws.filter((x) => x !== f);
    throw new Error(`injected failure in the ${where} handler`);
  }

  takeHttpFault(p) {
    const f = this.httpFaults.find((x) => x.path === p && x.count > 0);
    if (!f) return null;
    f.count--;
    this.httpFaults = this.httpFaults.filter((x) => x.count > 0);
    return f.status;
  }

  // Who may ask: see the top of this file.
  check(req) {
    if (!isLoopback(req.socket.remoteAddress)) throw new HttpError(403, 'control requests only from loopback');
    const port = this.svc.port;
    const hosts = [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`];
    if (!hosts.includes(String(req.headers.host || '').toLowerCase())) throw new HttpError(403, 'control requests must name this service in Host');
    if (req.headers.origin !== undefined || req.headers['sec-fetch-site'] !== undefined && req.headers['sec-fetch-site'] !== 'none') {
      throw new HttpError(403, 'control requests are not for web pages');
    }
    const auth = String(req.headers.authorization || '');
    if (!auth.startsWith('Bearer ') || !sameText(auth.slice(7), this.svc.controlToken)) throw new HttpError(401, 'control token needed');
    if (req.method === 'POST' && !/^application\/json\s*(;|$)/i.test(String(req.headers['content-type'] || ''))) {
      throw new HttpError(415, 'control requests are application/json');
    }
  }

  async request(req, res, p) {
    this.check(req);
    const body = req.method === 'POST' ? await readJSON(req) : {};
    let out;
    try {
      out = await this.handle(req.method, p, body);
    } catch (e) {
      if (e instanceof HttpError) throw e;
      out = [400, { error: e.message }];
    }
    json(res, out[0], out[1]);
  }

  // Routes below /control/. Returns [status, body].
  async handle(method, path, body) {
    const { store, relay } = this.svc;
    const agentOf = (b) => relay.agent(text(b.deviceId, 100) || normalSupportCode(b.code) || '');
    const code = async (c) => { const n = normalUserCode(c); return n ? store.linkCode(n) : null; };

    if (method === 'GET' && path === '/control/state') return [200, await this.state()];
    if (method !== 'POST') return [405, { error: 'POST expected' }];
    switch (path) {
      case '/control/users': {
        const a = await this.svc.addAccount(body.email, body.password);
        return [201, { id: a.id, email: a.email }];
      }
      case '/control/codes/approve': {
        const c = await code(body.userCode);
        if (!c) return [404, { error: 'no such code' }];
        let account = body.email ? await store.accountByEmail(text(body.email, 320).toLowerCase()) : await store.firstAccount();
        // A service made for a test may have no account yet: approving makes one.
        if (!account && !body.email) account = await this.svc.addAccount('agent-tests@example.invalid', randomId(18));
        if (!account) return [404, { error: 'no such account' }];
        const d = await this.svc.approveCode(c, { id: account.orgId }, text(body.name, 100));
        if (!d) return [409, { error: 'the code is not pending' }];
        return [200, { deviceId: d.id }];
      }
      case '/control/codes/decline':
      case '/control/codes/expire': {
        const c = await code(body.userCode);
        if (!c) return [404, { error: 'no such code' }];
        if (path.endsWith('decline')) await store.setLinkCode(c.userCode, { status: 'declined' });
        else await store.setLinkCode(c.userCode, { expires: 0 });
        return [200, {}];
      }
      case '/control/devices/remove': {
        // silent: forgotten without telling the agent (its next handshake gets 4001).
        const id = text(body.deviceId, 100);
        if (!id || !(await store.device(id))) return [404, { error: 'no such device' }];
        await this.svc.removeDevice(id, { tell: !body.silent });
        return [200, {}];
      }
      case '/control/drop': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        a.ws.terminate();
        return [200, {}];
      }
      case '/control/close': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        const status = Number(body.status);
        if (!Number.isInteger(status) || status < 1000 || status > 4999) return [400, { error: 'bad close code' }];
        a.ws.close(status, text(body.reason, 120));
        return [200, {}];
      }
      case '/control/stall-pongs': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        if (body.on !== false) this.stalled.add(a); else this.stalled.delete(a);
        return [200, {}];
      }
      case '/control/challenge': {
        const mode = text(body.mode);
        if (!['malformed', 'short', 'wrong-type', 'no-ready'].includes(mode)) return [400, { error: 'unknown mode' }];
        const n = count(body.count);
        if (this.challengeFaults.length + n > MAX_COUNT) return [400, { error: 'too many faults queued' }];
        for (let i = 0; i < n; i++) this.challengeFaults.push(mode);
        return [200, {}];
      }
      case '/control/http-fault': {
        const status = body.status === undefined ? 500 : Number(body.status);
        if (!Number.isInteger(status) || status < 100 || status > 599) return [400, { error: 'bad status' }];
        if (!text(body.path) || this.httpFaults.length >= 100) return [400, { error: 'path expected' }];
        this.httpFaults.push({ path: body.path, status, count: count(body.count) });
        return [200, {}];
      }
      case '/control/throw': {
        // The next `count` calls of that handler throw (the request gets 500, the socket closes).
        if (!THROW_IN.includes(body.in)) return [400, { error: `in must be one of ${THROW_IN.join(', ')}` }];
        if (body.in === 'request' && !text(body.path)) return [400, { error: 'path expected' }];
        if (this.throws.length >= 100) return [400, { error: 'too many faults queued' }];
        this.throws.push({ in: body.in, path: text(body.path) || null, count: count(body.count) });
        return [200, {}];
      }
      case '/control/store-fault':
        // The next `count` writes fail as on a full disk.
        this.storeFaults = count(body.count);
        return [200, {}];
      case '/control/send': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        if (!isObject(body.message)) return [400, { error: 'message expected' }];
        a.send(body.message);
        return [200, {}];
      }
      case '/control/received': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        const since = Number(body.since) || 0;
        return [200, { messages: (this.logs.get(a) || []).filter((e) => e.seq > since) }];
      }
      case '/control/gc':
        // Only when node runs with --expose-gc (the benchmark does).
        if (typeof global.gc !== 'function') return [409, { error: 'start node with --expose-gc' }];
        global.gc();
        return [200, { memory: process.memoryUsage() }];
      case '/control/support/expire':
        return (await relay.expireSupportCode(normalSupportCode(body.code) || '')) ? [200, {}] : [404, { error: 'no such code' }];
      default:
        return [404, { error: 'unknown control request' }];
    }
  }

  async state() {
    const { store, relay } = this.svc;
    const iso = (ms) => (ms == null ? null : new Date(ms).toISOString());
    const [accounts, devices, codes, support] = await Promise.all([store.listAccounts(), store.listDevices(), store.listLinkCodes(), store.listSupport()]);
    const online = await relay.onlineSet(devices.map((d) => d.id));
    return {
      accounts: accounts.map((a) => ({ id: a.id, email: a.email, orgId: a.orgId })),
      devices: devices.map((d) => ({ ...d, created: iso(d.created), lastSeen: iso(d.lastSeen), online: online.has(d.id) })),
      linkCodes: codes.map(({ deviceCodeHash, address, ...c }) => ({ ...c, created: iso(c.created), expires: iso(c.expires) })),
      support: support.map((e) => ({ code: e.code, display: e.code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3'), name: e.name,
        version: e.version, online: relay.supports.has(e.code), expires: iso(e.expires) })),
      counters: this.svc.counters,
      memory: process.memoryUsage(),
      store: store.kind,
      ...relay.stats(),
      supportCodes: support.length,
    };
  }
}
