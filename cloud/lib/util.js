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
  if (typeof text !== 'string' || text.length > 64) return null;
  const s = text.toUpperCase().replace(/[\s-]+/g, '');
  if (s.length !== 8 || [...s].some((c) => !LINK_ALPHABET.includes(c))) return null;
  return s.slice(0, 4) + '-' + s.slice(4);
}

// Support codes: nine digits, shown in groups of three.
export const newSupportCode = () => String(crypto.randomInt(100000000, 1000000000));
export const displaySupportCode = (code) => code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3');
export const normalSupportCode = (text) => {
  if (typeof text !== 'string' || text.length > 64) return null;
  const s = text.replace(/[\s-]+/g, '');
  return /^\d{9}$/.test(s) ? s : null;
};

// Version text out of the agent's user-agent header ("Kestrelvane-Agent/1.0.2 (windows)").
export function agentVersion(userAgent) {
  const m = /Kestrelvane-Agent\/([0-9A-Za-z.+-]{1,32})/.exec(userAgent || '');
  return m ? m[1] : '';
}

// The system a device names ("Ubuntu 24.04.1 LTS", "Windows 11 23H2 (build 22631)"): a text
// of at most 100 printable characters on one line, or '' for anything else.
export function cleanOs(text) {
  if (typeof text !== 'string' || text.length > 1000) return '';
  return text.replace(/[\p{C}\p{Zl}\p{Zp}]/gu, ' ').replace(/\s+/g, ' ').trim().slice(0, 100).trim();
}

// Control characters (newlines, terminal escapes) from names and addresses would forge or hide
// log lines: they are written as \xNN / \uNNNN.
export const logSafe = (text) => String(text).replace(/[\x00-\x1f\x7f-\x9f\u2028\u2029]/g,
  (c) => (c.charCodeAt(0) < 256 ? '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0') : '\\u' + c.charCodeAt(0).toString(16)));

export const log = (...a) => console.log(new Date().toISOString().replace('T', ' ').slice(0, 19) + ' ' + logSafe(a.join(' ')));
