// Accounts: e-mail and password (scrypt with a salt per user), and sign-in sessions kept in
// memory (a restart signs everybody out).
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { randomId, Limiter } from './util.js';

const scrypt = promisify(crypto.scrypt);
const KDF = { N: 16384, r: 8, p: 1, keylen: 32 };

export const normalEmail = (email) => String(email || '').trim().toLowerCase();
export const validEmail = (email) => /^[^\s@]{1,64}@[^\s@]{1,190}$/.test(email);

export async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = await scrypt(String(password), salt, KDF.keylen, { N: KDF.N, r: KDF.r, p: KDF.p });
  return { salt: salt.toString('base64'), hash: hash.toString('base64'), kdf: { N: KDF.N, r: KDF.r, p: KDF.p } };
}

export async function checkPassword(account, password) {
  const kdf = account.kdf || KDF;
  const want = Buffer.from(account.hash, 'base64');
  const got = await scrypt(String(password), Buffer.from(account.salt, 'base64'), want.length,
    { N: kdf.N, r: kdf.r, p: kdf.p });
  return crypto.timingSafeEqual(want, got);
}

// Adds an account to the state; returns it. Throws on a bad or taken e-mail or a short password.
export async function addAccount(store, email, password) {
  email = normalEmail(email);
  if (!validEmail(email)) throw new Error(`"${email}" is not an e-mail address`);
  if (String(password).length < 8) throw new Error('the password must have at least 8 characters');
  if (store.data.accounts.some((a) => a.email === email)) throw new Error(`an account for ${email} exists already`);
  const account = { id: 'a_' + randomId(9), email, ...(await hashPassword(password)), created: new Date().toISOString() };
  store.data.accounts.push(account);
  store.save();
  return account;
}

export class Sessions {
  constructor({ lifetimeMs = 7 * 24 * 3600e3 } = {}) {
    this.lifetimeMs = lifetimeMs;
    this.byToken = new Map();
    // Sign-in attempts: per address, and failures per e-mail.
    this.perAddress = new Limiter(30, 10 * 60e3);
    this.perEmail = new Limiter(5, 15 * 60e3);
  }

  create(accountId) {
    const token = randomId(32);
    this.byToken.set(token, { accountId, expires: Date.now() + this.lifetimeMs });
    if (this.byToken.size % 1000 === 0) this.prune();
    return token;
  }

  get(token) {
    const s = token && this.byToken.get(token);
    if (!s) return null;
    if (s.expires <= Date.now()) { this.byToken.delete(token); return null; }
    return s;
  }

  end(token) { this.byToken.delete(token); }

  endAccount(accountId) {
    for (const [t, s] of this.byToken) if (s.accountId === accountId) this.byToken.delete(t);
  }

  prune() {
    const now = Date.now();
    for (const [t, s] of this.byToken) if (s.expires <= now) this.byToken.delete(t);
  }

  // Checks e-mail and password with the limits on attempts. Returns {account} or {error, status}.
  async signIn(store, address, email, password) {
    email = normalEmail(email);
    if (!this.perAddress.allowed(address) || !this.perEmail.allowed(email)) {
      return { status: 429, error: 'Too many sign-in attempts. Try again in a few minutes.' };
    }
    this.perAddress.hit(address);
    const account = store.data.accounts.find((a) => a.email === email);
    // An unknown e-mail costs the same time as a wrong password.
    const ok = account ? await checkPassword(account, password) : (await hashPassword(password), false);
    if (!ok) {
      this.perEmail.hit(email);
      return { status: 401, error: 'That e-mail and password don\'t match an account.' };
    }
    this.perEmail.clear(email);
    return { account };
  }
}
