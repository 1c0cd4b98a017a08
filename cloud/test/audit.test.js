// The audit trail: a record for each kind of event (sessions with every answer at the
// computer, sign-ins, devices, team keys, members, settings), the filters, paging and CSV of
// the API, live sessions and their end by an admin, retention, and records that neither the
// API nor someone with the database can change or remove before their time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startService, linkDevice, connectDevice, joinViewer, invited, until, keyPair } from './helpers.js';
import { totp, hotp, stepOf, fromBase32 } from '../lib/totp.js';

const records = async (t, user, query = '') => (await t.api(user, 'GET', '/api/account/audit' + query)).body.records;

test('a record for every kind of event, sessions with each answer at the computer and who ended them', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const d = await linkDevice(t, owner, 'Lab PC');
    await t.api(owner, 'POST', '/api/account/devices/rename', { id: d.id, name: 'Lab computer' });
    await t.api(owner, 'POST', '/api/account/devices/tags', { id: d.id, tags: ['lab'] });
    const key = await t.api(owner, 'POST', '/api/account/teamkeys/create', { name: 'Office' });
    // A computer installed with the team key links at once: written with the key's name, never
    // the key itself, and the address.
    const code = await t.req('POST', '/api/devices/code', { platform: 'linux', os: 'Ubuntu 24.04 LTS', publicKey: keyPair().publicKey, name: 'Desk 7', deployKey: key.body.key });
    const teamDevice = (await t.req('POST', '/api/devices/token', { deviceCode: code.body.deviceCode })).body.deviceId;
    await t.api(owner, 'POST', '/api/account/teamkeys/revoke', { id: key.body.id });
    const member = await invited(t, owner, 'member@example.org', 'member', ['lab']);
    await t.req('POST', '/api/signin', { email: member.email, password: 'wrong password' }, { Origin: t.base });
    const agent = await connectDevice(t, d);

    // Four sessions: not asked and left by the viewer; declined; not answered; accepted and
    // ended by an admin from the dashboard.
    const session = async (perms) => {
      const v = await joinViewer(t, member, { device: d.id, perms });
      const joined = await v.kind('joined');
      await agent.kind('viewer-join');
      return { v, sid: joined.sid };
    };
    const s1 = await session({ control: true, system: true });
    s1.v.close();
    await agent.kind('viewer-leave');
    const s2 = await session({ control: true, approval: true });
    agent.sendJSON({ t: 'end', sid: s2.sid, reason: 'declined' });
    await s2.v.kind('end');
    const s3 = await session({ control: true, approval: true });
    agent.sendJSON({ t: 'end', sid: s3.sid, reason: 'no-answer' });
    await s3.v.kind('end');
    const s4 = await session({ control: true, clipboard: true, approval: true });
    agent.sendJSON({ t: 'approved', sid: s4.sid });
    await s4.v.kind('approved');
    const live = (await t.api(owner, 'GET', '/api/account/sessions')).body.sessions;
    assert.deepEqual(live.map((s) => [s.sid, s.deviceId, s.email, s.answer, s.rights]),
      [[s4.sid, d.id, member.email, 'accepted', ['control', 'clipboard', 'approval']]]);
    // A member sees their own sessions only, and can't end one.
    assert.equal((await t.api(member, 'GET', '/api/account/sessions')).body.sessions.length, 1);
    assert.equal((await t.api(member, 'POST', '/api/account/sessions/end', { sid: s4.sid })).status, 403);
    assert.equal((await t.api(owner, 'POST', '/api/account/sessions/end', { sid: s4.sid })).status, 200);
    assert.deepEqual(await s4.v.kind('end'), { t: 'end', reason: 'ended' });
    assert.equal((await agent.kind('viewer-leave')).sid, s4.sid, 'the agent ends it as it always does');
    assert.equal((await t.api(owner, 'POST', '/api/account/sessions/end', { sid: s4.sid })).status, 404);

    // Settings, a member's change, a second factor, a password, a removal.
    await t.api(owner, 'POST', '/api/org/settings', { name: 'Acme' });
    const mid = (await t.api(owner, 'GET', '/api/org/members')).body.members.find((m) => m.email === member.email).id;
    await t.api(owner, 'POST', '/api/org/members/set', { id: mid, role: 'viewer', access: ['lab'] });
    const s = await t.api(owner, 'POST', '/api/account/2fa/begin', {});
    await t.api(owner, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: totp(fromBase32(s.body.secret), Date.now()) });
    await t.api(owner, 'POST', '/api/account/password', { current: owner.password, password: 'a new password' });
    await t.api(owner, 'POST', '/api/account/devices/remove', { id: d.id });

    await until(async () => (await records(t, owner, '?kind=session.end')).length === 4, 5000, 'four ends');
    const all = await records(t, owner, '?limit=500');
    const kinds = new Set(all.map((r) => r.kind));
    for (const k of ['signin.ok', 'signin.fail', 'device.link', 'device.rename', 'device.tags', 'device.remove', 'teamkey.create', 'teamkey.revoke',
      'member.invite', 'member.join', 'member.change', 'org.settings', '2fa.on', 'password.change', 'session.start', 'session.end']) {
      assert.ok(kinds.has(k), 'a record of ' + k);
    }
    const ends = await records(t, owner, '?kind=session.end');
    assert.deepEqual(ends.map((r) => [r.actor, r.deviceId, r.detail.answer, r.detail.endedBy, r.detail.reason]), [
      [member.email, d.id, 'not asked', 'viewer', 'left'],
      [member.email, d.id, 'declined', 'computer', 'declined'],
      [member.email, d.id, 'no answer', 'computer', 'no-answer'],
      [member.email, d.id, 'accepted', owner.email, 'ended'],
    ]);
    // Rights asked and granted (the member's role has no secure desktops).
    assert.deepEqual([ends[0].detail.asked, ends[0].detail.granted], [['control', 'system'], ['control']]);
    for (const e of ends) {
      assert.equal(e.address, '127.0.0.1');
      assert.ok(Date.parse(e.detail.end) >= Date.parse(e.detail.start) && e.detail.seconds >= 0);
    }
    const byKey = all.filter((r) => r.kind === 'device.link' && r.deviceId === teamDevice);
    assert.deepEqual(byKey.map((r) => [r.actor, r.address, r.deviceName, r.detail.teamKey, r.detail.name, r.detail.os]),
      [['team key "Office"', '127.0.0.1', 'Desk 7', key.body.id, 'Office', 'Ubuntu 24.04 LTS']]);
    assert.ok(!JSON.stringify(all).includes(key.body.key), 'the key itself is written nowhere');
    // The failed sign-in names the person and the address.
    assert.deepEqual(all.filter((r) => r.kind === 'signin.fail').map((r) => [r.actor, r.address]), [[member.email, '127.0.0.1']]);
    agent.close();
  } finally {
    await t.close();
  }
});

