// Limits on what strangers can make the service do, keyed so that they stop the abuse without
// locking out the owner: by IPv4 address or IPv6 /64, the client address taken from
// X-Forwarded-For only when the peer is a trusted proxy. Tables are bounded and never forget an
// entry that holds a limit (a key at its budget, an e-mail with a delay) to make room: when one
// is full, the oldest entry that limits nothing yet goes, and only when there is none is a new
// key refused (or, for the sign-in gate's e-mails, left uncounted).
import net from 'node:net';

// "v4:1.2.3.4" or "v6:2001:db8:1:2::/64"; IPv4-mapped IPv6 counts as IPv4.
export function addressKey(address) {
  let a = String(address || '');
  const pct = a.indexOf('%');
  if (pct >= 0) a = a.slice(0, pct);
  if (a.toLowerCase().startsWith('::ffff:') && net.isIPv4(a.slice(7))) a = a.slice(7);
  if (net.isIPv4(a)) return 'v4:' + a;
  if (!net.isIPv6(a)) return 'other:' + a.slice(0, 64);
  return 'v6:' + expand6(a).slice(0, 4).join(':') + '::/64';
}

function expand6(a) {
  let [head, tail] = a.includes('::') ? a.split('::') : [a, null];
  const part = (s) => (s ? s.split(':') : []);
  let h = part(head), t = tail === null ? [] : part(tail);
  const last = (tail === null ? h : t);
  if (last.length && last[last.length - 1].includes('.')) {
    // An embedded IPv4 address is two groups.
    const v4 = last.pop().split('.').map(Number);
    last.push(((v4[0] << 8) | v4[1]).toString(16), ((v4[2] << 8) | v4[3]).toString(16));
  }
  const fill = tail === null ? [] : Array(8 - h.length - t.length).fill('0');
  return [...h, ...fill, ...t].map((g) => parseInt(g || '0', 16).toString(16));
}

// "10.0.0.0/8,::1/128" → a BlockList of trusted proxies (throws on a bad entry).
export function parseCidrs(text) {
  const list = new net.BlockList();
  for (const item of String(text || '').split(',').map((s) => s.trim()).filter(Boolean)) {
    const [addr, bits] = item.split('/');
    const type = net.isIPv4(addr) ? 'ipv4' : net.isIPv6(addr) ? 'ipv6' : null;
    const prefix = bits === undefined ? (type === 'ipv4' ? 32 : 128) : Number(bits);
    if (!type || !Number.isInteger(prefix) || prefix < 0 || prefix > (type === 'ipv4' ? 32 : 128) || (bits !== undefined && !/^\d+$/.test(bits))) {
      throw new Error(`--trust-proxy wants CIDR[,CIDR], e.g. 127.0.0.1/32,10.0.0.0/8; "${item}" is not one`);
    }
    list.addSubnet(addr, prefix, type);
  }
  return list;
}

const plain = (a) => {
  const s = String(a || '');
  return s.toLowerCase().startsWith('::ffff:') && net.isIPv4(s.slice(7)) ? s.slice(7) : s;
};
export function trusted(list, address) {
  if (!list) return false;
  const a = plain(address);
  const type = net.isIPv4(a) ? 'ipv4' : net.isIPv6(a) ? 'ipv6' : null;
  return !!type && list.check(a, type);
}

// The client's address: the peer's, or, when the peer is a trusted proxy, the rightmost address
// in X-Forwarded-For that is not itself a trusted proxy.
export function clientAddress(peer, forwardedFor, proxies) {
  if (!proxies || !trusted(proxies, peer)) return plain(peer);
  const hops = String(forwardedFor || '').split(',').map((s) => s.trim()).filter(Boolean).slice(-32);
  let client = plain(peer);
  for (let i = hops.length - 1; i >= 0; i--) {
    const h = plain(hops[i].replace(/^\[(.*)\](:\d+)?$/, '$1'));
    if (!net.isIP(h)) break;
    client = h;
    if (!trusted(proxies, h)) break;
  }
  return client;
}

// Entries with an end time, at most maxKeys of them; expired ones are swept at most once a
// second. A new entry is light (it limits nothing yet, so forgetting it frees nobody) until
// hold(key); light keys are kept in the order they came, so that making room in a full table
// costs one step. Held entries are never dropped before their time.
export class Table {
  constructor(maxKeys) {
    this.maxKeys = maxKeys;
    this.map = new Map();
    this.light = new Set();
    this.swept = 0;
  }
  get(key, now = Date.now()) {
    const e = this.map.get(key);
    if (e && e.until <= now) { this.delete(key); return undefined; }
    return e;
  }
  // Adds an entry; null when the table is full of held entries.
  add(key, entry, now = Date.now()) {
    if (this.map.size >= this.maxKeys && now - this.swept >= 1000) {
      this.swept = now;
      for (const [k, e] of this.map) if (e.until <= now) this.delete(k);
    }
    if (this.map.size >= this.maxKeys) {
      const oldest = this.light.values().next();
      if (oldest.done) return null;
      this.delete(oldest.value);
    }
    this.map.set(key, entry);
    this.light.add(key);
    return entry;
  }
  // The entry limits something now: kept until its time is over.
  hold(key) { this.light.delete(key); }
  // It limits nothing any more: it may make room again (as the newest).
  release(key) { if (this.map.has(key) && !this.light.has(key)) this.light.add(key); }
  delete(key) { this.map.delete(key); this.light.delete(key); }
  get size() { return this.map.size; }
}

