// Sign-in and the account API the dashboard uses: devices, linking by code, team install keys.
// Every request that changes something must come from our own pages (Origin); every action is
// checked against the person's role (orgs.js) and written to the audit trail.
import { HttpError, json, readJSON, cookies } from '../http.js';
import { validators } from '../schemas.js';
import { randomId, sha256, normalUserCode } from '../util.js';
import { normalEmail, checkPassword, hashPassword, newSession, endSession, SESSION_LIFETIME_MS } from '../accounts.js';
import { must, reaches, joinableDevice, cleanTags, needsSecondFactor } from '../orgs.js';

export const COOKIE = 'kv_session';
const iso = (ms) => (ms == null ? null : new Date(ms).toISOString());
const SECOND_LIFETIME_MS = 5 * 60e3;    // to type the second factor after the password
const SETUP_LIFETIME_MS = 30 * 60e3;    // to set up a second factor the organisation requires

export function setSessionCookie(svc, req, res, token, maxAgeMs) {
  const secure = svc.origin(req).startsWith('https:') ? '; Secure' : '';
  res.setHeader('Set-Cookie', `${COOKIE}=${token}; Path=/; HttpOnly; SameSite=Strict; Max-Age=${Math.round(maxAgeMs / 1000)}${secure}`);
}

// After the password (or an accepted invitation): a full session, one waiting for the second
// factor, or one that may only set the second factor up. Answers the sign-in's JSON.
export async function startSession(svc, req, res, account) {
  let stage = 'full', lifetime = SESSION_LIFETIME_MS;
  if (account.totpSecret) { stage = 'second'; lifetime = SECOND_LIFETIME_MS; }
  else if (needsSecondFactor(await svc.store.org(account.orgId), account.role)) { stage = 'setup'; lifetime = SETUP_LIFETIME_MS; }
  const token = await newSession(svc.store, account.id, stage, lifetime);
  setSessionCookie(svc, req, res, token, lifetime);
  if (stage === 'full') await svc.audit.fromRequest(req, account, 'signin.ok');
  svc.logger(`${account.email} ${stage === 'full' ? 'signed in' : 'gave the right password'}`);
  json(res, 200, { email: account.email, stage });
}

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
    if (!ok) {
      if (account) await svc.audit.fromRequest(req, account, 'signin.fail');
      return json(res, 401, { error: 'That e-mail and password don\'t match an account.' });
    }
    await startSession(svc, req, res, account);
  });

  r.add('POST', '/api/signout', async (req, res) => {
    svc.checkOrigin(req);
    await endSession(svc.store, cookies(req)[COOKIE]);
    res.setHeader('Set-Cookie', `${COOKIE}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
    json(res, 200, {});
  });

  // The account API: a session, our Origin for changes, a body of the route's shape, the role's
  // right to the action.
  const api = (method, p, schema, action, fn) => r.add(method, p, async (req, res, rest, url) => {
    const account = await svc.account(req);
    if (!account) throw new HttpError(401, 'sign in first');
    if (method !== 'GET') svc.checkOrigin(req);
    if (action) must(account, action);
    const b = method === 'POST' ? await readJSON(req, validators[schema]) : {};
    return fn(account, b, req, res, url);
  });
  r.api = api;
  // A device of the person's organisation that they reach (others look unknown).
  const ownDevice = async (account, b) => {
    const d = await joinableDevice(svc.store, account, b.id);
    if (!d) throw new HttpError(404, 'no such device');
    return d;
  };
  const note = (req, account, kind, extra) => svc.audit.fromRequest(req, account, kind, extra);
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

  api('GET', '/api/account/devices', null, 'devices.list', async (account, b, req, res) => {
    const devices = (await svc.store.devicesOf(account.orgId)).filter((d) => reaches(account, d));
    const online = await svc.relay.onlineSet(devices.map((d) => d.id));
    json(res, 200, {
      devices: devices.map((d) => ({
        id: d.id, name: d.name, platform: d.platform, os: d.os || '', version: d.version || '', tags: d.tags,
        online: online.has(d.id), lastSeen: online.has(d.id) ? new Date().toISOString() : iso(d.lastSeen),
      })),
    });
  });
  api('POST', '/api/account/devices/rename', 'rename', 'devices.rename', async (account, b, req, res) => {
    const name = b.name.trim().slice(0, 100);
    if (!name) throw new HttpError(400, 'A name is needed.');
    const d = await ownDevice(account, b);
    if (!(await svc.store.renameDevice(b.id, account.orgId, name))) throw new HttpError(404, 'no such device');
    await note(req, account, 'device.rename', { device: { id: d.id, name }, detail: { from: d.name } });
    json(res, 200, {});
  });
  api('POST', '/api/account/devices/tags', 'deviceTags', 'devices.tags', async (account, b, req, res) => {
    const tags = cleanTags(b.tags);
    if (!tags) throw new HttpError(400, 'Tags are up to 20 short names of letters, digits, blanks, "-", "_" and ".".');
    const d = await ownDevice(account, b);
    await svc.store.setDeviceTags(d.id, account.orgId, tags);
    await note(req, account, 'device.tags', { device: d, detail: { from: d.tags, to: tags } });
    json(res, 200, { tags });
  });
  api('POST', '/api/account/devices/remove', 'deviceId', 'devices.remove', async (account, b, req, res) => {
    const d = await ownDevice(account, b);
    await svc.removeDevice(b.id, { tell: true });
    await note(req, account, 'device.remove', { device: d });
    json(res, 200, {});
  });
  api('POST', '/api/account/devices/apps', 'deviceId', 'devices.connect', async (account, b, req, res) => {
    const d = await ownDevice(account, b);
    const apps = await svc.relay.askApps(d.id);
    if (!apps) throw new HttpError(504, 'The computer didn\'t answer.');
    json(res, 200, { apps });
  });
  api('POST', '/api/account/link/check', 'linkCheck', 'devices.link', async (account, b, req, res) => {
    const c = await pendingCode(account, b, req);
    json(res, 200, { name: c.name, platform: c.platform, os: c.os });
  });
  api('POST', '/api/account/link', 'link', 'devices.link', async (account, b, req, res) => {
    const c = await pendingCode(account, b, req);
    if (b.accept === false) {
      if (!(await svc.store.setLinkCode(c.userCode, { status: 'declined' }))) throw new HttpError(404, 'That code is no longer waiting.');
      return json(res, 200, {});
    }
    const d = await svc.approveCode(c, { id: account.orgId }, b.name);
    if (!d) throw new HttpError(404, 'That code is no longer waiting.');
    await note(req, account, 'device.link', { device: d, detail: { platform: d.platform } });
    svc.logger(`device ${d.id}: linked to ${account.email}`);
    json(res, 200, { id: d.id, name: d.name });
  });
  api('GET', '/api/account/teamkeys', null, 'teamkeys.manage', async (account, b, req, res) => {
    const keys = await svc.store.teamKeysOf(account.orgId);
    json(res, 200, { keys: keys.map((k) => ({ id: k.id, name: k.name, created: iso(k.created) })) });
  });
  api('POST', '/api/account/teamkeys/create', 'teamKeyCreate', 'teamkeys.manage', async (account, b, req, res) => {
    const name = b.name.trim().slice(0, 100);
    if (!name) throw new HttpError(400, 'A name is needed.');
    if ((await svc.store.teamKeysOf(account.orgId)).length >= 100) throw new HttpError(409, 'An account has at most 100 team keys.');
    const key = 'kvt_' + randomId(24);
    const k = { id: 'k_' + randomId(9), accountId: account.orgId, name, keyHash: sha256(key), created: Date.now() };
    await svc.store.addTeamKey(k);
    await note(req, account, 'teamkey.create', { detail: { key: k.id, name } });
    // The key itself is shown this once; the service keeps only its hash.
    json(res, 201, { id: k.id, name, key });
  });
  api('POST', '/api/account/teamkeys/revoke', 'deviceId', 'teamkeys.manage', async (account, b, req, res) => {
    const k = (await svc.store.teamKeysOf(account.orgId)).find((x) => x.id === b.id);
    if (!k || !(await svc.store.removeTeamKey(b.id, account.orgId))) throw new HttpError(404, 'no such key');
    await note(req, account, 'teamkey.revoke', { detail: { key: k.id, name: k.name } });
    json(res, 200, {});
  });
}