test('the API: filters, pages, CSV, bad queries; nothing can change or remove a record', async () => {
  const t = await startService({ auditDays: 30 });
  try {
    const owner = await t.user('owner@example.org');
    const a = await linkDevice(t, owner, 'Alpha');
    const b = await linkDevice(t, owner, '=HYPERLINK("http://evil.example")');
    for (let i = 0; i < 7; i++) await t.api(owner, 'POST', '/api/account/devices/rename', { id: a.id, name: 'Alpha ' + i });

    // Oldest first after a cursor, page by page, up to the end.
    const seen = [];
    let next = '';
    for (let pages = 0; pages < 10; pages++) {
      const r = (await t.api(owner, 'GET', `/api/account/audit?kind=device&limit=3${next ? '&after=' + next : ''}`)).body;
      seen.push(...r.records);
      if (!r.next) break;
      next = r.next;
    }
    assert.deepEqual(seen.map((r) => r.kind), ['device.link', 'device.link', ...Array(7).fill('device.rename')]);
    assert.equal(new Set(seen.map((r) => r.id)).size, 9);
    // Newest first.
    const newest = await records(t, owner, '?order=newest&limit=1');
    assert.equal(newest[0].detail.from, 'Alpha 5');
    // Filters: device, person, kind, dates.
    assert.equal((await records(t, owner, `?device=${b.id}`)).length, 1);
    assert.equal((await records(t, owner, '?person=OWNER@example.org&kind=signin')).length, 1);
    assert.equal((await records(t, owner, '?person=nobody@example.org')).length, 0);
    const since = encodeURIComponent(new Date(Date.now() + 60000).toISOString());
    assert.equal((await records(t, owner, `?since=${since}`)).length, 0);
    assert.equal((await records(t, owner, '?until=2000-01-01')).length, 0);
    for (const q of ['?since=yesterday', '?kind=drop table', '?kind=session.nonsense', '?after=x', '?device=a%20b', '?after=00000000000001-AAAAAAAA&before=00000000000002-AAAAAAAA']) {
      assert.equal((await t.api(owner, 'GET', '/api/account/audit' + q)).status, 400, q);
    }

    // CSV: a header, one line a record, formulas defused.
    const csv = await t.req('GET', '/api/account/audit?format=csv&kind=device', undefined, owner.headers);
    assert.equal(csv.status, 200);
    assert.match(csv.headers.get('content-type'), /^text\/csv/);
    const lines = csv.body.trim().split('\r\n');
    assert.equal(lines[0], 'time,kind,person,address,device,device id,answer,rights asked,rights granted,start,end,seconds,ended by,details');
    assert.equal(lines.length, 10);
    assert.ok(lines.some((l) => l.includes(`"'=HYPERLINK(""http://evil.example"")"`)), 'a formula is written as text');

    // Other organisations see none of it.
    const other = await t.user('other@example.org');
    assert.deepEqual((await records(t, other, '?kind=device')), []);

    // No route changes or removes a record.
    const id = seen[0].id;
    for (const [method, p] of [['PUT', '/api/account/audit'], ['DELETE', '/api/account/audit'], ['POST', '/api/account/audit'],
      ['POST', '/api/account/audit/remove'], ['DELETE', `/api/account/audit/${id}`], ['PATCH', '/api/account/audit']]) {
      assert.equal((await t.req(method, p, { id }, owner.headers)).status, 404, `${method} ${p}`);
    }
    // The database itself refuses a change, and a removal before the record's time.
    const raw = await rawDb(t);
    try {
      await assert.rejects(raw.run(`UPDATE audit SET actor = 'someone else' WHERE id = '${id}'`), /cannot be changed/);
      await assert.rejects(raw.run(`DELETE FROM audit WHERE id = '${id}'`), /cannot be (changed or )?removed/);
      await assert.rejects(raw.run(`DELETE FROM audit`), /cannot be (changed or )?removed/);
      if (t.svc.store.kind === 'postgres') await assert.rejects(raw.run(`TRUNCATE audit`), /cannot be changed or removed/);
    } finally {
      await raw.close();
    }
    assert.deepEqual((await records(t, owner, '?kind=device&limit=1'))[0], seen[0]);

    // Kept for 30 days: the housekeeping leaves them.
    const kept = (await records(t, owner, '?limit=500')).length;
    await t.svc.store.purge(Date.now());
    assert.equal((await records(t, owner, '?limit=500')).length, kept);
  } finally {
    await t.close();
  }
});

