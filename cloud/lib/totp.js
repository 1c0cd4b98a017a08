// Time-based one-time passwords (HOTP with a 30-second time step, 6 digits, HMAC-SHA-1: what
// authenticator apps read from an otpauth:// QR code), recovery codes, and the sealing of the
// shared secrets: the store keeps them encrypted (AES-256-GCM) under the service's key, which
// lives outside the database (a file in the data folder, or --secret-key-file).
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { sha256 } from './util.js';

export const STEP_SECONDS = 30;
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

export function base32(buf) {
  let bits = 0, value = 0, out = '';
  for (const b of buf) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) { out += B32[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}

export function fromBase32(text) {
  const s = String(text).toUpperCase().replace(/[\s=-]/g, '');
  let bits = 0, value = 0;
  const out = [];
  for (const c of s) {
    const i = B32.indexOf(c);
    if (i < 0) throw new Error('not Base32');
    value = (value << 5) | i;
    bits += 5;
    if (bits >= 8) { out.push((value >>> (bits - 8)) & 255); bits -= 8; }
  }
  return Buffer.from(out);
}

// The code of counter `counter` (RFC 4226), `digits` long.
export function hotp(key, counter, { digits = 6, algorithm = 'sha1' } = {}) {
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(counter));
  const h = crypto.createHmac(algorithm, key).update(msg).digest();
  const o = h[h.length - 1] & 15;
  const n = ((h[o] & 0x7f) << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3];
  return String(n % 10 ** digits).padStart(digits, '0');
}

export const stepOf = (ms) => Math.floor(ms / 1000 / STEP_SECONDS);

// The code for the time `ms` (RFC 6238).
export const totp = (key, ms, options) => hotp(key, stepOf(ms), options);

// The time step a typed code belongs to, within one step either side of now; or null.
export function matchStep(key, code, ms) {
  const c = String(code ?? '').replace(/\s/g, '');
  if (!/^\d{6}$/.test(c)) return null;
  const now = stepOf(ms);
  for (const step of [now, now - 1, now + 1]) {
    const want = hotp(key, step);
    if (crypto.timingSafeEqual(Buffer.from(want), Buffer.from(c))) return step;
  }
  return null;
}

export const newSecret = () => crypto.randomBytes(20);

export function otpauthUri(secret, email, issuer = 'Kestrelvane') {
  const label = encodeURIComponent(issuer) + ':' + encodeURIComponent(email);
  return `otpauth://totp/${label}?secret=${base32(secret)}&issuer=${encodeURIComponent(issuer)}&algorithm=SHA1&digits=6&period=${STEP_SECONDS}`;
}

const RECOVERY_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';
// Ten recovery codes of ten characters (shown once as xxxxx-xxxxx); the store keeps their hashes.
export function newRecoveryCodes() {
  const codes = [];
  for (let i = 0; i < 10; i++) {
    let s = '';
    for (let k = 0; k < 10; k++) s += RECOVERY_ALPHABET[crypto.randomInt(RECOVERY_ALPHABET.length)];
    codes.push(s.slice(0, 5) + '-' + s.slice(5));
  }
  return codes;
}
export const recoveryHash = (code) => sha256('kv-recovery:' + String(code).toLowerCase().replace(/[^a-z0-9]/g, ''));

// Seals and opens the shared secrets with the service's 32-byte key.
export class Sealer {
  constructor(key) { this.key = key; }
  seal(secret) {
    const iv = crypto.randomBytes(12);
    const c = crypto.createCipheriv('aes-256-gcm', this.key, iv);
    const body = Buffer.concat([c.update(secret), c.final()]);
    return 'v1.' + Buffer.concat([iv, c.getAuthTag(), body]).toString('base64url');
  }
  // The secret, or null when it was sealed under another key or damaged.
  open(sealed) {
    if (typeof sealed !== 'string' || !sealed.startsWith('v1.')) return null;
    const raw = Buffer.from(sealed.slice(3), 'base64url');
    if (raw.length < 29) return null;
    try {
      const d = crypto.createDecipheriv('aes-256-gcm', this.key, raw.subarray(0, 12));
      d.setAuthTag(raw.subarray(12, 28));
      return Buffer.concat([d.update(raw.subarray(28)), d.final()]);
    } catch {
      return null;
    }
  }
}

// The service's key: the file given, or service.key in the data folder, made (mode 0600) when
// missing. Several instances sharing one database need the same file.
export async function loadKey(file) {
  try {
    const text = (await fs.readFile(file, 'utf8')).trim();
    const key = Buffer.from(text, 'base64url');
    if (key.length !== 32) throw new Error(`${file} does not hold a 32-byte key in URL-safe Base64`);
    return key;
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  const key = crypto.randomBytes(32);
  await fs.mkdir(path.dirname(file), { recursive: true, mode: 0o700 });
  try {
    await fs.writeFile(file, key.toString('base64url') + '\n', { mode: 0o600, flag: 'wx' });
  } catch (e) {
    if (e.code === 'EEXIST') return loadKey(file);   // another instance made it first
    throw e;
  }
  return key;
}
