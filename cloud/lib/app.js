// The service: HTTP routes (agent API, account API, pages, downloads, control), the WebSocket
// upgrades, and the state behind them.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { Store } from './store.js';
import { Sessions, addAccount, normalEmail } from './accounts.js';
import { Relay } from './relay.js';
import { Control } from './control.js';
import {
  randomId, sha256, isLoopback, isObject, newUserCode, normalUserCode, displaySupportCode, Limiter, log,
} from './util.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PUBLIC_DIR = path.join(HERE, '..', 'public');
const WEB_DIR = path.join(HERE, '..', '..', 'web', 'viewer');
const MAX_BODY = 64 << 10;
const MAX_PENDING_CODES = 1000;
const COOKIE = 'kv_session';

export const DEFAULTS = {
  listen: '127.0.0.1:8480',
  data: 'kestrelvane-data',
  publicUrl: '',
  tlsCert: '',
  tlsKey: '',
  ice: [],
  releases: '',
  control: false,
  quiet: false,
  pingInterval: 25,       // seconds between the service's pings to agents
  codeLifetime: 600,      // seconds a link code is valid
  pollInterval: 5,        // seconds between an agent's polls for approval
  supportLifetime: 12 * 3600,
  authTimeout: 20,        // seconds for an agent's or viewer's first message
};

class HttpError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };
const PAGE_HEADERS = {
  'Content-Security-Policy': "default-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  'X-Frame-Options': 'DENY',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

export function listenAddress(text) {
  const m = /^(?:\[([^\]]+)\]|([^:]*)):(\d+)$/.exec(String(text));
  if (!m) throw new Error(`--listen wants HOST:PORT, got "${text}"`);
  return { host: m[1] || m[2] || '0.0.0.0', port: Number(m[3]) };
}

export class Service {
  constructor(options = {}) {
    this.opts = { ...DEFAULTS, ...options };
    this.cfg = this.opts;
    this.logger = this.opts.quiet ? () => {} : log;
    this.counters = { badAgent: 0, unknownAgent: 0, badViewer: 0, badHttp: 0 };
    this.store = new Store(this.opts.data).load();
    this.sessions = new Sessions();
    this.supportStarts = new Limiter(30, 10 * 60e3);
    // Link requests per address: enough for an office installing with a team key behind one
    // address, too few for one address to fill the table of pending codes.
    this.codeRequests = new Limiter(120, 10 * 60e3);
    this.control = null;
    const addr = listenAddress(this.opts.listen);
    if (this.opts.control) {
      if (!isLoopback(addr.host) && addr.host !== 'localhost') {
        throw new Error('--control is only allowed when the service listens on a loopback address');
      }
      this.control = new Control();
    }
    this.addr = addr;
    this.relay = new Relay(this);
    this.manifestCache = null;
  }

  saveSoon(delayMs) { this.store.saveSoon((e) => this.logger(`can't save the state: ${e.message}`), delayMs); }
  iceServers() { return this.opts.ice; }
  addAccount(email, password) { return addAccount(this.store, email, password); }

