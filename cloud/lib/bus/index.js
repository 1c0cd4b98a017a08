// The bus between instances of the service, on Redis (`--bus redis://HOST:PORT`): presence
// (which instance holds which device or support run), one channel per instance for the
// relay's messages, and counters with expiry for the limits. Without a bus the service runs
// alone and keeps all of that in its own memory.
//
// Presence is two kinds of keys:
//   kv:inst:ID        the instance's lease: written every LEASE/3 seconds with a time to live
//                     of LEASE (10 s by default). When it is gone the instance counts as dead.
//   kv:dev:ID, kv:sup:CODE
//                     "instance epoch" of the connection holding the device or support run,
//                     renewed with the instance's other keys every HOLD/3 seconds (HOLD 120 s).
// A device counts as online only while its key names an instance whose lease is alive, so the
// devices of an instance that died stop counting within LEASE seconds, and one cheap write per
// instance (not per device) keeps them counting meanwhile.
//
// Live viewer sessions: one hash per organisation, kv:sess:ORG, sid -> the session as the
// dashboard shows it, with the instance holding its viewer. Renewed with the presence keys;
// entries of an instance whose lease ran out are dropped when the hash is read, so a dead
// instance's sessions stop counting within LEASE seconds too. At most MAX_SESSIONS_PER_ORG.
//
// What the dashboards hear at once (a device came or went, a session started or ended) goes to
// every instance on the channel kv:events, gathered for EVENT_GATHER_MS into one message.
import crypto from 'node:crypto';
import { randomId } from '../util.js';
import { StoreUnavailable } from '../store/errors.js';

export const LEASE_SECONDS = 10;
export const HOLD_SECONDS = 120;
const PREFIX = { device: 'kv:dev:', support: 'kv:sup:' };
const CALL_TIMEOUT_MS = 3000;
export const MAX_SESSIONS_PER_ORG = 5000;
const EVENTS_CHANNEL = 'kv:events';
const EVENT_GATHER_MS = 100;
const MAX_EVENTS_PER_MESSAGE = 2000;
const EVENT_NAMES = new Set(['device', 'session']);

// The holder of a key, when its instance's lease is alive: "instance epoch", else nil.
const HOLDER = `
local out = {}
for i, k in ipairs(KEYS) do
  local v = redis.call('GET', k)
  if v then
    local inst = string.match(v, '^(%S+)')
    if inst and redis.call('EXISTS', 'kv:inst:' .. inst) == 1 then out[i] = v else out[i] = false end
  else
    out[i] = false
  end
end
return out`;
// Deletes a key only while it still holds this value (a newer connection elsewhere keeps its own).
const RELEASE = `if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0`;
// A fixed-window counter: 1 and counted while under the limit, else 0 (and not counted).
const TAKE = `
local n = tonumber(redis.call('GET', KEYS[1]) or '0')
if n >= tonumber(ARGV[1]) then return 0 end
n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 1`;
// The sign-in gate's whole first step in one script, so that parallel attempts are judged one
// after the other (see SignInGate in ../limits.js for the rules): KEYS pair, known, email,
// address; ARGV now, pair limit, pair window, free attempts per e-mail, longest delay, e-mail
// window, address limit, address window. Returns {1, counted for the e-mail} or {0, ms to wait}.
const SIGN_IN = `
local now = tonumber(ARGV[1])
if tonumber(redis.call('GET', KEYS[1]) or '0') >= tonumber(ARGV[2]) then return {0, redis.call('PTTL', KEYS[1])} end
if tonumber(redis.call('GET', KEYS[4]) or '0') >= tonumber(ARGV[7]) then return {0, redis.call('PTTL', KEYS[4])} end
if redis.call('INCR', KEYS[4]) == 1 then redis.call('PEXPIRE', KEYS[4], ARGV[8]) end
local known = redis.call('EXISTS', KEYS[2]) == 1
if not known then
  local nextAt = tonumber(redis.call('HGET', KEYS[3], 'next') or '0')
  if now < nextAt then return {0, nextAt - now} end
end
if redis.call('INCR', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[3]) end
if known then return {1, 0} end
local c = redis.call('HINCRBY', KEYS[3], 'count', 1)
redis.call('PEXPIRE', KEYS[3], ARGV[6])
local free = tonumber(ARGV[4])
if c >= free then redis.call('HSET', KEYS[3], 'next', string.format('%d', now + math.min(1000 * 2 ^ (c - free), tonumber(ARGV[5])))) end
return {1, 1}`;
const SIGN_IN_DONE = `
if tonumber(redis.call('GET', KEYS[1]) or '0') > 0 then redis.call('DECR', KEYS[1]) end
if ARGV[1] == '1' and tonumber(redis.call('HGET', KEYS[3], 'count') or '0') > 0 then redis.call('HINCRBY', KEYS[3], 'count', -1) end
redis.call('SET', KEYS[2], '1', 'PX', ARGV[2])
return 0`;
// Writes a session unless the organisation's hash is full (KEYS hash; ARGV sid, entry, ms, max).
const PUT_SESSION = `
if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 0 and redis.call('HLEN', KEYS[1]) >= tonumber(ARGV[4]) then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return 1`;
// The sessions whose instance is alive; the others are removed.
const LIVE_SESSIONS = `
local all = redis.call('HGETALL', KEYS[1])
local out = {}
local alive = {}
for i = 1, #all, 2 do
  local ok, s = pcall(cjson.decode, all[i + 1])
  local inst = ok and type(s) == 'table' and s.instance or nil
  if type(inst) == 'string' and alive[inst] == nil then alive[inst] = redis.call('EXISTS', 'kv:inst:' .. inst) == 1 end
  if type(inst) == 'string' and alive[inst] then out[#out + 1] = all[i + 1] else redis.call('HDEL', KEYS[1], all[i]) end
end
return out`;
const REFUND = `local n = tonumber(redis.call('GET', KEYS[1]) or '0') if n > 0 then redis.call('DECR', KEYS[1]) end return 0`;

