// The audit trail: a record for each kind of event (sessions with every answer at the
// computer, sign-ins, devices, team keys, members, settings), the filters, paging and CSV of
// the API, live sessions and their end by an admin, retention, and records that neither the
// API nor someone with the database can change or remove before their time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startService, linkDevice, connectDevice, joinViewer, invited, until } from './helpers.js';
import { totp, fromBase32 } from '../lib/totp.js';

const records = async (t, user, query = '') => (await t.api(user, 'GET', '/api/account/audit' + query)).body.records;

test('a record for every kind of event, sessions with each answer at the computer and who ended them', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org');
    const d = await linkDevice(t, owner, 'Lab PC');
    await t.api(owner, 'POST', '/api/account/devices/rename', { id: d.id, name: 'Lab computer' });
    await t.api(owner, 'POST', '/api/account/devices/tags', { id: d.id, tags: ['lab'] });
    const key = await t.api(owner, 'POST', '/api/account/teamkeys/create', { name: 'Office' });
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