  async start() {
    const tls = this.opts.tlsCert && this.opts.tlsKey;
    const handler = (req, res) => this.request(req, res).catch((e) => this.fail(res, e));
    this.server = tls
      ? https.createServer({ cert: fs.readFileSync(this.opts.tlsCert), key: fs.readFileSync(this.opts.tlsKey) }, handler)
      : http.createServer(handler);
    this.server.headersTimeout = 20000;
    this.server.requestTimeout = 60000;
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    this.server.on('clientError', (e, socket) => socket.destroy());
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.addr.port, this.addr.host, resolve);
    });
    this.store.watch((a) => this.logger(`account ${a.email} added`), (e) => this.logger(e.message));
    const { port } = this.server.address();
    const host = this.addr.host.includes(':') ? `[${this.addr.host}]` : this.addr.host;
    this.url = `${tls ? 'https' : 'http'}://${host === '0.0.0.0' || host === '[::]' ? '127.0.0.1' : host}:${port}`;
    return this;
  }

  async close() {
    this.relay.close();
    await new Promise((r) => this.server.close(r));
    this.server.closeAllConnections?.();
    this.store.close();
  }

  fail(res, e) {
    const status = e instanceof HttpError ? e.status : 500;
    if (status === 500) this.logger(`internal error: ${e.stack || e}`);
    else this.counters.badHttp++;
    if (res.headersSent) { res.destroy(); return; }
    json(res, status, { error: status === 500 ? 'internal error' : e.message });
  }

  // ---- plumbing -------------------------------------------------------------------------------

  origin(req) {
    if (this.opts.publicUrl) return new URL(this.opts.publicUrl).origin;
    return `${this.opts.tlsCert ? 'https' : 'http'}://${req.headers.host}`;
  }

  // The signed-in account of a request, or null.
  account(req) {
    const token = cookies(req)[COOKIE];
    const s = this.sessions.get(token);
    if (!s) return null;
    return this.store.data.accounts.find((a) => a.id === s.accountId) || null;
  }

  // State-changing requests of a browser must come from our own pages.
  checkOrigin(req) {
    if (req.headers.origin !== this.origin(req)) throw new HttpError(403, 'cross-origin request refused');
  }

  upgrade(req, socket, head) {
    const url = requestURL(req);
    const refuse = (status) => { socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`); };
    socket.on('error', () => {});
    if (url.pathname === '/ws/device') return this.relay.upgradeAgent(req, socket, head, 'device');
    if (url.pathname === '/ws/support') return this.relay.upgradeAgent(req, socket, head, 'support');
    if (url.pathname === '/ws/viewer') {
      if (req.headers.origin !== this.origin(req)) return refuse(403);
      const account = this.account(req);
      if (!account) return refuse(401);
      return this.relay.upgradeViewer(req, socket, head, account);
    }
    refuse(404);
  }

  // ---- routes ---------------------------------------------------------------------------------

  async request(req, res) {
    const url = requestURL(req);
    const p = url.pathname;
    if (this.control) {
      const status = this.control.takeHttpFault(p);
      if (status) return json(res, status, { error: 'injected fault' });
      if (p.startsWith('/control/')) {
        if (!isLoopback(req.socket.remoteAddress)) throw new HttpError(403, 'control requests only from loopback');
        const body = req.method === 'POST' ? await readJSON(req) : {};
        const [status2, out] = await this.control.handle(this, req.method, p, body).catch((e) => [400, { error: e.message }]);
        return json(res, status2, out);
      }
    }
    const route = `${req.method} ${p}`;
    switch (route) {
      // Agents.
      case 'POST /api/devices/code': return this.deviceCode(req, res);
      case 'POST /api/devices/token': return this.deviceToken(req, res);
      case 'POST /api/support/start': return this.supportStart(req, res);
      case 'GET /download/agent.json': return this.manifest(res);
      // Pages.
      case 'GET /': return redirect(res, '/dashboard');
      case 'GET /signin': return this.page(res, 'signin.html');
      case 'GET /dashboard':
      case 'GET /viewer':
      case 'GET /support':
        if (!this.account(req)) return redirect(res, '/signin?next=' + encodeURIComponent(p + url.search));
        return this.page(res, p.slice(1) + '.html');
      // Sign-in.
      case 'POST /api/signin': return this.signIn(req, res);
      case 'POST /api/signout': {
        this.checkOrigin(req);
        this.sessions.end(cookies(req)[COOKIE]);
        res.setHeader('Set-Cookie', `${COOKIE}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
        return json(res, 200, {});
      }
    }
    if (req.method === 'GET' && p.startsWith('/static/')) return this.file(res, PUBLIC_DIR, p.slice(8));
    if (req.method === 'GET' && p.startsWith('/web/')) return this.file(res, WEB_DIR, p.slice(5));
    if (req.method === 'GET' && p.startsWith('/download/')) return this.download(req, res, p.slice(10));
    if (p.startsWith('/api/account')) return this.accountApi(req, res, route);
    throw new HttpError(404, 'not found');
  }

  page(res, name) { return this.file(res, PUBLIC_DIR, name, PAGE_HEADERS); }

  file(res, dir, name, headers = {}) {
    if (!/^[a-z0-9][a-z0-9._-]*\.(html|js|css|svg)$/.test(name)) throw new HttpError(404, 'not found');
    let body;
    try { body = fs.readFileSync(path.join(dir, name)); } catch { throw new HttpError(404, 'not found'); }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)], 'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-cache', ...headers });
    res.end(body);
  }

  // ---- agent API --------------------------------------------------------------------------------

  async deviceCode(req, res) {
    const b = await readJSON(req);
    const address = req.socket.remoteAddress;
    if (!this.codeRequests.allowed(address)) throw new HttpError(429, 'too many link requests; try again later');
    this.codeRequests.hit(address);
    const publicKey = b.publicKey;
    if (typeof publicKey !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(publicKey) ||
        Buffer.from(publicKey, 'base64url').length !== 32) {
      throw new HttpError(400, 'publicKey must be a 32-byte Ed25519 key in URL-safe Base64 without padding');
    }
    const name = (typeof b.name === 'string' ? b.name.trim().slice(0, 100) : '') || 'Unnamed computer';
    const platform = typeof b.platform === 'string' ? b.platform.slice(0, 20) : '';
    const codes = this.store.data.linkCodes;
    const now = Date.now();
    // Requests that ended a while ago are forgotten (a late poll then gets 404).
    this.store.data.linkCodes = codes.filter((c) => Date.parse(c.expires) > now - 600e3);
    if (this.store.data.linkCodes.length >= MAX_PENDING_CODES) throw new HttpError(503, 'too many pending link requests; try again later');
    let userCode;
    do userCode = newUserCode(); while (this.store.data.linkCodes.some((c) => c.userCode === userCode));
    const deviceCode = randomId(32);
    const entry = {
      userCode, deviceCodeHash: sha256(deviceCode), publicKey, name, platform,
      created: new Date(now).toISOString(), expires: new Date(now + this.cfg.codeLifetime * 1000).toISOString(),
      status: 'pending',
    };
    this.store.data.linkCodes.push(entry);
    // A valid team install key links at once into the team's account.
    if (typeof b.deployKey === 'string' && b.deployKey) {
      const key = this.store.data.teamKeys.find((k) => k.keyHash === sha256(b.deployKey));
      const account = key && this.store.data.accounts.find((a) => a.id === key.accountId);
      if (account) {
        const d = this.approveCode(entry, account);
        this.logger(`device ${d.id}: linked with team key "${key.name}"`);
      } else {
        this.logger(`link request for "${name}" with an unknown team key; waiting for its code instead`);
      }
    }
    this.store.save();
    json(res, 201, { deviceCode, userCode, expiresIn: Math.round(this.cfg.codeLifetime), interval: Math.round(this.cfg.pollInterval) });
  }

  // Makes the device of a pending link request in an account.
  approveCode(entry, account, name) {
    const device = {
      id: 'd_' + randomId(12), accountId: account.id, name: (name && String(name).slice(0, 100)) || entry.name,
      platform: entry.platform, publicKey: entry.publicKey, version: '', created: new Date().toISOString(), lastSeen: null,
    };
    this.store.data.devices.push(device);
    entry.status = 'approved';
    entry.deviceId = device.id;
    this.store.save();
    return device;
  }

  async deviceToken(req, res) {
    const b = await readJSON(req);
    if (typeof b.deviceCode !== 'string' || b.deviceCode.length > 200) throw new HttpError(400, 'deviceCode expected');
    const hash = sha256(b.deviceCode);
    const codes = this.store.data.linkCodes;
    const c = codes.find((x) => x.deviceCodeHash === hash);
    if (!c) return json(res, 404, { error: 'unknown device code' });
    const done = () => { this.store.data.linkCodes = codes.filter((x) => x !== c); this.saveSoon(); };
    if (c.status === 'approved') { done(); return json(res, 200, { deviceId: c.deviceId }); }
    if (c.status === 'declined') { done(); return json(res, 403, { error: 'declined' }); }
    if (Date.parse(c.expires) <= Date.now()) return json(res, 410, { error: 'expired' });
    return json(res, 428, { error: 'authorization pending' });
  }

  async supportStart(req, res) {
    const b = await readJSON(req);
    const address = req.socket.remoteAddress;
    if (!this.supportStarts.allowed(address)) throw new HttpError(429, 'too many support codes; try again later');
    this.supportStarts.hit(address);
    const name = (typeof b.name === 'string' ? b.name.trim().slice(0, 100) : '') || 'Windows PC';
    const version = typeof b.version === 'string' ? b.version.slice(0, 32) : '';
    const s = this.relay.startSupport(name, version, displaySupportCode);
    if (!s) throw new HttpError(503, 'too many support codes in use');
    this.logger(`support code for "${name}"`);
    json(res, 201, { code: s.code, display: displaySupportCode(s.code), secret: s.secret });
  }

  // ---- update files ------------------------------------------------------------------------------

  latestRelease() {
    if (!this.opts.releases) return null;
    let best = null;
    let names = [];
    try { names = fs.readdirSync(this.opts.releases); } catch { return null; }
    for (const n of names) {
      const m = /^kestrelvane-agent-(\d+)\.(\d+)\.(\d+)\.exe$/.exec(n);
      if (!m) continue;
      const v = m.slice(1).map(Number);
      const newer = !best || (v[0] - best.v[0] || v[1] - best.v[1] || v[2] - best.v[2]) > 0;
      if (newer) best = { name: n, v };
    }
    return best;
  }

  manifest(res) {
    const r = this.latestRelease();
    if (!r) throw new HttpError(404, 'no release');
    const file = path.join(this.opts.releases, r.name);
    const st = fs.statSync(file);
    const key = `${r.name}:${st.size}:${st.mtimeMs}`;
    if (this.manifestCache?.key !== key) {
      this.manifestCache = { key, sha256: crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex') };
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache' });
    res.end(JSON.stringify({ version: r.v.join('.'), url: 'download/' + r.name, sha256: this.manifestCache.sha256 }) + '\n');
  }

  download(req, res, name) {
    if (!this.opts.releases || !/^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$/.test(name)) throw new HttpError(404, 'not found');
    const file = path.join(this.opts.releases, name);
    let st;
    try { st = fs.statSync(file); } catch { throw new HttpError(404, 'not found'); }
    if (!st.isFile()) throw new HttpError(404, 'not found');
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': st.size });
    fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
  }

  // ---- accounts -----------------------------------------------------------------------------------

  async signIn(req, res) {
    this.checkOrigin(req);
    const b = await readJSON(req);
    const r = await this.sessions.signIn(this.store, req.socket.remoteAddress, b.email, b.password);
    if (!r.account) return json(res, r.status, { error: r.error });
    const token = this.sessions.create(r.account.id);
    const secure = this.origin(req).startsWith('https:') ? '; Secure' : '';
    res.setHeader('Set-Cookie', `${COOKIE}=${token}; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800${secure}`);
    this.logger(`${r.account.email} signed in`);
    json(res, 200, { email: r.account.email });
  }

  async accountApi(req, res, route) {
    const account = this.account(req);
    if (!account) throw new HttpError(401, 'sign in first');
    if (req.method !== 'GET') this.checkOrigin(req);
    const b = req.method === 'POST' ? await readJSON(req) : {};
    const data = this.store.data;
    const ownDevice = () => {
      const d = data.devices.find((x) => x.id === b.id && x.accountId === account.id);
      if (!d) throw new HttpError(404, 'no such device');
      return d;
    };
    const pendingCode = () => {
      const code = normalUserCode(b.code);
      const c = code && data.linkCodes.find((x) => x.userCode === code);
      if (!c || c.status !== 'pending') throw new HttpError(404, 'No computer is waiting with that code. Check it, or start the agent again for a new one.');
      if (Date.parse(c.expires) <= Date.now()) throw new HttpError(410, 'That code has expired. The computer shows a new one.');
      return c;
    };
    switch (route) {
      case 'GET /api/account':
        return json(res, 200, { email: account.email });
      case 'GET /api/account/devices':
        return json(res, 200, {
          devices: data.devices.filter((d) => d.accountId === account.id).map((d) => ({
            id: d.id, name: d.name, platform: d.platform, version: d.version || '',
            online: this.relay.online(d.id), lastSeen: this.relay.online(d.id) ? new Date().toISOString() : d.lastSeen,
          })),
        });
      case 'POST /api/account/devices/rename': {
        const d = ownDevice();
        const name = typeof b.name === 'string' ? b.name.trim().slice(0, 100) : '';
        if (!name) throw new HttpError(400, 'A name is needed.');
        d.name = name;
        this.store.save();
        return json(res, 200, {});
      }
      case 'POST /api/account/devices/remove':
        ownDevice();
        this.removeDevice(b.id, { tell: true });
        return json(res, 200, {});
      case 'POST /api/account/devices/apps': {
        const d = ownDevice();
        const apps = await this.relay.askApps(d.id);
        if (!apps) throw new HttpError(504, 'The computer didn\'t answer.');
        return json(res, 200, { apps });
      }
      case 'POST /api/account/link/check': {
        const c = pendingCode();
        return json(res, 200, { name: c.name, platform: c.platform });
      }
      case 'POST /api/account/link': {
        const c = pendingCode();
        if (b.accept === false) {
          c.status = 'declined';
          this.store.save();
          return json(res, 200, {});
        }
        const d = this.approveCode(c, account, b.name);
        this.logger(`device ${d.id}: linked to ${account.email}`);
        return json(res, 200, { id: d.id, name: d.name });
      }
      case 'GET /api/account/teamkeys':
        return json(res, 200, {
          keys: data.teamKeys.filter((k) => k.accountId === account.id).map((k) => ({ id: k.id, name: k.name, created: k.created })),
        });
      case 'POST /api/account/teamkeys/create': {
        const name = typeof b.name === 'string' ? b.name.trim().slice(0, 100) : '';
        if (!name) throw new HttpError(400, 'A name is needed.');
        const key = 'kvt_' + randomId(24);
        const k = { id: 'k_' + randomId(9), accountId: account.id, name, keyHash: sha256(key), created: new Date().toISOString() };
        data.teamKeys.push(k);
        this.store.save();
        // The key itself is shown this once; the service keeps only its hash.
        return json(res, 201, { id: k.id, name, key });
      }
      case 'POST /api/account/teamkeys/revoke': {
        const before = data.teamKeys.length;
        data.teamKeys = data.teamKeys.filter((k) => !(k.id === b.id && k.accountId === account.id));
        if (data.teamKeys.length === before) throw new HttpError(404, 'no such key');
        this.store.save();
        return json(res, 200, {});
      }
    }
    throw new HttpError(404, 'not found');
  }

  removeDevice(id, { tell }) {
    this.store.data.devices = this.store.data.devices.filter((d) => d.id !== id);
    this.store.save();
    if (tell) this.relay.revoke(id);
    this.logger(`device ${id}: removed`);
  }
}

// ---- helpers -----------------------------------------------------------------------------------

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(body) + '\n');
}

// The request's path and query. Agents append their paths to the server URL as it stands, so a
// server URL configured with a final slash gives "//api/..."; repeated slashes count as one.
function requestURL(req) {
  const [p, ...q] = String(req.url).split('?');
  return new URL(p.replace(/\/{2,}/g, '/') + (q.length ? '?' + q.join('?') : ''), 'http://x');
}

function redirect(res, to) {
  res.writeHead(303, { Location: to, 'Cache-Control': 'no-store' });
  res.end();
}

function cookies(req) {
  const out = {};
  for (const part of (req.headers.cookie || '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

// One JSON object of at most MAX_BODY bytes.
function readJSON(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        req.removeAllListeners('data');
        req.resume();
        reject(new HttpError(413, 'request body too large'));
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      let v;
      try { v = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { return reject(new HttpError(400, 'expected a JSON object')); }
      if (!isObject(v)) return reject(new HttpError(400, 'expected a JSON object'));
      resolve(v);
    });
    req.on('error', reject);
  });
}

export { normalEmail };
