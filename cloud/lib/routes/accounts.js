// Sign-in and the account API the dashboard uses: devices, linking by code, team install keys.
// Every request that changes something must come from our own pages (Origin).
import { HttpError, json, readJSON, cookies } from '../http.js';
import { validators } from '../schemas.js';
import { randomId, sha256, normalUserCode } from '../util.js';
import { normalEmail, checkPassword, hashPassword, newSession, endSession, SESSION_LIFETIME_MS } from '../accounts.js';

export const COOKIE = 'kv_session';
const iso = (ms) => (ms == null ? null : new Date(ms).toISOString());

export function register(r, svc) {
  r.add('POST', '/api/signin', async (req, res) => {
    svc.checkOrigin(req);
    const b = await readJSON(req, validators.signIn);
    const email = normalEmail(b.email);
    const gate = await svc.limits.signIn.begin(email, svc.clientKey(req));
    if (!gate.ok) {
      throw new HttpError(429, 'Too many sign-in attempts. Try again in a few minutes.', { 'Retry-After': String(gate.retryAfter) });
    }
    let account = null, ok = false;
    try {
      account = await svc.store.accountByEmail(email);
      // An unknown e-mail costs the same time as a wrong password.
      ok = account ? await checkPassword(account, b.password) : (await hashPassword(b.password), false);
    } finally {
      gate.done(ok);
    }
    if (!ok) return json(res, 401, { error: 'That e-mail and password don\'t match an account.' });
    const token = await newSession(svc.store, account.id);
    const secure = svc.origin(req).startsWith('https:') ? '; Secure' : '';
    res.setHeader('Set-Cookie', `${COOKIE}=${token}; Path=/; HttpOnly; SameSite=Strict; Max-Age=${SESSION_LIFETIME_MS / 1000}${secure}`);
    svc.logger(`${account.email} signed in`);
    json(res, 200, { email: account.email });
  });

  r.add('POST', '/api/signout', async (req, res) => {
    svc.checkOrigin(req);
    await endSession(svc.store, cookies(req)[COOKIE]);
    res.setHeader('Set-Cookie', `${COOKIE}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
    json(res, 200, {});
  });

  // The account API: a session, our Origin for changes, a body of the route's shape.
  const api = (method, p, schema, fn) => r.add(method, p, async (req, res) => {
    const account = await svc.account(req);
    if (!account) throw new HttpError(401, 'sign in first');
    if (method !== 'GET') svc.checkOrigin(req);
    const b = method === 'POST' ? await readJSON(req, validators[schema]) : {};
    return fn(account, b, req, res);
  });
  const ownDevice = async (account, b) => {
    const d = await svc.store.ownDevice(b.id, account.id);
    if (!d) throw new HttpError(404, 'no such device');
    return d;
  };
  // Codes typed on the dashboard: limited per account and per address, so they cannot be guessed.
  const pendingCode = async (account, b, req) => {
    if (!(await svc.limits.linkChecks.take('a:' + account.id)) || !(await svc.limits.linkChecks.take(svc.clientKey(req)))) {
      throw new HttpError(429, 'Too many codes tried. Wait a few minutes, then try again.');
    }
    const code = normalUserCode(b.code);
    const c = code && await svc.store.linkCode(code);
    if (!c || c.status !== 'pending') throw new HttpError(404, 'No computer is waiting with that code. Check it, or start the agent again for a new one.');
    if (c.expires <= Date.now()) throw new HttpError(410, 'That code has expired. The computer shows a new one.');
    return c;
  };

  api('GET', '/api/account', null, (account, b, req, res) => json(res, 200, { email: account.email }));
  api('GET', '/api/account/devices', null, async (account, b, req, res) => {
    const devices = await svc.store.devicesOf(account.id);
    const online = await svc.relay.onlineSet(devices.map((d) => d.id));
    json(res, 200, {
      devices: devices.map((d) => ({
        id: d.id, name: d.name, platform: d.platform, version: d.version || '',
        online: online.has(d.id), lastSeen: online.has(d.id) ? new Date().toISOString() : iso(d.lastSeen),
      })),
    });
  });
  api('POST', '/api/account/devices/rename', 'rename', async (account, b, req, res) => {
    const name = b.name.trim().slice(0, 100);
    if (!name) throw new HttpError(400, 'A name is needed.');
    if (!(await svc.store.renameDevice(b.id, account.id, name))) throw new HttpError(404, 'no such device');
    json(res, 200, {});
  });
  api('POST', '/api/account/devices/remove', 'deviceId', async (account, b, req, res) => {
    await ownDevice(account, b);
    await svc.removeDevice(b.id, { tell: true });
    json(res, 200, {});
  });
  api('POST', '/api/account/devices/apps', 'deviceId', async (account, b, req, res) => {
    const d = await ownDevice(account, b);
    const apps = await svc.relay.askApps(d.id);
    if (!apps) throw new HttpError(504, 'The computer didn\'t answer.');
    json(res, 200, { apps });
  });
  api('POST', '/api/account/link/check', 'linkCheck', async (account, b, req, res) => {
    const c = await pendingCode(account, b, req);
    json(res, 200, { name: c.name, platform: c.platform });
  });
  api('POST', '/api/account/link', 'link', async (account, b, req, res) => {
    const c = await pendingCode(account, b, req);
    if (b.accept === false) {
      if (!(await svc.store.setLinkCode(c.userCode, { status: 'declined' }))) throw new HttpError(404, 'That code is no longer waiting.');
      return json(res, 200, {});
    }
    const d = await svc.approveCode(c, account, b.name);
    if (!d) throw new HttpError(404, 'That code is no longer waiting.');
    svc.logger(`device ${d.id}: linked to ${account.email}`);
    json(res, 200, { id: d.id, name: d.name });
  });
  api('GET', '/api/account/teamkeys', null, async (account, b, req, res) => {
    const keys = await svc.store.teamKeysOf(account.id);
    json(res, 200, { keys: keys.map((k) => ({ id: k.id, name: k.name, created: iso(k.created) })) });
  });
  api('POST', '/api/account/teamkeys/create', 'teamKeyCreate', async (account, b, req, res) => {
    const name = b.name.trim().slice(0, 100);
    if (!name) throw new HttpError(400, 'A name is needed.');
    if ((await svc.store.teamKeysOf(account.id)).length >= 100) throw new HttpError(409, 'An account has at most 100 team keys.');
    const key = 'kvt_' + randomId(24);
    const k = { id: 'k_' + randomId(9), accountId: account.id, name, keyHash: sha256(key), created: Date.now() };
    await svc.store.addTeamKey(k);
    // The key itself is shown this once; the service keeps only its hash.
    json(res, 201, { id: k.id, name, key });
  });
  api('POST', '/api/account/teamkeys/revoke', 'deviceId', async (account, b, req, res) => {
    if (!(await svc.store.removeTeamKey(b.id, account.id))) throw new HttpError(404, 'no such key');
    json(res, 200, {});
  });
}