// A request that needs the bus when it does not answer is answered 503, as a store outage is.
export class BusUnavailable extends StoreUnavailable {}

// Parses and checks the --bus URL; returns it or throws.
export function checkBusUrl(url) {
  let u;
  try { u = new URL(url); } catch { throw new Error(`--bus wants redis://HOST:PORT, got "${String(url).slice(0, 100)}"`); }
  if (u.protocol !== 'redis:' && u.protocol !== 'rediss:' && u.protocol !== 'unix:') throw new Error('--bus wants redis://HOST:PORT (or rediss://, unix:/PATH)');
  return url;
}

// The URL as it may be shown: without a password.
export const showBusUrl = (url) => String(url).replace(/\/\/[^@/]*@/, '//***@');

function withTimeout(p, ms, what) {
  let timer;
  return Promise.race([
    p.finally(() => clearTimeout(timer)).catch((e) => { throw e instanceof BusUnavailable ? e : new BusUnavailable(`the bus failed ${what}: ${e.message}`); }),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new BusUnavailable(`the bus did not answer ${what} in time`)), ms); }),
  ]);
}

export class RedisBus {
  // url: redis://…; instance: this instance's id; lease/hold in seconds; log(text).
  constructor(url, { instance = 'i' + randomId(6), lease = LEASE_SECONDS, hold = HOLD_SECONDS, log = () => {} } = {}) {
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(instance)) throw new Error('an instance id is 1 to 64 characters of A-Z, a-z, 0-9, _ and -');
    Object.assign(this, { url, instance, lease, hold, log });
    this.held = { device: new Map(), support: new Map() };   // id -> epoch, renewed while held
    this.liveSessions = new Map();   // sid -> { orgId, text }: this instance's viewer sessions
    this.gathered = new Set();       // "name orgId" events to tell the other instances
    this.onEvent = () => {};
    this.handler = () => {};
    this.lastRoundTrip = null;
    this.up = false;
  }

  client(Redis) {
    const opts = { lazyConnect: true, maxRetriesPerRequest: 2, enableAutoPipelining: true, connectTimeout: 5000,
      retryStrategy: (n) => Math.min(200 * n, 2000) };
    if (this.url.startsWith('unix:')) return new Redis({ ...opts, path: new URL(this.url).pathname });
    return new Redis(this.url, opts);
  }

  // Connects, subscribes to this instance's channel and starts the lease. onMessage(msg, from).
  // onEvent(name, orgId): what another instance's dashboards would hear.
  async start(onMessage, onEvent = () => {}) {
    this.handler = onMessage;
    this.onEvent = onEvent;
    // Loaded only here: a service without a bus starts without the Redis client's modules.
    const { default: Redis } = await import('ioredis');
    this.pub = this.client(Redis);
    this.sub = this.client(Redis);
    for (const [c, name] of [[this.pub, 'commands'], [this.sub, 'channel']]) {
      c.on('error', (e) => { if (this.up) this.log(`bus (${name}): ${e.message}`); });
    }
    this.pub.defineCommand('kvHolder', { lua: HOLDER });
    this.pub.defineCommand('kvRelease', { numberOfKeys: 1, lua: RELEASE });
    this.pub.defineCommand('kvTake', { numberOfKeys: 1, lua: TAKE });
    this.pub.defineCommand('kvRefund', { numberOfKeys: 1, lua: REFUND });
    this.pub.defineCommand('kvPutSession', { numberOfKeys: 1, lua: PUT_SESSION });
    this.pub.defineCommand('kvSessions', { numberOfKeys: 1, lua: LIVE_SESSIONS });
    this.pub.defineCommand('kvSignIn', { numberOfKeys: 4, lua: SIGN_IN });
    this.pub.defineCommand('kvSignInDone', { numberOfKeys: 3, lua: SIGN_IN_DONE });
    try {
      await withTimeout(Promise.all([this.pub.connect(), this.sub.connect()]), 10000, 'the connection');
      await this.sub.subscribe(this.channel(this.instance), EVENTS_CHANNEL);
    } catch (e) {
      this.pub.disconnect();
      this.sub.disconnect();
      throw new Error(`can't reach the bus at ${showBusUrl(this.url)}: ${e.message}`);
    }
    this.sub.on('message', (channel, text) => {
      let m;
      try { m = JSON.parse(text); } catch { return; }
      if (channel === EVENTS_CHANNEL) { this.heard(m); return; }
      if (m && typeof m === 'object' && typeof m.type === 'string' && typeof m.from === 'string') this.handler(m, m.from);
    });
    this.up = true;
    await this.renewLease();
    this.leaseTimer = setInterval(() => this.renewLease().catch((e) => this.log(`bus: can't renew the lease: ${e.message}`)), (this.lease * 1000) / 3);
    this.holdTimer = setInterval(() => this.renewHeld().catch((e) => this.log(`bus: can't renew presence: ${e.message}`)), (this.hold * 1000) / 3);
    this.leaseTimer.unref?.();
    this.holdTimer.unref?.();
    return this;
  }

  channel(instance) { return 'kv:ch:' + instance; }

  // Times one round trip (for /metrics and /healthz).
  async ping() {
    const t0 = process.hrtime.bigint();
    await withTimeout(this.pub.ping(), CALL_TIMEOUT_MS, 'a ping');
    this.lastRoundTrip = Number(process.hrtime.bigint() - t0) / 1e9;
    return this.lastRoundTrip;
  }

  async renewLease() {
    await withTimeout(this.pub.set('kv:inst:' + this.instance, String(Date.now()), 'PX', this.lease * 1000), CALL_TIMEOUT_MS, 'the lease');
  }

  // Writes every held key again (also after the bus was away: presence comes back by itself).
  async renewHeld() {
    const ms = this.hold * 1000;
    for (const kind of Object.keys(PREFIX)) {
      let batch = this.pub.pipeline();
      let n = 0;
      for (const [id, epoch] of this.held[kind]) {
        batch.set(PREFIX[kind] + id, `${this.instance} ${epoch}`, 'PX', ms);
        if (++n % 1000 === 0) { await batch.exec(); batch = this.pub.pipeline(); }
      }
      if (n % 1000) await batch.exec();
    }
    let batch = this.pub.pipeline();
    let n = 0;
    for (const [sid, s] of this.liveSessions) {
      batch.hset('kv:sess:' + s.orgId, sid, s.text);
      batch.pexpire('kv:sess:' + s.orgId, ms);
      if (++n % 500 === 0) { await batch.exec(); batch = this.pub.pipeline(); }
    }
    if (n % 500) await batch.exec();
  }

  // ---- live sessions (see the top of this file) -----------------------------------------------

  async putSession(orgId, sid, entry) {
    const text = JSON.stringify({ ...entry, instance: this.instance });
    this.liveSessions.set(sid, { orgId, text });
    const ok = await withTimeout(this.pub.kvPutSession('kv:sess:' + orgId, sid, text, this.hold * 1000, MAX_SESSIONS_PER_ORG), CALL_TIMEOUT_MS, 'a session');
    if (!ok) {
      this.liveSessions.delete(sid);
      this.log(`bus: organisation ${orgId} has ${MAX_SESSIONS_PER_ORG} live sessions listed already; this one is not listed`);
    }
  }

  async dropSession(orgId, sid) {
    this.liveSessions.delete(sid);
    await withTimeout(this.pub.hdel('kv:sess:' + orgId, sid), CALL_TIMEOUT_MS, 'a session');
  }

  // The organisation's live sessions on every instance alive.
  async sessions(orgId) {
    const list = await withTimeout(this.pub.kvSessions('kv:sess:' + orgId), CALL_TIMEOUT_MS, 'the sessions');
    const out = [];
    for (const t of list) { try { out.push(JSON.parse(t)); } catch { /* written by no instance of ours */ } }
    return out;
  }

  // ---- events for the dashboards --------------------------------------------------------------

  announce(name, orgId) {
    if (!this.up || !EVENT_NAMES.has(name) || typeof orgId !== 'string') return;
    this.gathered.add(name + ' ' + orgId);
    if (this.gathered.size >= MAX_EVENTS_PER_MESSAGE) this.flushEvents();
    else if (!this.eventTimer) this.eventTimer = setTimeout(() => this.flushEvents(), EVENT_GATHER_MS);
  }

  flushEvents() {
    clearTimeout(this.eventTimer);
    this.eventTimer = null;
    if (!this.gathered.size) return;
    const list = [...this.gathered].map((e) => e.split(' '));
    this.gathered.clear();
    withTimeout(this.pub.publish(EVENTS_CHANNEL, JSON.stringify({ from: this.instance, list })), CALL_TIMEOUT_MS, 'the events')
      .catch((e) => this.log(`bus: can't tell the other instances' dashboards: ${e.message}`));
  }

  heard(m) {
    if (!m || m.from === this.instance || !Array.isArray(m.list) || m.list.length > MAX_EVENTS_PER_MESSAGE) return;
    for (const e of m.list) {
      if (Array.isArray(e) && EVENT_NAMES.has(e[0]) && typeof e[1] === 'string' && e[1].length <= 100) this.onEvent(e[0], e[1]);
    }
  }

  // This instance now holds the device or support run; resolves to the previous holder
  // ({ instance, epoch }) when another connection had it, else null.
  async claim(kind, id, epoch) {
    this.held[kind].set(id, epoch);
    const prev = await withTimeout(this.pub.set(PREFIX[kind] + id, `${this.instance} ${epoch}`, 'PX', this.hold * 1000, 'GET'), CALL_TIMEOUT_MS, 'a claim');
    const m = /^(\S+) (\S+)$/.exec(prev || '');
    return m ? { instance: m[1], epoch: m[2] } : null;
  }

  // The connection of that epoch is gone.
  async release(kind, id, epoch) {
    if (this.held[kind].get(id) === epoch) this.held[kind].delete(id);
    await withTimeout(this.pub.kvRelease(PREFIX[kind] + id, `${this.instance} ${epoch}`), CALL_TIMEOUT_MS, 'a release');
  }

  // Who holds these ids: a list of { instance, epoch } or null, in the same order.
  async holders(kind, ids) {
    if (!ids.length) return [];
    const out = [];
    for (let i = 0; i < ids.length; i += 500) {
      const keys = ids.slice(i, i + 500).map((id) => PREFIX[kind] + id);
      const r = await withTimeout(this.pub.kvHolder(keys.length, ...keys), CALL_TIMEOUT_MS, 'a presence lookup');
      for (const v of r) {
        const m = /^(\S+) (\S+)$/.exec(v || '');
        out.push(m ? { instance: m[1], epoch: m[2] } : null);
      }
    }
    return out;
  }

  async holder(kind, id) { return (await this.holders(kind, [id]))[0]; }

  // Which of these instances have a live lease.
  async alive(instances) {
    if (!instances.length) return new Set();
    const r = await withTimeout(this.pub.mget(...instances.map((i) => 'kv:inst:' + i)), CALL_TIMEOUT_MS, 'a lease lookup');
    return new Set(instances.filter((_, i) => r[i] !== null));
  }

  // Sends one message to another instance; resolves to false when nobody listens there.
  async send(instance, msg) {
    const n = await withTimeout(this.pub.publish(this.channel(instance), JSON.stringify({ ...msg, from: this.instance })), CALL_TIMEOUT_MS, 'a message');
    return n > 0;
  }

  // Shared counters for the limits (see SharedLimiter).
  take(key, limit, windowMs) { return withTimeout(this.pub.kvTake('kv:lim:' + key, limit, windowMs), CALL_TIMEOUT_MS, 'a limit').then((r) => r === 1); }
  async count(key) { return Number(await withTimeout(this.pub.get('kv:lim:' + key), CALL_TIMEOUT_MS, 'a limit')) || 0; }
  refund(key) { return withTimeout(this.pub.kvRefund('kv:lim:' + key), CALL_TIMEOUT_MS, 'a limit'); }
  pttl(key) { return withTimeout(this.pub.pttl('kv:lim:' + key), CALL_TIMEOUT_MS, 'a limit'); }

  async close() {
    this.flushEvents();
    this.up = false;
    clearInterval(this.leaseTimer);
    clearInterval(this.holdTimer);
    // The keys this instance held and its lease go at once: its devices count as offline now,
    // not when the lease runs out.
    try {
      const batch = this.pub.pipeline();
      for (const kind of Object.keys(PREFIX)) {
        for (const [id, epoch] of this.held[kind]) batch.kvRelease(PREFIX[kind] + id, `${this.instance} ${epoch}`);
      }
      for (const [sid, x] of this.liveSessions) batch.hdel('kv:sess:' + x.orgId, sid);
      batch.del('kv:inst:' + this.instance);
      await withTimeout(batch.exec(), CALL_TIMEOUT_MS, 'the last writes');
    } catch { /* the leases run out by themselves */ }
    this.sub?.disconnect();
    this.pub?.disconnect();
  }
}

