// Small helpers shared by the service's modules.
import crypto from 'node:crypto';

// Random URL-safe text of n random bytes.
export const randomId = (n = 16) => crypto.randomBytes(n).toString('base64url');

export const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

// Compares two texts in time that depends only on their lengths.
export function sameText(a, b) {
  const x = Buffer.from(String(a)), y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

export function isLoopback(address) {
  if (!address) return false;
  const a = address.startsWith('::ffff:') ? address.slice(7) : address;
  return a === '::1' || /^127\.\d+\.\d+\.\d+$/.test(a);
}

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Link codes: eight characters from an alphabet without look-alikes (no 0/O, 1/I/L, U, 5/S),
// shown as two groups of four.
const LINK_ALPHABET = 'ABCDEFGHJKMNPQRTVWXYZ2346789';
export function newUserCode() {
  let s = '';
  for (let i = 0; i < 8; i++) s += LINK_ALPHABET[crypto.randomInt(LINK_ALPHABET.length)];
  return s.slice(0, 4) + '-' + s.slice(4);
}
// The canonical form of a typed link code: upper case, separators and blanks removed, grouped.
export function normalUserCode(text) {
  const s = String(text || '').toUpperCase().replace(/[\s-]+/g, '');
  if (s.length !== 8 || [...s].some((c) => !LINK_ALPHABET.includes(c))) return null;
  return s.slice(0, 4) + '-' + s.slice(4);
}

// Support codes: nine digits, shown in groups of three.
export const newSupportCode = () => String(crypto.randomInt(100000000, 1000000000));
export const displaySupportCode = (code) => code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3');
export const normalSupportCode = (text) => {
  const s = String(text || '').replace(/[\s-]+/g, '');
  return /^\d{9}$/.test(s) ? s : null;
};

// A fixed-window limiter: at most `limit` hits per key within `windowMs`.
export class Limiter {
  constructor(limit, windowMs, maxKeys = 10000) {
    this.limit = limit;
    this.windowMs = windowMs;
    this.maxKeys = maxKeys;
    this.hits = new Map();
  }
  // True when the key is still below its limit (does not count).
  allowed(key, now = Date.now()) {
    const h = this.hits.get(key);
    return !h || h.reset <= now || h.count < this.limit;
  }
  hit(key, now = Date.now()) {
    let h = this.hits.get(key);
    if (!h || h.reset <= now) {
      if (this.hits.size >= this.maxKeys) this.prune(now);
      h = { count: 0, reset: now + this.windowMs };
      this.hits.set(key, h);
    }
    h.count++;
  }
  clear(key) { this.hits.delete(key); }
  prune(now) {
    for (const [k, h] of this.hits) if (h.reset <= now) this.hits.delete(k);
    // Still full: forget the oldest half rather than grow without bound.
    if (this.hits.size >= this.maxKeys) {
      let n = this.hits.size / 2;
      for (const k of this.hits.keys()) { if (n-- <= 0) break; this.hits.delete(k); }
    }
  }
}

// Version text out of the agent's user-agent header ("Kestrelvane-Agent/1.0.2 (windows)").
export function agentVersion(userAgent) {
  const m = /Kestrelvane-Agent\/([0-9A-Za-z.+-]{1,32})/.exec(userAgent || '');
  return m ? m[1] : '';
}

export const log = (...a) => console.log(new Date().toISOString().replace('T', ' ').slice(0, 19), ...a);
