// The service: the store, the limits, the HTTP routes (routes/), the WebSocket relay (relay/)
// and, for tests only, the control interface. Every request, upgrade and message handler is
// guarded: whatever a stranger sends ends at most that request or that socket.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { openStore } from './store/index.js';
import { addAccount, sessionAccount } from './accounts.js';
import { Relay } from './relay/index.js';
import { Control } from './control.js';
import { RedisBus, SharedLimiter, SharedSignInGate, LEASE_SECONDS } from './bus/index.js';
import { makeMetrics } from './metrics.js';
import * as ops from './routes/ops.js';
import { HttpError, failure, json, requestURL, cookies } from './http.js';
import { addressKey, clientAddress, parseCidrs, trusted, Limiter, SignInGate, ConnectionCount } from './limits.js';
import { randomId, isLoopback, logSafe, log } from './util.js';
import * as agents from './routes/agents.js';
import * as support from './routes/support.js';
import * as releases from './routes/releases.js';
import * as pages from './routes/pages.js';
import * as accountRoutes from './routes/accounts.js';
import * as orgRoutes from './routes/orgs.js';
import { Audit } from './audit.js';
import { LiveSessions } from './live.js';
import { Mailer } from './mail.js';
import { Sealer, loadKey } from './totp.js';
import path from 'node:path';
import { EventEmitter } from 'node:events';

export const DEFAULTS = {
  listen: '127.0.0.1:8480',
  data: 'kestrelvane-data',
  db: '',                  // '' (SQLite in the data folder), sqlite:PATH or postgres://…
  bus: '',                 // '' (this instance alone) or redis://HOST:PORT, shared by every instance
  instance: '',            // this instance's name on the bus (a random part is added at each start)
  presenceLease: LEASE_SECONDS, // seconds after which a dead instance's devices stop counting online
  drainTimeout: 10,        // seconds SIGTERM waits for agents and viewers to go elsewhere
  metricsAllow: '',        // CIDR[,CIDR] besides loopback that may read /metrics
  publicUrl: '',
  tlsCert: '',
  tlsKey: '',
  ice: [],
  releases: '',
  control: false,
  quiet: false,
  trustProxy: '',          // CIDR[,CIDR] of reverse proxies whose X-Forwarded-For is believed
  pingInterval: 25,        // seconds between the service's pings to agents and viewers
  codeLifetime: 600,       // seconds a link code is valid
  pollInterval: 5,         // seconds between an agent's polls for approval
  supportLifetime: 12 * 3600,
  authTimeout: 20,         // seconds for an agent's or viewer's first message
  viewerIdle: 300,         // seconds a viewer's negotiation may stay silent before the answer
  maxConnectionsPerAddress: 256,
  maxLinkCodes: 1000,
  maxLinkCodesPerAddress: 50,
  maxSupportCodes: 10000,
  maxSupportCodesPerAddress: 30,
  viewerMessageRate: 50,   // messages per second a viewer may send on average
  viewerMessageBurst: 400, // and at once
  auditDays: 365,          // days the audit trail keeps a record
  keyFile: '',             // the key sealing the authenticator apps' keys (default: service.key in the data folder)
};

export function listenAddress(text) {
  const m = /^(?:\[([^\]]+)\]|([^:]*)):(\d+)$/.exec(String(text));
  if (!m) throw new Error(`--listen wants HOST:PORT, got "${text}"`);
  return { host: m[1] || m[2] || '0.0.0.0', port: Number(m[3]) };
}

class Router {
  constructor() { this.exact = new Map(); this.prefixes = []; }
  add(method, p, fn) { this.exact.set(`${method} ${p}`, fn); }
  prefix(method, p, fn) { this.prefixes.push([method, p, fn]); }
  find(method, p) {
    const fn = this.exact.get(`${method} ${p}`);
    if (fn) return [fn, ''];
    for (const [m, pre, f] of this.prefixes) if (m === method && p.startsWith(pre)) return [f, p.slice(pre.length)];
    return [null, ''];
  }
}