test('retention: records go once their time has passed', async () => {
  // Two seconds' retention (the option takes days; fractions are for tests).
  const t = await startService({ auditDays: 2 / 86400 });
  try {
    const owner = await t.user('owner@example.org');
    await linkDevice(t, owner, 'PC');
    assert.equal((await records(t, owner)).length, 2);
    await new Promise((r) => setTimeout(r, 3100));
    await t.svc.store.purge(Date.now());
    assert.equal((await records(t, owner)).length, 0);
  } finally {
    await t.close();
  }
});

// The database as someone with its password would reach it, behind the service's back.
async function rawDb(t) {
  if (t.svc.store.kind === 'postgres') {
    const { default: pg } = await import('pg');
    const c = new pg.Client({ connectionString: t.db });
    await c.connect();
    return { run: (sql) => c.query(sql), close: () => c.end() };
  }
  const { default: Database } = await import('better-sqlite3');
  const d = new Database(path.join(t.data, 'kestrelvane.db'), { timeout: 5000 });
  return { run: async (sql) => d.prepare(sql).run(), close: async () => d.close() };
}

test('members removed, invitations revoked, second factors off and sign-ins with a code are written', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org', 'the owner password');
    const member = await invited(t, owner, 'member@example.org', 'member');
    const inv = await t.api(owner, 'POST', '/api/org/invite', { email: 'later@example.org', role: 'viewer', access: ['lab'] });
    const open = (await t.api(owner, 'GET', '/api/org/members')).body;
    await t.api(owner, 'POST', '/api/org/invites/revoke', { id: open.invites[0].id });
    await t.api(owner, 'POST', '/api/org/members/remove', { id: open.members.find((m) => m.email === member.email).id });
    assert.equal((await t.api(member, 'GET', '/api/account')).status, 401, 'the removed member is signed out');
    assert.ok(inv.body.link);

    // A code from the app at sign-in, then the second factor turned off.
    const s = await t.api(owner, 'POST', '/api/account/2fa/begin', {});
    const key = fromBase32(s.body.secret);
    const step = stepOf(Date.now());
    await t.api(owner, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: hotp(key, step) });
    const r = await t.req('POST', '/api/signin', { email: owner.email, password: owner.password }, { Origin: t.base });
    const half = { headers: { Cookie: r.headers.get('set-cookie').split(';')[0], Origin: t.base } };
    assert.equal((await t.api(half, 'POST', '/api/signin/second', { code: hotp(key, step + 1) })).status, 200);
    assert.equal((await t.api(half, 'POST', '/api/account/2fa/off', { password: owner.password })).status, 200);

    const got = (await records(t, half, '?kind=member.remove,invite.revoke,2fa.off,signin.second'))
      .map((x) => [x.kind, x.actor, x.address, x.detail.email || '', x.detail.role || '']);
    assert.deepEqual(got, [
      ['invite.revoke', owner.email, '127.0.0.1', 'later@example.org', 'viewer'],
      ['member.remove', owner.email, '127.0.0.1', member.email, 'member'],
      ['signin.second', owner.email, '127.0.0.1', '', ''],
      ['2fa.off', owner.email, '127.0.0.1', '', ''],
    ]);
    // The Activity page's "Invitations" and "Sign-outs" are lists and groups of kinds.
    assert.deepEqual((await records(t, half, '?kind=member.invite,invite.revoke,member.join')).map((x) => x.kind),
      ['member.invite', 'member.join', 'member.invite', 'invite.revoke']);
    for (const q of ['?kind=member.invite,nonsense', '?kind=' + Array(11).fill('session').join(',')]) {
      assert.equal((await t.api(half, 'GET', '/api/account/audit' + q)).status, 400, q);
    }
  } finally {
    await t.close();
  }
});

