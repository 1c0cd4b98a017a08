// The organisation's API: the person (second factor, password, sessions), members and
// invitations, the organisation's settings, live sessions and the audit trail.
import QRCode from 'qrcode';
import { HttpError, json, readJSON, cookies } from '../http.js';
import { validators } from '../schemas.js';
import { randomId, sha256 } from '../util.js';
import { checkPassword, newPassword, SESSION_LIFETIME_MS } from '../accounts.js';
import { ROLES, must, can, mayManage, cleanAccess, needsSecondFactor, reaches, joinableDevice } from '../orgs.js';
import { matchStep, newSecret, otpauthUri, base32, fromBase32, newRecoveryCodes, recoveryHash } from '../totp.js';
import { toCsv, validKind } from '../audit.js';
import { COOKIE, setSessionCookie, startSession } from './accounts.js';

const INVITE_LIFETIME_MS = 7 * 24 * 3600e3;
const MAX_INVITES = 100;
const iso = (ms) => (ms == null ? null : new Date(ms).toISOString());

export function register(r, svc) {
  const api = r.api;
  const note = (req, account, kind, extra) => svc.audit.fromRequest(req, account, kind, extra);
  const tokenHash = (req) => {
    const t = cookies(req)[COOKIE];
    return typeof t === 'string' ? sha256(t) : '';
  };
  // Routes a session may reach while it is only allowed to set up its second factor.
  const setupApi = (method, p, schema, fn) => r.add(method, p, async (req, res) => {
    const account = await svc.session(req);
    if (!account || (account.stage !== 'full' && account.stage !== 'setup')) throw new HttpError(401, 'sign in first');
    if (method !== 'GET') svc.checkOrigin(req);
    const b = method === 'POST' ? await readJSON(req, validators[schema]) : {};
    return fn(account, b, req, res);
  });
  // Ends the live viewer sessions of a person (removed, or their role changed), on every instance.
  const endViewersOf = (orgId, email, by) => svc.live.endOf(orgId, email, by);

  // ---- the person ---------------------------------------------------------------------------

  setupApi('GET', '/api/account', null, async (account, b, req, res) => {
    const org = await svc.store.org(account.orgId);
    json(res, 200, {
      email: account.email, role: account.role, stage: account.stage, twoFactor: !!account.totpSecret,
      recoveryLeft: account.recovery.length,
      org: { name: org?.name || '', require2fa: org?.require2fa || 'off' },
      can: Object.fromEntries(['devices.rename', 'devices.remove', 'devices.tags', 'devices.link', 'teamkeys.manage', 'members.manage',
        'org.settings', 'audit.read', 'sessions.end'].map((a) => [a, can(account.role, a)])),
    });
  });

  // The second factor after the password: a code of the authenticator or a recovery code.
  r.add('POST', '/api/signin/second', async (req, res) => {
    svc.checkOrigin(req);
    const b = await readJSON(req, validators.secondFactor);
    const account = await svc.session(req);
    if (!account || account.stage !== 'second') throw new HttpError(401, 'Sign in with your password first.');
    if (!(await svc.limits.secondFactor.take(account.id))) throw new HttpError(429, 'Too many codes tried. Sign in again in a few minutes.');
    let ok = false, kind = 'signin.second';
    if (typeof b.recovery === 'string' && b.recovery) {
      kind = 'signin.recovery';
      ok = await svc.store.useRecoveryCode(account.id, recoveryHash(b.recovery));
    } else {
      const key = svc.sealer.open(account.totpSecret);
      const step = key && matchStep(key, b.code, Date.now());
      // A code is good once.
      ok = step != null && await svc.store.useTotpStep(account.id, step);
    }
    if (!ok) {
      await note(req, account, 'signin.second-fail', { detail: { with: kind === 'signin.recovery' ? 'recovery code' : 'code' } });
      throw new HttpError(401, 'That code isn\'t right. Try the newest one.');
    }
    await svc.limits.secondFactor.refund(account.id);
    if (!(await svc.store.setSessionStage(tokenHash(req), 'second', 'full', Date.now() + SESSION_LIFETIME_MS))) throw new HttpError(401, 'Sign in again.');
    setSessionCookie(svc, req, res, cookies(req)[COOKIE], SESSION_LIFETIME_MS);
    await note(req, account, kind, kind === 'signin.recovery' ? { detail: { left: account.recovery.length - 1 } } : {});
    svc.logger(`${account.email} signed in with a second factor`);
    json(res, 200, { email: account.email, stage: 'full' });
  });

  // The second factor the account has now, as bound into a pending set-up ('' for none): a
  // set-up begun before a factor was on cannot replace it.
  const factorTag = (account) => (account.totpSecret ? sha256(account.totpSecret).slice(0, 16) : '');

  // Setting up the authenticator: a new secret (sealed into `pending`, which comes back with
  // the first code), its otpauth address and QR code. Replacing a second factor that is on
  // takes the password or a code of the current one, as turning it off does: a session alone
  // (a browser left open) can't swap in an authenticator of someone else's.
  setupApi('POST', '/api/account/2fa/begin', 'totpBegin', async (account, b, req, res) => {
    if (account.totpSecret) {
      if (!b.password && !b.code) throw new HttpError(403, 'Enter your password to set up a new authenticator app.');
      if (!(await svc.limits.secondFactor.take('replace:' + account.id))) throw new HttpError(429, 'Too many tries. Wait a few minutes.');
      let ok = false;
      if (b.password) ok = await checkPassword(account, b.password);
      else {
        const key = svc.sealer.open(account.totpSecret);
        const step = key && matchStep(key, b.code, Date.now());
        ok = step != null && await svc.store.useTotpStep(account.id, step);
      }
      if (!ok) throw new HttpError(403, b.password ? 'That password isn\'t right.' : 'That code isn\'t right. Try the newest one.');
    }
    const secret = newSecret();
    const pending = svc.sealer.seal(Buffer.from(JSON.stringify({ a: account.id, s: base32(secret), t: Date.now(), o: factorTag(account) })));
    const uri = otpauthUri(secret, account.email);
    const svg = await QRCode.toString(uri, { type: 'svg', errorCorrectionLevel: 'M', margin: 2, color: { dark: '#000000', light: '#ffffff' } });
    json(res, 200, { secret: base32(secret), uri, qr: 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64'), pending });
  });
  setupApi('POST', '/api/account/2fa/confirm', 'totpConfirm', async (account, b, req, res) => {
    let p = null;
    try { p = JSON.parse(svc.sealer.open(b.pending)?.toString() || 'null'); } catch { p = null; }
    if (!p || p.a !== account.id || Date.now() - p.t > 30 * 60e3 || (p.o || '') !== factorTag(account)) throw new HttpError(400, 'Start the set-up again.');
    if (!(await svc.limits.secondFactor.take('setup:' + account.id))) throw new HttpError(429, 'Too many codes tried. Wait a few minutes.');
    const secret = fromBase32(p.s);
    const step = matchStep(secret, b.code, Date.now());
    if (step == null) throw new HttpError(400, 'That code isn\'t right. Check the time on your phone and try the newest code.');
    const codes = newRecoveryCodes();
    await svc.store.setTotp(account.id, svc.sealer.seal(secret), codes.map(recoveryHash));
    await svc.store.useTotpStep(account.id, step);
    // Signed in only to set this up: now signed in. (A session from before the organisation
    // required it is stored as signed in already, and goes on as it was.)
    const signedIn = account.stage === 'setup' && await svc.store.setSessionStage(tokenHash(req), 'setup', 'full', Date.now() + SESSION_LIFETIME_MS);
    if (signedIn) setSessionCookie(svc, req, res, cookies(req)[COOKIE], SESSION_LIFETIME_MS);
    await note(req, account, '2fa.on', account.totpSecret ? { detail: { replaced: true } } : {});
    if (signedIn) await note(req, account, 'signin.ok', { detail: { after: 'second factor set up' } });
    // The recovery codes are shown this once; the store keeps their hashes.
    json(res, 200, { recoveryCodes: codes });
  });
  api('POST', '/api/account/2fa/recovery', 'passwordOnly', null, async (account, b, req, res) => {
    if (!account.totpSecret) throw new HttpError(409, 'Set up the second factor first.');
    if (!(await checkPassword(account, b.password))) throw new HttpError(403, 'That password isn\'t right.');
    const codes = newRecoveryCodes();
    await svc.store.setTotp(account.id, account.totpSecret, codes.map(recoveryHash));
    await note(req, account, '2fa.on', { detail: { recoveryCodes: 'new' } });
    json(res, 200, { recoveryCodes: codes });
  });
  api('POST', '/api/account/2fa/off', 'passwordOnly', null, async (account, b, req, res) => {
    if (needsSecondFactor(await svc.store.org(account.orgId), account.role)) {
      throw new HttpError(409, 'Your organisation requires a second factor.');
    }
    if (!(await checkPassword(account, b.password))) throw new HttpError(403, 'That password isn\'t right.');
    await svc.store.setTotp(account.id, '', []);
    await note(req, account, '2fa.off');
    json(res, 200, {});
  });

  api('POST', '/api/account/password', 'passwordChange', null, async (account, b, req, res) => {
    if (!(await checkPassword(account, b.current))) throw new HttpError(403, 'The current password isn\'t right.');
    let p;
    try { p = await newPassword(account.email, b.password); } catch (e) { throw new HttpError(400, e.message[0].toUpperCase() + e.message.slice(1) + '.'); }
    // Every other session of the account ends; this one goes on.
    await svc.store.changePassword(account.id, p, tokenHash(req));
    await note(req, account, 'password.change');
    json(res, 200, {});
  });
  api('POST', '/api/account/signout-all', 'empty', null, async (account, b, req, res) => {
    const n = await svc.store.endSessionsOf(account.id);
    res.setHeader('Set-Cookie', `${COOKIE}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
    await note(req, account, 'signout.all', { detail: { sessions: n } });
    json(res, 200, { sessions: n });
  });

  // ---- members and invitations --------------------------------------------------------------

  const memberView = (m) => ({ id: m.id, email: m.email, role: m.role, access: m.access, twoFactor: !!m.totpSecret, created: iso(m.created) });
  api('GET', '/api/org/members', null, 'members.list', async (account, b, req, res) => {
    const [members, invites] = await Promise.all([svc.store.members(account.orgId), svc.store.invitesOf(account.orgId, Date.now())]);
    json(res, 200, {
      members: members.map(memberView),
      invites: invites.map((i) => ({ id: i.tokenHash, email: i.email, role: i.role, access: i.access, by: i.createdBy, expires: iso(i.expires) })),
    });
  });
  const roleAndAccess = (actor, b, targetRole) => {
    if (!ROLES.includes(b.role)) throw new HttpError(400, `role: one of ${ROLES.join(', ')}`);
    if (!mayManage(actor, targetRole ?? b.role, b.role)) throw new HttpError(403, 'Your role in this organisation doesn\'t allow that.');
    const access = b.role === 'owner' || b.role === 'admin' ? '*' : cleanAccess(b.access);
    if (!access) throw new HttpError(400, 'access: "*" or up to 50 tags');
    return access;
  };
  api('POST', '/api/org/invite', 'invite', 'members.manage', async (account, b, req, res) => {
    const email = b.email.trim().toLowerCase();
    if (!/^[^\s@]{1,64}@[^\s@]{1,190}$/.test(email)) throw new HttpError(400, 'That is not an e-mail address.');
    const access = roleAndAccess(account, b);
    if (!(await svc.limits.invites.take(account.orgId))) throw new HttpError(429, 'Too many invitations. Wait a few minutes.');
    if (await svc.store.accountByEmail(email)) throw new HttpError(409, `${email} has an account already.`);
    const token = randomId(24);
    const now = Date.now();
    const ok = await svc.store.addInvite({ tokenHash: sha256(token), orgId: account.orgId, email, role: b.role, access,
      createdBy: account.email, created: now, expires: now + INVITE_LIFETIME_MS }, { max: MAX_INVITES });
    if (!ok) throw new HttpError(409, `An organisation has at most ${MAX_INVITES} open invitations.`);
    // The link is shown to whoever invites, to pass on, and mailed where there is a mail
    // server; the service keeps only its hash.
    const link = `${svc.origin(req)}/invite#${token}`;
    let mailed = false;
    if (svc.mailer) {
      try {
        const org = await svc.store.org(account.orgId);
        await svc.mailer.invitation({ to: email, org: org?.name || 'your organisation', by: account.email, role: b.role, link });
        mailed = true;
      } catch (e) {
        svc.logger(`can't mail the invitation to ${email}: ${e.message}`);
      }
    }
    await note(req, account, 'member.invite', { detail: { email, role: b.role, access, ...(svc.mailer ? { mailed } : {}) } });
    json(res, 201, { link, expires: iso(now + INVITE_LIFETIME_MS), ...(svc.mailer ? { mailed } : {}) });
  });
  api('POST', '/api/org/invites/revoke', 'deviceId', 'members.manage', async (account, b, req, res) => {
    const i = (await svc.store.invitesOf(account.orgId, Date.now())).find((x) => x.tokenHash === b.id);
    if (!i || !mayManage(account, i.role)) throw new HttpError(404, 'no such invitation');
    await svc.store.removeInvite(account.orgId, b.id);
    await note(req, account, 'invite.revoke', { detail: { email: i.email, role: i.role } });
    json(res, 200, {});
  });
  const otherMember = async (account, id) => {
    const m = (await svc.store.members(account.orgId)).find((x) => x.id === id);
    if (!m) throw new HttpError(404, 'no such member');
    return m;
  };
  api('POST', '/api/org/members/set', 'member', 'members.manage', async (account, b, req, res) => {
    const m = await otherMember(account, b.id);
    const access = roleAndAccess(account, b, m.role);
    await svc.store.setMember(account.orgId, m.id, { role: b.role, access });
    await endViewersOf(account.orgId, m.email, account.email);
    await note(req, account, 'member.change', { detail: { email: m.email, from: { role: m.role, access: m.access }, to: { role: b.role, access } } });
    json(res, 200, {});
  });
  api('POST', '/api/org/members/remove', 'deviceId', 'members.manage', async (account, b, req, res) => {
    const m = await otherMember(account, b.id);
    if (m.id === account.id) throw new HttpError(409, 'You can\'t remove yourself.');
    if (!mayManage(account, m.role)) throw new HttpError(403, 'Your role in this organisation doesn\'t allow that.');
    await svc.store.removeMember(account.orgId, m.id);
    await endViewersOf(account.orgId, m.email, account.email);
    await note(req, account, 'member.remove', { detail: { email: m.email, role: m.role } });
    json(res, 200, {});
  });
  api('POST', '/api/org/members/signout', 'deviceId', 'members.manage', async (account, b, req, res) => {
    const m = await otherMember(account, b.id);
    if (m.id !== account.id && !mayManage(account, m.role)) throw new HttpError(403, 'Your role in this organisation doesn\'t allow that.');
    const n = await svc.store.endSessionsOf(m.id);
    await note(req, account, 'signout.all', { detail: { email: m.email, sessions: n } });
    json(res, 200, { sessions: n });
  });
  api('POST', '/api/org/settings', 'orgSettings', 'org.settings', async (account, b, req, res) => {
    const org = await svc.store.org(account.orgId);
    const name = b.name === undefined ? undefined : b.name.trim().slice(0, 100);
    if (name === '') throw new HttpError(400, 'A name is needed.');
    // An owner who requires a second factor has one first.
    if (b.require2fa && b.require2fa !== 'off' && !account.totpSecret) {
      throw new HttpError(409, 'Set up your own second factor before you require one.');
    }
    await svc.store.setOrg(account.orgId, { name, require2fa: b.require2fa });
    await note(req, account, 'org.settings', { detail: { from: { name: org.name, require2fa: org.require2fa }, to: { name, require2fa: b.require2fa } } });
    // Whom the rule now covers and who has no second factor: their sign-in sessions only set
    // one up from now on (see sessionAccount), and their open viewer sessions end.
    if (b.require2fa) {
      for (const m of await svc.store.members(account.orgId)) {
        if (!m.totpSecret && needsSecondFactor({ require2fa: b.require2fa }, m.role)) await endViewersOf(account.orgId, m.email, account.email);
      }
    }
    json(res, 200, {});
  });

  // The invitation's page asks who it is for; accepting makes the account and signs it in.
  r.add('POST', '/api/invite', async (req, res) => {
    svc.checkOrigin(req);
    const b = await readJSON(req, validators.acceptInvite);
    if (!(await svc.limits.linkChecks.take('i:' + svc.clientKey(req)))) throw new HttpError(429, 'Too many tries. Wait a few minutes.');
    const i = await svc.store.invite(sha256(b.token));
    if (!i || i.expires <= Date.now()) throw new HttpError(404, 'This invitation has expired or was used. Ask for a new one.');
    if (!b.password) {
      const org = await svc.store.org(i.orgId);
      return json(res, 200, { email: i.email, role: i.role, org: org?.name || '' });
    }
    let p;
    try { p = await newPassword(i.email, b.password); } catch (e) { throw new HttpError(400, e.message[0].toUpperCase() + e.message.slice(1) + '.'); }
    const a = await svc.store.acceptInvite(sha256(b.token), { id: 'a_' + randomId(9), ...p, created: Date.now() }, Date.now());
    if (!a) throw new HttpError(404, 'This invitation has expired or was used. Ask for a new one.');
    const account = await svc.store.accountById(a.id);
    await svc.audit.record(account.orgId, 'member.join', { actor: account.email, address: svc.audit.address(req),
      detail: { role: account.role, access: account.access, invitedBy: i.createdBy } });
    await startSession(svc, req, res, account);
  });

  // ---- live sessions ------------------------------------------------------------------------

  api('GET', '/api/account/sessions', null, 'devices.list', async (account, b, req, res) => {
    const ids = new Set((await svc.store.devicesOf(account.orgId)).filter((d) => reaches(account, d)).map((d) => d.id));
    let list = (await svc.live.list(account.orgId)).filter((s) => ids.has(s.deviceId))
      .map(({ sid, deviceId, deviceName, email, since, rights, answer }) => ({ sid, deviceId, deviceName, email, since, rights, answer }))
      .sort((x, y) => (x.since < y.since ? -1 : x.since > y.since ? 1 : 0));
    // Members see their own sessions; owners and admins everybody's.
    if (!can(account.role, 'sessions.end')) list = list.filter((s) => s.email === account.email);
    json(res, 200, { sessions: list });
  });
  // A device's recent sessions, newest first: everybody's for owners and admins, a member's or
  // viewer's own otherwise, on a device they reach (others look unknown).
  api('GET', '/api/account/devices/sessions', null, 'devices.list', async (account, b, req, res, url) => {
    const id = url.searchParams.get('id') || '';
    const d = id.length <= 100 && await joinableDevice(svc.store, account, id);
    if (!d) throw new HttpError(404, 'no such device');
    const all = can(account.role, 'sessions.end');
    const mine = (email) => all || email === account.email;
    const limit = Math.min(100, Math.max(1, Number.parseInt(url.searchParams.get('limit') || '20', 10) || 20));
    const ended = await svc.store.audit(account.orgId, { kind: 'session.end', device: d.id, actor: all ? '' : account.email,
      before: '99999999999999-~', limit });
    const live = (await svc.live.list(account.orgId)).filter((s) => s.deviceId === d.id && mine(s.email));
    json(res, 200, {
      device: { id: d.id, name: d.name },
      live: live.map(({ sid, email, since, rights, answer }) => ({ sid, email, since, rights, answer })),
      sessions: ended.map((r) => ({
        email: r.actor, address: r.address, start: r.detail.start, end: r.detail.end, seconds: r.detail.seconds,
        asked: r.detail.asked, granted: r.detail.granted, answer: r.detail.answer, endedBy: r.detail.endedBy, reason: r.detail.reason,
      })),
    });
  });
  api('POST', '/api/account/sessions/end', 'sid', 'sessions.end', async (account, b, req, res) => {
    // On whichever instance holds the viewer; the agent hears "viewer-leave" and ends the
    // session as it always does.
    if (await svc.live.end(account.orgId, b.sid, account.email)) return json(res, 200, {});
    throw new HttpError(404, 'That session has ended already.');
  });

  // Pushed to the dashboard: "devices" when a device of the organisation comes or goes,
  // "sessions" when a session starts or ends (the page then asks the API, which applies the
  // person's access). A comment every 25 s keeps proxies from closing the stream.
  api('GET', '/api/account/events', null, 'devices.list', async (account, b, req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', 'X-Accel-Buffering': 'no' });
    res.write('retry: 5000\n\n');
    const on = (name) => (orgId) => { if (orgId === account.orgId && res.writableLength < 65536) res.write(`event: ${name}\ndata: {}\n\n`); };
    const devices = on('devices'), sessions = on('sessions');
    svc.events.on('device', devices);
    svc.events.on('session', sessions);
    const beat = setInterval(() => res.write(': still here\n\n'), 25000);
    beat.unref?.();
    req.socket.setTimeout(0);
    res.on('close', () => {
      clearInterval(beat);
      svc.events.off('device', devices);
      svc.events.off('session', sessions);
    });
  });

  // ---- the audit trail (read only) ----------------------------------------------------------

  api('GET', '/api/account/audit', null, 'audit.read', async (account, b, req, res, url) => {
    const q = url.searchParams;
    const time = (name) => {
      const v = q.get(name);
      if (v === null || v === '') return null;
      const ms = Date.parse(v);
      if (!Number.isFinite(ms)) throw new HttpError(400, `${name}: an ISO date or time, e.g. 2026-01-31 or 2026-01-31T12:00:00Z`);
      return ms;
    };
    const text = (name, re) => {
      const v = q.get(name) || '';
      if (v && (v.length > 320 || !re.test(v))) throw new HttpError(400, `${name}: not a valid value`);
      return v;
    };
    // A kind, a group of kinds ("session"), or a few of them separated by commas.
    const kinds = (q.get('kind') || '').split(',').map((k) => k.trim()).filter(Boolean);
    if (kinds.length > 10 || !kinds.every(validKind)) throw new HttpError(400, 'kind: not a kind of record');
    const kind = kinds.length > 1 ? kinds : kinds[0] || '';
    const cursor = /^[0-9]{14}-[A-Za-z0-9_-]{8}$/;
    const filter = {
      since: time('since'), until: time('until'), kind, device: text('device', /^[A-Za-z0-9_-]+$/), actor: (q.get('person') || '').trim().toLowerCase().slice(0, 320),
      after: text('after', cursor), before: text('before', cursor),
    };
    if (filter.after && filter.before) throw new HttpError(400, 'after or before, not both');
    // Newest first: from the end, or before the cursor given.
    if (q.get('order') === 'newest' && !filter.before && !filter.after) filter.before = '99999999999999-~';
    if (q.get('format') === 'csv') {
      // Everything that matches, oldest first, at most 100000 records.
      const all = [];
      let after = filter.after;
      for (;;) {
        const page = await svc.store.audit(account.orgId, { ...filter, before: '', after, limit: 1000 });
        all.push(...page);
        if (page.length < 1000 || all.length >= 100000) break;
        after = page[page.length - 1].id;
      }
      res.writeHead(200, { 'Content-Type': 'text/csv; charset=utf-8', 'Cache-Control': 'no-store',
        'Content-Disposition': 'attachment; filename="kestrelvane-activity.csv"' });
      return res.end(toCsv(all));
    }
    const limit = Math.min(500, Math.max(1, Number.parseInt(q.get('limit') || '100', 10) || 100));
    const records = await svc.store.audit(account.orgId, { ...filter, limit: limit + 1 });
    const more = records.length > limit;
    const page = records.slice(0, limit);
    json(res, 200, {
      records: page.map((x) => ({ ...x, at: iso(x.at) })),
      // The next page: with after= (oldest first) or before= (newest first) as asked.
      next: more ? page[page.length - 1].id : null,
    });
  });
}