export class Service {
  constructor(options = {}) {
    this.opts = { ...DEFAULTS, ...options };
    this.cfg = this.opts;
    this.logger = this.opts.quiet ? () => {} : log;
    this.counters = { badAgent: 0, unknownAgent: 0, badViewer: 0, badHttp: 0, viewerFlood: 0, refusedConnections: 0, internal: 0, storeFailures: 0 };
    this.proxies = this.opts.trustProxy ? parseCidrs(this.opts.trustProxy) : null;
    this.limits = {
      // Link requests per address: enough for an office installing with a team key behind one
      // address, too few for one address to fill the table of pending codes.
      codeRequests: new Limiter(120, 10 * 60e3),
      supportStarts: new Limiter(30, 10 * 60e3),
      signIn: new SignInGate(),
      linkChecks: new Limiter(60, 10 * 60e3),
      wrongCodes: new Limiter(10, 10 * 60e3),
      secondFactor: new Limiter(10, 10 * 60e3),
      invites: new Limiter(60, 10 * 60e3),
    };
    this.audit = new Audit(this);
    // What the dashboards hear at once: 'device' (an organisation's device came or went) and
    // 'session' (a viewer session of it started or ended), with the organisation's id.
    // With a bus, what happens on other instances is heard here too (see announce()).
    this.events = new EventEmitter();
    this.events.setMaxListeners(0);
    this.live = new LiveSessions(this);
    this.connections = new ConnectionCount(this.opts.maxConnectionsPerAddress);
    this.metricsAllow = this.opts.metricsAllow ? parseCidrs(this.opts.metricsAllow) : null;
    this.metrics = makeMetrics(this);
    this.draining = false;
    this.control = null;
    const addr = listenAddress(this.opts.listen);
    if (this.opts.control) {
      if (!isLoopback(addr.host) && addr.host !== 'localhost') {
        throw new Error('--control is only allowed when the service listens on a loopback address');
      }
      // A harness that starts the service may choose the token (in the environment, which
      // only the same user can read); otherwise a random one, printed at start.
      const given = this.opts.controlToken || process.env.KESTRELVANE_CONTROL_TOKEN || '';
      if (given && !/^[A-Za-z0-9_-]{16,200}$/.test(given)) throw new Error('the control token must be 16 to 200 characters of A-Z, a-z, 0-9, _ and -');
      this.controlToken = given || randomId(24);
    }
    this.addr = addr;
    // Invitation mails, where there is a mail server.
    this.mailer = this.opts.smtp ? new Mailer(this.opts.smtp, this.opts.publicUrl) : null;
    this.router = new Router();
    for (const m of [agents, support, releases, pages, accountRoutes, orgRoutes, ops]) m.register(this.router, this);
  }

  iceServers() { return this.opts.ice; }

  // Tells the dashboards of the organisation, on this instance and (with a bus) every other.
  announce(name, orgId) {
    this.events.emit(name, orgId);
    this.bus?.announce(name, orgId);
  }
  addAccount(email, password) { return addAccount(this.store, email, password); }