test('a device\'s recent sessions: everybody\'s for admins, one\'s own for members, nothing of devices out of reach', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const lab = await linkDevice(t, owner, 'Lab PC');
    const office = await linkDevice(t, owner, 'Office PC');
    await t.api(owner, 'POST', '/api/account/devices/tags', { id: lab.id, tags: ['lab'] });
    const ann = await invited(t, owner, 'ann@example.org', 'member', ['lab']);
    const ben = await invited(t, owner, 'ben@example.org', 'viewer', ['lab']);
    const admin = await invited(t, owner, 'admin@example.org', 'admin');
    const agent = await connectDevice(t, lab);
    const session = async (user, perms, answer) => {
      const v = await joinViewer(t, user, { device: lab.id, perms });
      const { sid } = await v.kind('joined');
      await agent.kind('viewer-join');
      if (answer) {
        agent.sendJSON({ t: 'end', sid, reason: answer });
        await v.kind('end');
      } else {
        v.close();
        await agent.kind('viewer-leave');
      }
    };
    await session(ann, { control: true, clipboard: true });
    await session(ben, { control: true, approval: true }, 'declined');
    const live = await joinViewer(t, ann, { device: lab.id, perms: { control: true } });
    await live.kind('joined');
    await until(async () => (await records(t, owner, '?kind=session.end')).length === 2, 5000, 'two ends');

    const history = (user, id = lab.id) => t.api(user, 'GET', '/api/account/devices/sessions?id=' + encodeURIComponent(id));
    const seen = async (user) => {
      const b = (await history(user)).body;
      return { ended: b.sessions.map((x) => [x.email, x.answer, x.granted.join(' '), x.endedBy]), live: b.live.map((x) => x.email) };
    };
    const both = { ended: [['ben@example.org', 'declined', 'approval', 'computer'], ['ann@example.org', 'not asked', 'control clipboard', 'viewer']],
      live: ['ann@example.org'] };
    const cases = [
      ['owner', owner, both],
      ['admin', admin, both],
      ['member', ann, { ended: [both.ended[1]], live: ['ann@example.org'] }],
      ['viewer', ben, { ended: [both.ended[0]], live: [] }],
    ];
    for (const [who, user, want] of cases) assert.deepEqual(await seen(user), want, who);
    const one = (await history(ann)).body.sessions[0];
    assert.equal(one.address, '127.0.0.1');
    assert.ok(one.seconds >= 0 && Date.parse(one.end) >= Date.parse(one.start));
    // A device out of reach, unknown or another organisation's looks the same; bad ids too.
    const other = await t.user('other@example.org');
    for (const [user, id] of [[ann, office.id], [ben, office.id], [other, lab.id], [owner, 'd_nope'], [owner, ''], [owner, 'x'.repeat(500)]]) {
      assert.equal((await history(user, id)).status, 404, id.slice(0, 20));
    }
    live.close();
    agent.close();
  } finally {
    await t.close();
  }
});