// A limiter whose counts live on the bus, shared by every instance: the same questions as the
// in-memory Limiter (take, allowed, refund, retryAfter), answered asynchronously.
export class SharedLimiter {
  constructor(bus, name, limit, windowMs) { Object.assign(this, { bus, name, limit, windowMs }); }
  key(k) { return `${this.name}:${k}`; }
  take(key) { return this.bus.take(this.key(key), this.limit, this.windowMs); }
  async allowed(key) { return (await this.bus.count(this.key(key))) < this.limit; }
  refund(key) { return this.bus.refund(this.key(key)); }
  async retryAfter(key) { const ms = await this.bus.pttl(this.key(key)); return ms > 0 ? Math.max(1, Math.ceil(ms / 1000)) : 0; }
}

// The sign-in gate with its counts on the bus: the same rules as SignInGate (../limits.js),
// held by every instance together, so guesses spread over the instances count once.
export class SharedSignInGate {
  constructor(bus, { perAddress = 30, pairFailures = 5, emailFree = 5, maxDelayMs = 60000, windowMs = 15 * 60e3 } = {}) {
    Object.assign(this, { bus, perAddress, pairFailures, emailFree, maxDelayMs, windowMs });
  }

  keys(email, address) {
    const e = crypto.createHash('sha256').update(email).digest('base64url').slice(0, 22);
    const a = crypto.createHash('sha256').update(address).digest('base64url').slice(0, 22);
    return ['kv:lim:signin-pair:' + e + ':' + a, 'kv:lim:signin-known:' + e + ':' + a, 'kv:lim:signin-email:' + e, 'kv:lim:signin-addr:' + a];
  }

  // { ok: true, done(success) } or { ok: false, retryAfter } (seconds).
  async begin(email, address, now = Date.now()) {
    const [pair, known, mail, addr] = this.keys(email, address);
    const [ok, n] = await withTimeout(this.bus.pub.kvSignIn(pair, known, mail, addr, now, this.pairFailures, this.windowMs, this.emailFree,
      this.maxDelayMs, this.windowMs, this.perAddress, 10 * 60e3), CALL_TIMEOUT_MS, 'the sign-in gate');
    if (!ok) return { ok: false, retryAfter: Math.max(1, Math.ceil(Number(n) / 1000)) };
    return {
      ok: true,
      done: (success) => {
        if (!success) return;
        this.bus.pub.kvSignInDone(pair, known, mail, n === 1 ? '1' : '0', 30 * 24 * 3600e3).catch(() => { /* the counts run out */ });
      },
    };
  }
}