  async start() {
    this.store = await openStore({ db: this.opts.db, data: this.opts.data, log: (m) => this.logger(m) });
    try {
      this.sealer = new Sealer(await loadKey(this.opts.keyFile || path.join(path.resolve(this.opts.data), 'service.key')));
    } catch (e) {
      await this.store.close();
      throw new Error(`can't read or make the service key: ${e.message}`);
    }
    if (this.opts.bus) {
      try {
        await this.startBus();
      } catch (e) {
        await this.store.close();
        throw e;
      }
    }
    this.relay = new Relay(this);
    if (this.opts.control) this.control = new Control(this);
    const tls = this.opts.tlsCert && this.opts.tlsKey;
    const handler = (req, res) => {
      this.request(req, res).catch((e) => this.fail(req, res, e));
    };
    const [cert, key] = tls ? await Promise.all([fs.promises.readFile(this.opts.tlsCert), fs.promises.readFile(this.opts.tlsKey)]) : [];
    this.server = tls ? https.createServer({ cert, key }, handler) : http.createServer(handler);
    this.server.headersTimeout = 20000;
    this.server.requestTimeout = 60000;
    this.server.on('connection', (socket) => this.connection(socket));
    this.server.on('upgrade', (req, socket, head) => {
      socket.on('error', () => {});
      this.upgrade(req, socket, head).catch((e) => {
        this.internal('upgrade', e);
        socket.destroy();
      });
    });
    this.server.on('clientError', (e, socket) => {
      this.counters.badHttp++;
      // Headers over the limit are told so; other garbage gets no answer.
      const status = { HPE_HEADER_OVERFLOW: 431, ERR_HTTP_REQUEST_TIMEOUT: 408 }[e.code];
      if (status && socket.writable && !socket.bytesWritten) {
        socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      }
      socket.destroy();
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.addr.port, this.addr.host, resolve);
    });
    this.purger = setInterval(() => this.store.purge(Date.now()).catch((e) => this.logger(`can't purge: ${e.message}`)), 60e3);
    this.purger.unref?.();
    const { port } = this.server.address();
    this.port = port;
    const host = this.addr.host.includes(':') ? `[${this.addr.host}]` : this.addr.host;
    this.url = `${tls ? 'https' : 'http'}://${host === '0.0.0.0' || host === '[::]' ? '127.0.0.1' : host}:${port}`;
    return this;
  }

  // The bus: messages for this instance go to the relay; the limits that must hold across
  // instances count there.
  async startBus() {
    // A new id at every start (the name, if given, first): what a killed process held is never
    // taken for what its successor holds.
    const instance = (this.opts.instance ? this.opts.instance + '-' : 'i') + randomId(4).replace(/[^A-Za-z0-9]/g, 'x');
    this.bus = new RedisBus(this.opts.bus, { instance, lease: this.opts.presenceLease, log: (m) => this.logger(m) });
    await this.bus.start((m, from) => this.relay?.remote?.handle(m, from), (name, orgId) => this.events.emit(name, orgId));
    const shared = (name, l) => new SharedLimiter(this.bus, name, l.limit, l.windowMs);
    for (const name of ['codeRequests', 'supportStarts', 'linkChecks', 'wrongCodes', 'secondFactor', 'invites']) this.limits[name] = shared(name, this.limits[name]);
    this.limits.signIn = new SharedSignInGate(this.bus);
    this.busPinger = setInterval(() => this.bus.ping().then((s) => this.metrics.busRoundTrip.observe(s), () => {}), 5000);
    this.busPinger.unref?.();
    this.logger(`instance ${this.bus.instance} on the bus`);
  }

  // Ready for traffic: the store and the bus answer, and the instance is not draining.
  async health() {
    if (this.draining) return { ok: false, status: 'draining' };
    try { await this.store.accountById('-'); } catch { return { ok: false, status: 'the store does not answer' }; }
    if (this.bus) {
      try { this.metrics.busRoundTrip.observe(await this.bus.ping()); } catch { return { ok: false, status: 'the bus does not answer' }; }
    }
    return { ok: true, status: 'ready' };
  }

  // SIGTERM: no new connections, /healthz says "draining", agents are told to reconnect (to
  // another instance, through the balancer), viewers' sockets close; then the service stops,
  // at the latest after drainTimeout seconds.
  async drain() {
    if (this.draining) return;
    this.draining = true;
    this.logger('draining: agents are sent elsewhere');
    if (this.server) this.serverClosed = new Promise((r) => this.server.close(r));
    this.relay?.drain();
    const end = Date.now() + this.opts.drainTimeout * 1000;
    while (Date.now() < end && this.relay && this.relay.wss.clients.size + this.relay.viewerWss.clients.size > 0) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await this.close();
  }

  async close() {
    clearInterval(this.purger);
    clearInterval(this.busPinger);
    this.relay?.close();
    if (this.server) {
      this.serverClosed ||= new Promise((r) => this.server.close(r));
      this.server.closeAllConnections?.();
      await this.serverClosed;
    }
    await this.bus?.close();
    this.mailer?.close();
    await this.store?.close();
  }

  // At most maxConnectionsPerAddress open connections per address. A trusted proxy carries many
  // clients: its own connections are not counted, the WebSocket upgrades and requests in flight
  // it brings are, by the client address it names (see proxied()).
  connection(socket) {
    if (trusted(this.proxies, socket.remoteAddress)) return;
    const key = addressKey(socket.remoteAddress);
    if (!this.connections.enter(key)) {
      this.counters.refusedConnections++;
      socket.destroy();
      return;
    }
    socket.once('close', () => this.connections.leave(key));
  }

  // A request or upgrade that came through a trusted proxy counts as an open connection of its
  // client until `closer` (the response, or the upgraded socket) closes; false when that client
  // has its maximum open already. Anything else was counted with its connection.
  proxied(req, closer) {
    if (!trusted(this.proxies, req.socket.remoteAddress)) return true;
    const key = this.clientKey(req);
    if (!this.connections.enter(key)) {
      this.counters.refusedConnections++;
      return false;
    }
    closer.once('close', () => this.connections.leave(key));
    return true;
  }

  internal(what, e) {
    this.counters.internal++;
    this.logger(`internal error in ${what}: ${logSafe(e?.stack || e)}`);
  }

  fail(req, res, e) {
    const f = failure(e);
    if (!f) this.internal(`${req.method} ${String(req.url).slice(0, 200)}`, e);
    else if (f.status === 503) { this.counters.storeFailures++; this.logger(`can't store: ${e.message}`); }
    else this.counters.badHttp++;
    if (res.headersSent) { res.destroy(); return; }
    // The rest of a refused body is not read.
    res.setHeader('Connection', 'close');
    json(res, f ? f.status : 500, { error: f ? f.message : 'internal error' }, f?.headers || {});
  }

  // ---- plumbing -------------------------------------------------------------------------------

  origin(req) {
    if (this.opts.publicUrl) return new URL(this.opts.publicUrl).origin;
    return `${this.opts.tlsCert ? 'https' : 'http'}://${req.headers.host}`;
  }

  // The client's address key (IPv4 address or IPv6 /64), through trusted proxies.
  clientKey(req) {
    return addressKey(clientAddress(req.socket.remoteAddress, req.headers['x-forwarded-for'], this.proxies));
  }

  // The signed-in account of a request, or null (a session still waiting for its second factor
  // is not signed in).
  async account(req) {
    const a = await this.session(req);
    return a && a.stage === 'full' ? a : null;
  }
  // The account of a request's session at any stage, or null.
  session(req) { return sessionAccount(this.store, cookies(req).kv_session); }

  // State-changing requests of a browser must come from our own pages.
  checkOrigin(req) {
    if (req.headers.origin !== this.origin(req)) throw new HttpError(403, 'cross-origin request refused');
  }

  async upgrade(req, socket, head) {
    const url = requestURL(req);
    const refuse = (status) => { socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`); };
    if (!this.proxied(req, socket)) return refuse(429);
    if (!url) { this.counters.badHttp++; return refuse(400); }
    if (url.pathname === '/ws/device') return this.relay.upgradeAgent(req, socket, head, 'device');
    if (url.pathname === '/ws/support') return this.relay.upgradeAgent(req, socket, head, 'support');
    if (url.pathname === '/ws/viewer') {
      if (req.headers.origin !== this.origin(req)) return refuse(403);
      let account;
      try { account = await this.account(req); } catch { return refuse(503); }
      if (!account) return refuse(401);
      if (socket.destroyed) return undefined;
      return this.relay.upgradeViewer(req, socket, head, { ...account, address: this.audit.address(req) });
    }
    return refuse(404);
  }

  async request(req, res) {
    const url = requestURL(req);
    if (!url) throw new HttpError(400, 'bad request target');
    const p = url.pathname;
    res.once('finish', () => this.metrics.http.inc({ status: String(res.statusCode) }));
    if (!this.proxied(req, res)) throw new HttpError(429, 'Too many open connections from your address.', { 'Retry-After': '10' });
    const [fn, rest] = this.router.find(req.method, p);
    if (!fn) throw new HttpError(404, 'not found');
    return fn(req, res, rest, url);
  }

  // ---- shared by routes and the control interface -------------------------------------------

  newDevice(entry, account, name) {
    return {
      id: 'd_' + randomId(12), accountId: account.id, name: (typeof name === 'string' && name.trim().slice(0, 100)) || entry.name,
      platform: entry.platform, os: entry.os || '', publicKey: entry.publicKey, version: '', created: Date.now(), lastSeen: null,
    };
  }

  // Makes the device of a pending link request in an account; null when it is no longer pending.
  async approveCode(entry, account, name) {
    const d = this.newDevice(entry, account, name);
    return (await this.store.approveLinkCode(entry.userCode, d)) ? d : null;
  }

  async removeDevice(id, { tell }) {
    await this.store.removeDevice(id);
    if (tell) this.relay.revoke(id);
    this.logger(`device ${id}: removed`);
  }
}