test('sign-ins with a second factor are written, failures too', async () => {
  const t = await startService();
  try {
    const u = await t.user('dave@example.org', 'a long password');
    const s = await t.api(u, 'POST', '/api/account/2fa/begin', {});
    const key = fromBase32(s.body.secret);
    const codes = (await t.api(u, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: totp(key, Date.now()) })).body.recoveryCodes;
    const half = async () => {
      const r = await t.req('POST', '/api/signin', { email: u.email, password: u.password }, { Origin: t.base });
      const cookie = r.headers.get('set-cookie').split(';')[0];
      return { headers: { Cookie: cookie, Origin: t.base } };
    };
    const h = await half();
    await t.api(h, 'POST', '/api/signin/second', { code: '000000' === totp(key, Date.now()) ? '111111' : '000000' });
    await t.api(h, 'POST', '/api/signin/second', { recovery: codes[0] });
    await t.api(u, 'POST', '/api/account/signout-all', {});
    const h2 = await half();
    await t.api(h2, 'POST', '/api/signin/second', { recovery: codes[1] });
    const kinds = (await records(t, h2, '?kind=signin')).map((r) => r.kind);
    assert.deepEqual(kinds, ['signin.ok', 'signin.second-fail', 'signin.recovery', 'signin.recovery']);
    assert.deepEqual((await records(t, h2, '?kind=signout')).map((r) => r.detail.sessions), [2]);
    // Nothing the person typed (codes, passwords) is written.
    const text = JSON.stringify(await records(t, h2, '?limit=500'));
    assert.ok(!text.includes(codes[0]) && !text.includes(u.password));
  } finally {
    await t.close();
  }
});
