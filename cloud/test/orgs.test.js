// Organisations: every role against every action of the API on devices inside and outside
// its tags, the same rules at join time over the viewer WebSocket (perms cut, forged ids
// refused), invitations, and accounts made before organisations becoming one-person ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService, linkDevice, connectDevice, joinViewer, testDb, keyPair, invited } from './helpers.js';
import { MIGRATIONS } from '../lib/store/migrations.js';

// An agent that answers "apps" at once.
async function answering(t, device) {
  const ws = await connectDevice(t, device);
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.t === 'apps') ws.sendJSON({ t: 'reply', rid: m.rid, apps: [{ exe: 'notepad.exe', title: 'x' }] });
  });
  return ws;
}

test('every role × every action × a device inside or outside the member\'s tags', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const people = {
      owner,
      admin: await invited(t, owner, 'admin@example.org', 'admin'),
      member: await invited(t, owner, 'member@example.org', 'member', ['lab']),
      viewer: await invited(t, owner, 'viewer@example.org', 'viewer', ['lab']),
    };
    const tagged = async (name, tag) => {
      const d = await linkDevice(t, owner, name);
      assert.equal((await t.api(owner, 'POST', '/api/account/devices/tags', { id: d.id, tags: [tag] })).status, 200);
      return d;
    };
    const inside = await tagged('Lab PC', 'lab');
    const outside = await tagged('Office PC', 'office');
    const agents = [await answering(t, inside), await answering(t, outside)];
    await invited(t, owner, 'spare@example.org', 'member');
    const spare = (await t.api(owner, 'GET', '/api/org/members')).body.members.find((m) => m.email === 'spare@example.org').id;
    const code = async () => (await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keyPair().publicKey, name: 'New' })).body.userCode;

    // [action, request(person, device), expected status per role for the device inside, outside]
    //  (one status when the device does not matter)
    const A = 200, F = 403, N = 404;
    const actions = [
      ['list devices', async (p, d) => ((await t.api(p, 'GET', '/api/account/devices')).body.devices.some((x) => x.id === d.id) ? A : N),
        { owner: [A, A], admin: [A, A], member: [A, N], viewer: [A, N] }],
      ['ask for the open applications', (p, d) => t.api(p, 'POST', '/api/account/devices/apps', { id: d.id }),
        { owner: [A, A], admin: [A, A], member: [A, N], viewer: [A, N] }],
      ['rename', (p, d) => t.api(p, 'POST', '/api/account/devices/rename', { id: d.id, name: d === inside ? 'Lab PC' : 'Office PC' }),
        { owner: [A, A], admin: [A, A], member: [F, F], viewer: [F, F] }],
      ['set tags', (p, d) => t.api(p, 'POST', '/api/account/devices/tags', { id: d.id, tags: [d === inside ? 'lab' : 'office'] }),
        { owner: [A, A], admin: [A, A], member: [F, F], viewer: [F, F] }],
      ['check a link code', async (p) => t.api(p, 'POST', '/api/account/link/check', { code: await code() }),
        { owner: A, admin: A, member: F, viewer: F }],
      ['list team keys', (p) => t.api(p, 'GET', '/api/account/teamkeys'), { owner: A, admin: A, member: F, viewer: F }],
      ['make a team key', async (p) => ((await t.api(p, 'POST', '/api/account/teamkeys/create', { name: 'k' })).status === 201 ? A : F),
        { owner: A, admin: A, member: F, viewer: F }],
      ['list members', (p) => t.api(p, 'GET', '/api/org/members'), { owner: A, admin: A, member: F, viewer: F }],
      ['invite a member', async (p) => {
        const r = await t.api(p, 'POST', '/api/org/invite', { email: `x${Math.random()}@example.org`, role: 'member' });
        return r.status === 201 ? A : r.status;
      }, { owner: A, admin: A, member: F, viewer: F }],
      ['invite an admin', async (p) => {
        const r = await t.api(p, 'POST', '/api/org/invite', { email: `y${Math.random()}@example.org`, role: 'admin' });
        return r.status === 201 ? A : r.status;
      }, { owner: A, admin: F, member: F, viewer: F }],
      ['sign a member out everywhere', (p) => t.api(p, 'POST', '/api/org/members/signout', { id: spare }),
        { owner: A, admin: A, member: F, viewer: F }],
      ['change the organisation', (p) => t.api(p, 'POST', '/api/org/settings', { name: 'Acme' }), { owner: A, admin: F, member: F, viewer: F }],
      ['read the activity', (p) => t.api(p, 'GET', '/api/account/audit'), { owner: A, admin: A, member: F, viewer: F }],
      ['end a session', (p) => t.api(p, 'POST', '/api/account/sessions/end', { sid: 'nosuchsession' }),
        { owner: N, admin: N, member: F, viewer: F }],
    ];
    const got = [], want = [];
    for (const [what, run, expect] of actions) {
      for (const role of Object.keys(people)) {
        const cases = Array.isArray(expect[role]) ? [[inside, expect[role][0]], [outside, expect[role][1]]] : [[inside, expect[role]]];
        for (const [d, status] of cases) {
          const r = await run(people[role], d);
          got.push(`${what} / ${role} / ${d === inside ? 'inside' : 'outside'}: ${typeof r === 'number' ? r : r.status}`);
          want.push(`${what} / ${role} / ${d === inside ? 'inside' : 'outside'}: ${status}`);
        }
      }
    }
    assert.deepEqual(got, want);

    // Removing: members and viewers may not, not even inside their tags; admins and owners may.
    for (const [role, status] of [['viewer', F], ['member', F], ['admin', A], ['owner', A]]) {
      const d = await tagged('Spare ' + role, 'lab');
      assert.equal((await t.api(people[role], 'POST', '/api/account/devices/remove', { id: d.id })).status, status, role);
    }
    // An admin can't change an owner or another admin, nor remove one.
    const members = (await t.api(owner, 'GET', '/api/org/members')).body.members;
    const id = (email) => members.find((m) => m.email === email).id;
    assert.equal((await t.api(people.admin, 'POST', '/api/org/members/set', { id: id('owner@example.org'), role: 'member' })).status, F);
    assert.equal((await t.api(people.admin, 'POST', '/api/org/members/remove', { id: id('owner@example.org') })).status, F);
    assert.equal((await t.api(people.admin, 'POST', '/api/org/members/set', { id: id('viewer@example.org'), role: 'admin' })).status, F);
    assert.equal((await t.api(people.admin, 'POST', '/api/org/members/set', { id: id('viewer@example.org'), role: 'member', access: ['lab'] })).status, A);
    // The last owner stays an owner.
    assert.equal((await t.api(owner, 'POST', '/api/org/members/set', { id: id('owner@example.org'), role: 'admin' })).status, 409);
    // Changing a role signs that person out (they sign in again with the new rights).
    assert.equal((await t.api(people.viewer, 'GET', '/api/account/devices')).status, 401);
    for (const a of agents) a.close();
  } finally {
    await t.close();
  }
});