// At most `limit` hits per key within `windowMs` (a fixed window from the first hit).
export class Limiter {
  constructor(limit, windowMs, maxKeys = 100000) {
    this.limit = limit;
    this.windowMs = windowMs;
    this.table = new Table(maxKeys);
  }
  // Counts a hit; false when the key is over its limit (or the table is full of keys that are).
  take(key, now = Date.now()) {
    let e = this.table.get(key, now);
    if (!e) e = this.table.add(key, { count: 0, until: now + this.windowMs }, now);
    if (!e || e.count >= this.limit) return false;
    if (++e.count >= this.limit) this.table.hold(key);
    return true;
  }
  allowed(key, now = Date.now()) {
    const e = this.table.get(key, now);
    return !e || e.count < this.limit;
  }
  // Gives a hit back (a request that turned out fine).
  refund(key) {
    const e = this.table.get(key);
    if (e && e.count > 0 && --e.count < this.limit) this.table.release(key);
  }
  retryAfter(key, now = Date.now()) {
    const e = this.table.get(key, now);
    return e ? Math.max(1, Math.ceil((e.until - now) / 1000)) : 0;
  }
}

// Sign-in attempts. Every attempt is counted before the password is checked, so parallel
// guesses cannot all be judged:
//  * per address: `perAddress` attempts per 10 minutes, taken first, so that an address over
//    its budget changes nothing else;
//  * per (e-mail, address): `pairFailures` failures lock that pair for 15 minutes;
//  * per e-mail, from addresses that have not signed in to it before: after `emailFree`
//    attempts within 15 minutes, each next one waits a growing delay (1 s, 2 s, 4 s … up to
//    `maxDelayMs`). A stranger can slow guessing at the account, never lock its owner out:
//    an address that signed in to the account lately skips the delay.
// The e-mail table never refuses a sign-in: when it is full, an entry that holds no delay yet
// makes room (the oldest first); entries that hold one are kept until they run out. When all
// of them hold one, the new e-mail goes uncounted and the pair and address limits still hold.
export class SignInGate {
  constructor({ perAddress = 30, pairFailures = 5, emailFree = 5, maxDelayMs = 60000, windowMs = 15 * 60e3, maxKeys = 100000 } = {}) {
    this.addresses = new Limiter(perAddress, 10 * 60e3, maxKeys);
    this.pairs = new Limiter(pairFailures, windowMs, maxKeys);
    this.emails = new Table(maxKeys);
    this.known = new Map();   // "email|address" → until; oldest forgotten first (losing only the shortcut)
    this.maxKnown = maxKeys;
    this.cfg = { emailFree, maxDelayMs, windowMs };
  }

  // { ok: true, done(success) } or { ok: false, retryAfter } (seconds).
  begin(email, address, now = Date.now()) {
    const pair = email + '|' + address;
    const wait = (until) => ({ ok: false, retryAfter: Math.max(1, Math.ceil((until - now) / 1000)) });
    if (!this.pairs.allowed(pair, now)) return { ok: false, retryAfter: this.pairs.retryAfter(pair, now) };
    if (!this.addresses.take(address, now)) return { ok: false, retryAfter: this.addresses.retryAfter(address, now) };
    const isKnown = this.known.get(pair) > now;
    let e = null;
    if (!isKnown) {
      e = this.emails.get(email, now);
      if (e && now < e.nextAt) return wait(e.nextAt);
    }
    if (!this.pairs.take(pair, now)) return { ok: false, retryAfter: this.pairs.retryAfter(pair, now) };
    if (!isKnown) {
      e ||= this.emails.add(email, { count: 0, nextAt: 0, until: now + this.cfg.windowMs }, now);
      if (e) {
        e.count++;
        e.until = now + this.cfg.windowMs;
        if (e.count >= this.cfg.emailFree) {
          e.nextAt = now + Math.min(1000 * 2 ** (e.count - this.cfg.emailFree), this.cfg.maxDelayMs);
          this.emails.hold(email);
        }
      }
    }
    return {
      ok: true,
      done: (success) => {
        if (!success) return;
        this.pairs.refund(pair);
        if (e && e.count > 0) e.count--;
        this.known.delete(pair);
        if (this.known.size >= this.maxKnown) this.known.delete(this.known.keys().next().value);
        this.known.set(pair, Date.now() + 30 * 24 * 3600e3);
      },
    };
  }
}

// Open connections per address key.
export class ConnectionCount {
  constructor(max) {
    this.max = max;
    this.open = new Map();
  }
  // Counts one; false (not counted) when the key has its maximum open already.
  enter(key) {
    const n = this.open.get(key) || 0;
    if (n >= this.max) return false;
    this.open.set(key, n + 1);
    return true;
  }
  leave(key) {
    const n = (this.open.get(key) || 0) - 1;
    if (n > 0) this.open.set(key, n); else this.open.delete(key);
  }
}
