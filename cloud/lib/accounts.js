// Accounts: e-mail and password (scrypt with a salt per user), and sign-in sessions kept in the
// store by the SHA-256 of their token (a restart signs nobody out; a copy of the database gives
// nobody a usable cookie).
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { randomId, sha256 } from './util.js';
import { needsSecondFactor } from './orgs.js';

const scrypt = promisify(crypto.scrypt);
const KDF = { N: 16384, r: 8, p: 1, keylen: 32 };
export const SESSION_LIFETIME_MS = 7 * 24 * 3600e3;

export const normalEmail = (email) => (typeof email === 'string' ? email.trim().toLowerCase() : '');
export const validEmail = (email) => /^[^\s@]{1,64}@[^\s@]{1,190}$/.test(email) && !/[\x00-\x1f\x7f]/.test(email);

export async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = await scrypt(String(password), salt, KDF.keylen, { N: KDF.N, r: KDF.r, p: KDF.p });
  return { salt: salt.toString('base64'), hash: hash.toString('base64'), kdf: { N: KDF.N, r: KDF.r, p: KDF.p } };
}

export async function checkPassword(account, password) {
  const kdf = account.kdf || KDF;
  const want = Buffer.from(account.hash, 'base64');
  const got = await scrypt(String(password), Buffer.from(account.salt, 'base64'), want.length,
    { N: kdf.N, r: kdf.r, p: kdf.p, maxmem: 256 << 20 });
  return crypto.timingSafeEqual(want, got);
}

function checkNew(email, password) {
  if (!validEmail(email)) throw new Error(`"${email}" is not an e-mail address`);
  if (typeof password !== 'string' || password.length < 8) throw new Error('the password must have at least 8 characters');
  if (password.length > 1024) throw new Error('the password must have at most 1024 characters');
}

// Adds an account, the owner of a new organisation of its own; returns it. Throws on a bad or
// taken e-mail or a short password.
export async function addAccount(store, email, password) {
  email = normalEmail(email);
  checkNew(email, password);
  if (await store.accountByEmail(email)) throw new Error(`an account for ${email} exists already`);
  const account = {
    id: 'a_' + randomId(9), email, ...(await hashPassword(password)), created: Date.now(),
    orgId: 'o_' + randomId(9), role: 'owner', access: '*',
  };
  await store.addAccount(account, { id: account.orgId, name: email });
  return account;
}

// A new account's password record, checked as the operator's are.
export async function newPassword(email, password) {
  checkNew(normalEmail(email), password);
  return hashPassword(password);
}

// A new password; the account's sessions end. False when there is no such account.
export async function setPassword(store, email, password) {
  email = normalEmail(email);
  checkNew(email, password);
  return store.setPassword(email, await hashPassword(password));
}

// A sign-in session's token. stage: 'full', or 'second' / 'setup' (see the store) for a
// short while.
export async function newSession(store, accountId, stage = 'full', lifetimeMs = SESSION_LIFETIME_MS) {
  const token = randomId(32);
  const now = Date.now();
  await store.addSession(sha256(token), accountId, now, now + lifetimeMs, stage);
  return token;
}

// The account of a session at any stage (with `stage`), or null. A signed-in person whom
// their organisation now asks for a second factor they have not set up is, like at a fresh
// sign-in, only signed in to set it up (sessions from before the rule keep no more than that).
export async function sessionAccount(store, token) {
  if (typeof token !== 'string' || !/^[A-Za-z0-9_-]{20,100}$/.test(token)) return null;
  const a = await store.sessionAccount(sha256(token), Date.now());
  if (a && a.stage === 'full' && !a.totpSecret && needsSecondFactor({ require2fa: a.orgRequire2fa }, a.role)) a.stage = 'setup';
  return a;
}

export const endSession = (store, token) => (typeof token === 'string' ? store.endSession(sha256(token)) : Promise.resolve());