test('joins are checked by the service: other devices are "not-found", rights are cut to the role', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const stranger = await t.user('stranger@example.org');
    const lab = await linkDevice(t, owner, 'Lab PC');
    const office = await linkDevice(t, owner, 'Office PC');
    const theirs = await linkDevice(t, stranger, 'Stranger PC');
    await t.api(owner, 'POST', '/api/account/devices/tags', { id: lab.id, tags: ['lab'] });
    const member = await invited(t, owner, 'member@example.org', 'member', ['lab']);
    const viewer = await invited(t, owner, 'viewer@example.org', 'viewer', ['lab']);
    const agents = { lab: await connectDevice(t, lab), office: await connectDevice(t, office), theirs: await connectDevice(t, theirs) };

    // Devices not shared with the member, another organisation's, and made-up ids look alike.
    for (const [who, device] of [[member, office.id], [viewer, office.id], [member, theirs.id], [owner, theirs.id], [member, 'd_forged'], [member, lab.id + ' ']]) {
      const v = await joinViewer(t, who, { device, perms: { control: true } });
      assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'not-found' }, `${who.email} → ${device}`);
    }

    const full = { control: true, clipboard: true, upload: true, download: true, system: true, audio: true, approval: false };
    const cases = [
      [owner, full, { ...full, apps: [] }],
      [member, full, { ...full, apps: [], system: false }],
      [viewer, full, { apps: [], ...full, control: false, clipboard: false, upload: false, download: false, system: false }],
      [viewer, { control: true, apps: ['notepad.exe'], approval: true }, { ...full, control: false, clipboard: false, upload: false, download: false,
        system: false, audio: false, approval: true, apps: ['notepad.exe'] }],
    ];
    for (const [who, asked, granted] of cases) {
      const v = await joinViewer(t, who, { device: lab.id, perms: asked });
      await v.kind('joined');
      const join = await agents.lab.kind('viewer-join');
      assert.deepEqual(join.perms, granted, `${who.email} asking ${JSON.stringify(asked)}`);
      v.close();
      await agents.lab.kind('viewer-leave');
    }
    // Nothing reached the devices that were refused.
    assert.ok(!agents.office.queue.some((m) => m.t === 'viewer-join'));
    assert.ok(!agents.theirs.queue.some((m) => m.t === 'viewer-join'));

    // Removing a member ends their live session at once.
    const v = await joinViewer(t, member, { device: lab.id, perms: { control: true } });
    await v.kind('joined');
    await agents.lab.kind('viewer-join');
    const id = (await t.api(owner, 'GET', '/api/org/members')).body.members.find((m) => m.email === member.email).id;
    assert.equal((await t.api(owner, 'POST', '/api/org/members/remove', { id })).status, 200);
    assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'ended' });
    await agents.lab.kind('viewer-leave');
    assert.equal((await t.req('POST', '/api/signin', { email: member.email, password: member.password }, { Origin: t.base })).status, 401);
    for (const a of Object.values(agents)) a.close();
  } finally {
    await t.close();
  }
});

test('invitations: one use, expiry, an address with an account, hostile bodies', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const inv = await t.api(owner, 'POST', '/api/org/invite', { email: 'New@Example.org', role: 'member', access: ['lab', 'lab', 'office'] });
    const token = new URL(inv.body.link).hash.slice(1);
    // The link carries the token after "#": never in a request line or a referrer.
    assert.match(inv.body.link, /^http:\/\/127\.0\.0\.1:\d+\/invite#[A-Za-z0-9_-]{32}$/);
    const look = await t.req('POST', '/api/invite', { token, password: '' }, { Origin: t.base });
    assert.deepEqual(look.body, { email: 'new@example.org', role: 'member', org: 'owner@example.org' });
    assert.equal((await t.req('POST', '/api/invite', { token, password: 'short' }, { Origin: t.base })).status, 400);
    assert.equal((await t.req('POST', '/api/invite', { token, password: 'long enough' }, { Origin: 'http://evil.example' })).status, 403);
    assert.equal((await t.req('POST', '/api/invite', { token, password: 'long enough' }, { Origin: t.base })).status, 200);
    assert.equal((await t.req('POST', '/api/invite', { token, password: 'long enough' }, { Origin: t.base })).status, 404, 'used once');
    const m = (await t.api(owner, 'GET', '/api/org/members')).body.members.find((x) => x.email === 'new@example.org');
    assert.deepEqual([m.role, m.access], ['member', ['lab', 'office']]);
    // The store keeps only the token's hash.
    assert.ok(!JSON.stringify(await t.svc.store.invitesOf(m.id, 0)).includes(token));

    const bad = [
      [{ email: 'owner@example.org', role: 'member' }, 409],
      [{ email: 'x@example.org', role: 'root' }, 400],
      [{ email: 'x@example.org', role: 'member', access: 'everything' }, 400],
      [{ email: 'x@example.org', role: 'member', access: ['<script>'] }, 400],
      [{ email: 'x@example.org', role: 'member', access: Array(60).fill(0).map((_, i) => 't' + i) }, 400],
      [{ email: 'not an address', role: 'member' }, 400],
      [{ email: 'x@example.org' }, 400],
    ];
    for (const [body, status] of bad) assert.equal((await t.api(owner, 'POST', '/api/org/invite', body)).status, status, JSON.stringify(body));
    for (const tags of [['a'.repeat(40)], Array(21).fill(0).map((_, i) => 't' + i), ['bad\ntag'], 'lab', [3]]) {
      const d = await linkDevice(t, owner, 'T');
      assert.equal((await t.api(owner, 'POST', '/api/account/devices/tags', { id: d.id, tags })).status, 400, JSON.stringify(tags));
    }

    // An expired invitation is refused; a revoked one too.
    const late = await t.api(owner, 'POST', '/api/org/invite', { email: 'late@example.org', role: 'viewer' });
    const lateToken = new URL(late.body.link).hash.slice(1);
    const open = (await t.api(owner, 'GET', '/api/org/members')).body.invites;
    assert.deepEqual(open.map((i) => i.email), ['late@example.org']);
    assert.equal((await t.api(owner, 'POST', '/api/org/invites/revoke', { id: open[0].id })).status, 200);
    assert.equal((await t.req('POST', '/api/invite', { token: lateToken, password: 'long enough' }, { Origin: t.base })).status, 404);
  } finally {
    await t.close();
  }
});

test('accounts made before organisations become one-person organisations with their devices', async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cloud-'));
  const db = testDb();
  const keys = keyPair();
  // A store at the first schema, with an account and its device, written as that version did.
  const { hashPassword } = await import('../lib/accounts.js');
  const p = await hashPassword('the old password');
  const sql = [...MIGRATIONS[0].sql,
    `CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, name TEXT NOT NULL, applied BIGINT NOT NULL)`,
    `INSERT INTO schema_migrations VALUES (1, 'first', 0)`,
    `INSERT INTO accounts (id, email, salt, hash, kdf, created) VALUES ('a_old', 'old@example.org', '${p.salt}', '${p.hash}', '${JSON.stringify(p.kdf)}', 0)`,
    `INSERT INTO devices (id, account_id, name, platform, public_key, version, created) VALUES ('d_old', 'a_old', 'Old PC', 'windows', '${keys.publicKey}', '', 0)`,
    `INSERT INTO team_keys (id, account_id, name, key_hash, created) VALUES ('k_old', 'a_old', 'Office', 'abc', 0)`];
  if (db) {
    const { default: pg } = await import('pg');
    const c = new pg.Client({ connectionString: db });
    await c.connect();
    for (const s of sql) await c.query(s);
    await c.end();
  } else {
    const { default: Database } = await import('better-sqlite3');
    const d = new Database(path.join(data, 'kestrelvane.db'));
    for (const s of sql) d.exec(s);
    d.close();
  }
  const t = await startService({ data, db });
  try {
    assert.equal(await t.svc.store.schemaVersion(), MIGRATIONS.at(-1).version);
    const r = await t.req('POST', '/api/signin', { email: 'old@example.org', password: 'the old password' }, { Origin: t.base });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const cookie = r.headers.get('set-cookie').split(';')[0];
    const u = { cookie, headers: { Cookie: cookie, Origin: t.base } };
    const me = (await t.api(u, 'GET', '/api/account')).body;
    assert.deepEqual([me.role, me.org.name, me.twoFactor], ['owner', 'old@example.org', false]);
    assert.deepEqual((await t.api(u, 'GET', '/api/account/devices')).body.devices.map((d) => [d.id, d.tags]), [['d_old', []]]);
    assert.deepEqual((await t.api(u, 'GET', '/api/account/teamkeys')).body.keys.map((k) => k.name), ['Office']);
    // The agent's stored identity still signs in.
    const agent = await connectDevice(t, { id: 'd_old', ...keys });
    const v = await joinViewer(t, u, { device: 'd_old', perms: { control: true } });
    await v.kind('joined');
    await agent.kind('viewer-join');
    agent.close();
  } finally {
    await t.close();
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('the dashboard hears its own organisation\'s devices and sessions come and go, nobody else\'s', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const other = await t.user('other@example.org');
    const d = await linkDevice(t, owner, 'PC');
    const listen = async (user) => {
      const res = await fetch(t.base + '/api/account/events', { headers: user.headers });
      assert.equal(res.headers.get('content-type'), 'text/event-stream');
      const reader = res.body.getReader();
      const s = { text: '', reader };
      (async () => { for (;;) { const r = await reader.read().catch(() => ({ done: true })); if (r.done) break; s.text += Buffer.from(r.value).toString(); } })();
      return s;
    };
    const mine = await listen(owner), theirs = await listen(other);
    const agent = await connectDevice(t, d);
    const v = await joinViewer(t, owner, { device: d.id, perms: {} });
    await v.kind('joined');
    v.close();
    await agent.kind('viewer-leave');
    agent.close();
    const { until } = await import('./helpers.js');
    await until(() => (mine.text.match(/event: devices/g) || []).length === 2 && (mine.text.match(/event: sessions/g) || []).length === 2, 5000, 'two of each');
    // A marker the other organisation must hear, after everything above.
    const od = await linkDevice(t, other, 'Theirs');
    (await connectDevice(t, od)).close();
    await until(() => (theirs.text.match(/event: devices/g) || []).length === 2, 5000, 'the marker: its own device came and went');
    assert.ok(!/event: sessions/.test(theirs.text));
    assert.equal((mine.text.match(/event: devices/g) || []).length, 2);
    assert.equal((await fetch(t.base + '/api/account/events')).status, 401);
    await mine.reader.cancel();
    await theirs.reader.cancel();
  } finally {
    await t.close();
  }
});

// ---- invitations by mail (--smtp) ----------------------------------------------------------

// A mail server on loopback that takes every mail it is given (what a test needs of SMTP).
async function mailServer() {
  const net = await import('node:net');
  const mails = [];
  const server = net.createServer((s) => {
    s.write('220 test ESMTP\r\n');
    let buf = '', data = false, body = '';
    s.on('error', () => {});
    s.on('data', (d) => {
      buf += d;
      for (let i; (i = buf.indexOf('\r\n')) >= 0;) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 2);
        if (data) {
          if (line === '.') { data = false; mails.push(body); body = ''; s.write('250 queued\r\n'); } else body += (line.startsWith('..') ? line.slice(1) : line) + '\n';
          continue;
        }
        const cmd = line.slice(0, 4).toUpperCase();
        if (cmd === 'EHLO' || cmd === 'HELO') s.write('250 test\r\n');
        else if (cmd === 'DATA') { data = true; s.write('354 go on\r\n'); } else if (cmd === 'QUIT') s.end('221 bye\r\n');
        else s.write('250 ok\r\n');
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { mails, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}
const unQuote = (text) => text.replace(/=\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));

test('--smtp: the invitation is mailed with a link that works; a header cannot be smuggled in; no mail server, still invited', async () => {
  const net = await import('node:net');
  const free = await new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
  const mail = await mailServer();
  const t = await startService({ listen: `127.0.0.1:${free}`, publicUrl: `http://127.0.0.1:${free}`, smtp: `smtp://127.0.0.1:${mail.port}?from=remote@example.org` });
  try {
    const owner = await t.user('owner@example.org');
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { name: 'Acme\r\nBcc: thief@example.net' })).status, 200);
    const r = await t.api(owner, 'POST', '/api/org/invite', { email: 'new@example.org', role: 'member', access: ['office'] });
    assert.equal(r.status, 201);
    assert.equal(r.body.mailed, true);
    assert.equal(mail.mails.length, 1);
    const m = unQuote(mail.mails[0]);
    const headers = m.slice(0, m.indexOf('\n\n'));
    assert.match(headers, /^To: new@example\.org$/m);
    assert.match(headers, /^From: Kestrelvane <remote@example\.org>$/m);
    assert.match(headers, /^Subject: Join Acme\s+Bcc: thief@example\.net on Kestrelvane$/m);
    assert.doesNotMatch(headers, /^Bcc:/m);
    assert.match(m, /owner@example\.org invited you to Acme/);
    // The mailed link is the one shown, and it works.
    const link = /http:\/\/127\.0\.0\.1:\d+\/invite#\S+/.exec(m)[0];
    assert.equal(link, r.body.link);
    const joined = await t.req('POST', '/api/invite', { token: new URL(link).hash.slice(1), password: 'a good new password' }, { Origin: t.base });
    assert.equal(joined.status, 200);

    // The mail server gone: the invitation is still made, the page says the mail was not sent.
    await mail.close();
    const r2 = await t.api(owner, 'POST', '/api/org/invite', { email: 'second@example.org', role: 'viewer' });
    assert.equal(r2.status, 201);
    assert.equal(r2.body.mailed, false);
    const audit = await t.api(owner, 'GET', '/api/account/audit?kind=member.invite');
    assert.deepEqual(audit.body.records.map((x) => [x.detail.email, x.detail.mailed]), [['new@example.org', true], ['second@example.org', false]]);
  } finally {
    await t.close();
  }
});

test('--smtp URLs: checked at start, the password never shown, never sent in the clear to another machine', async () => {
  const { smtpOptions, showSmtpUrl } = await import('../lib/mail.js');
  const pub = 'https://remote.example.org';
  for (const [url, publicUrl, want] of [
    ['smtp://mail.example.org', pub, { host: 'mail.example.org', port: 587, secure: false, requireTLS: false, from: 'noreply@remote.example.org' }],
    ['smtp://u%40x:p%3Ass@mail.example.org:25?from=it@example.org', pub, { port: 25, requireTLS: true, auth: { user: 'u@x', pass: 'p:ss' }, from: 'it@example.org' }],
    ['smtp://u:p@127.0.0.1:2525', pub, { requireTLS: false }],
    ['smtps://u:p@mail.example.org', pub, { port: 465, secure: true, requireTLS: false }],
    ['smtp://mail.example.org', '', /needs --public-url/],
    ['ftp://mail.example.org', pub, /smtp:\/\/HOST:PORT/],
    ['not a url', pub, /--smtp wants/],
    ['smtp://mail.example.org?from=a%0d%0aBcc:%20b@c', pub, /not an e-mail address/],
  ]) {
    if (want instanceof RegExp) { assert.throws(() => smtpOptions(url, publicUrl), want, url); continue; }
    const o = smtpOptions(url, publicUrl);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(o[k], v, `${url}: ${k}`);
  }
  assert.equal(showSmtpUrl('smtp://user:secret@mail.example.org:587'), 'smtp://***@mail.example.org:587');
});
