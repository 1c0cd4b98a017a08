// Two-factor sign-in: the one-time passwords against the published test vectors, a window of
// one step either side, codes and recovery codes good once, an organisation that requires a
// second factor, the password change and signing out everywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startService, invited, linkDevice, connectDevice, joinViewer, open } from './helpers.js';
import { hotp, totp, matchStep, stepOf, base32, fromBase32, Sealer, recoveryHash } from '../lib/totp.js';

test('TOTP: the RFC 6238 test vectors (SHA-1, SHA-256, SHA-512, 8 digits) and the RFC 4226 HOTP values', () => {
  const seeds = {
    sha1: Buffer.from('12345678901234567890'),
    sha256: Buffer.from('12345678901234567890123456789012'),
    sha512: Buffer.from('1234567890123456789012345678901234567890123456789012345678901234'),
  };
  const vectors = [
    [59, '94287082', '46119246', '90693936'],
    [1111111109, '07081804', '68084774', '25091201'],
    [1111111111, '14050471', '67062674', '99943326'],
    [1234567890, '89005924', '91819424', '93441116'],
    [2000000000, '69279037', '90698825', '38618901'],
    [20000000000, '65353130', '77737706', '47863826'],
  ];
  for (const [time, ...codes] of vectors) {
    for (const [i, algorithm] of ['sha1', 'sha256', 'sha512'].entries()) {
      assert.equal(totp(seeds[algorithm], time * 1000, { digits: 8, algorithm }), codes[i], `${algorithm} at ${time}`);
    }
  }
  const rfc4226 = ['755224', '287082', '359152', '969429', '338314', '254676', '287922', '162583', '399871', '520489'];
  assert.deepEqual(rfc4226.map((_, n) => hotp(seeds.sha1, n)), rfc4226);
  // Base32 both ways (the key in the QR code and typed by hand).
  assert.equal(base32(Buffer.from('12345678901234567890')), 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ');
  assert.deepEqual(fromBase32('gezd gnbv gy3t qojq gezd gnbv gy3t qojq'), seeds.sha1);
});

test('TOTP: a code is accepted one step either side of now, never two; malformed codes are refused', () => {
  const key = Buffer.from('12345678901234567890');
  const now = 1111111111 * 1000;
  const at = (steps) => totp(key, now + steps * 30000);
  const step = stepOf(now);
  assert.equal(matchStep(key, at(0), now), step);
  assert.equal(matchStep(key, at(-1), now), step - 1);
  assert.equal(matchStep(key, at(1), now), step + 1);
  assert.equal(matchStep(key, at(-2), now), null);
  assert.equal(matchStep(key, at(2), now), null);
  assert.equal(matchStep(key, ' ' + at(0).slice(0, 3) + ' ' + at(0).slice(3), now), step, 'blanks as typed');
  for (const bad of ['', '12345', '1234567', 'abcdef', null, undefined, {}, '１２３４５６']) assert.equal(matchStep(key, bad, now), null, String(bad));
  // The sealed key opens only with the service's key.
  const a = new Sealer(Buffer.alloc(32, 1)), b = new Sealer(Buffer.alloc(32, 2));
  const sealed = a.seal(key);
  assert.deepEqual(a.open(sealed), key);
  assert.equal(b.open(sealed), null);
  assert.equal(a.open(sealed.slice(0, -2) + 'AA'), null);
  assert.equal(a.open('v1.'), null);
});

// Sets up the authenticator for a signed-in person; returns { key, codes, step } (the time
// step of the code that confirmed it).
async function setUp(t, user) {
  const s = await t.api(user, 'POST', '/api/account/2fa/begin', {});
  assert.equal(s.status, 200);
  assert.match(s.body.uri, /^otpauth:\/\/totp\/Kestrelvane:.+\?secret=[A-Z2-7]{32}&issuer=Kestrelvane/);
  assert.match(s.body.qr, /^data:image\/svg\+xml;base64,/);
  assert.match(Buffer.from(s.body.qr.split(',')[1], 'base64').toString(), /<svg/);
  const key = fromBase32(s.body.secret);
  assert.equal((await t.api(user, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: '000000' === totp(key, Date.now()) ? '111111' : '000000' })).status, 400);
  const step = stepOf(Date.now());
  const ok = await t.api(user, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: hotp(key, step) });
  assert.equal(ok.status, 200, JSON.stringify(ok.body));
  assert.equal(ok.body.recoveryCodes.length, 10);
  assert.equal(new Set(ok.body.recoveryCodes).size, 10);
  return { key, codes: ok.body.recoveryCodes, step };
}

// Signs in with the password; returns the cookie and the stage.
async function password(t, email, pw) {
  const r = await t.req('POST', '/api/signin', { email, password: pw }, { Origin: t.base });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const cookie = r.headers.get('set-cookie').split(';')[0];
  return { stage: r.body.stage, cookie, headers: { Cookie: cookie, Origin: t.base } };
}

test('sign-in with a second factor: nothing before it, codes and recovery codes good once', async () => {
  const t = await startService();
  try {
    const u = await t.user('alice@example.org', 'a long password');
    const { key, codes, step } = await setUp(t, u);
    // Someone else's pending set-up can't be confirmed with this session.
    const other = await t.user('bob@example.org');
    const s = await t.api(other, 'POST', '/api/account/2fa/begin', {});
    assert.equal((await t.api(u, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: totp(fromBase32(s.body.secret), Date.now()) })).status, 400);
    // Neither the key nor the recovery codes are in the store as they are.
    const stored = JSON.stringify(await t.svc.store.accountByEmail('alice@example.org'));
    assert.ok(!stored.includes(base32(key)) && !codes.some((c) => stored.includes(c)));
    assert.ok(stored.includes(recoveryHash(codes[0])));

    const half = await password(t, u.email, u.password);
    assert.equal(half.stage, 'second');
    // Half signed in: no API, no pages, no viewer.
    assert.equal((await t.api(half, 'GET', '/api/account/devices')).status, 401);
    assert.equal((await t.api(half, 'GET', '/api/account')).status, 401);
    assert.equal((await t.req('GET', '/dashboard', undefined, { Cookie: half.cookie })).status, 303);
    const wrong = await t.api(half, 'POST', '/api/signin/second', { code: hotp(key, step - 3) });
    assert.equal(wrong.status, 401);
    // The code that confirmed the set-up does not sign in again.
    const used = await t.api(half, 'POST', '/api/signin/second', { code: hotp(key, step) });
    assert.equal(used.status, 401, 'a code is good once');
    const next = await t.api(half, 'POST', '/api/signin/second', { code: hotp(key, step + 1) });
    assert.equal(next.status, 200, JSON.stringify(next.body));
    assert.equal((await t.api(half, 'GET', '/api/account/devices')).status, 200);

    // A recovery code signs in once.
    const again = await password(t, u.email, u.password);
    assert.equal((await t.api(again, 'POST', '/api/signin/second', { recovery: codes[3].toUpperCase() })).status, 200);
    const third = await password(t, u.email, u.password);
    assert.equal((await t.api(third, 'POST', '/api/signin/second', { recovery: codes[3] })).status, 401, 'a recovery code is good once');
    assert.equal((await t.api(third, 'POST', '/api/signin/second', { recovery: codes[4] })).status, 200);
    assert.equal((await t.api(third, 'GET', '/api/account')).body.recoveryLeft, 8);

    // Guessing is limited per account.
    const guesser = await password(t, u.email, u.password);
    const statuses = [];
    for (let i = 0; i < 12; i++) statuses.push((await t.api(guesser, 'POST', '/api/signin/second', { code: String(100000 + i) })).status);
    assert.deepEqual(statuses.slice(-2), [429, 429]);

    // Turning it off needs the password.
    assert.equal((await t.api(third, 'POST', '/api/account/2fa/off', { password: 'wrong password' })).status, 403);
    assert.equal((await t.api(third, 'POST', '/api/account/2fa/off', { password: u.password })).status, 200);
    assert.equal((await password(t, u.email, u.password)).stage, 'full');
  } finally {
    await t.close();
  }
});

test('an organisation that requires a second factor signs nobody in without one', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org', 'the owner password');
    const d = await linkDevice(t, owner, 'PC');
    const member = await invited(t, owner, 'member@example.org', 'member');
    // The owner sets up their own first.
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'all' })).status, 409);
    const { key } = await setUp(t, owner);
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'all' })).status, 200);
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'sometimes' })).status, 400);

    // The owner: the password alone does not sign in.
    const o = await password(t, owner.email, owner.password);
    assert.equal(o.stage, 'second');
    assert.equal((await t.api(o, 'GET', '/api/account/devices')).status, 401);
    // And can't turn the second factor off while it is required.
    assert.equal((await t.api(owner, 'POST', '/api/account/2fa/off', { password: owner.password })).status, 409);

    // The member, who has none: signed in only to set one up.
    const m = await password(t, member.email, member.password);
    assert.equal(m.stage, 'setup');
    assert.equal((await t.api(m, 'GET', '/api/account/devices')).status, 401);
    assert.equal((await t.req('GET', '/dashboard', undefined, { Cookie: m.cookie })).headers.get('location'), '/account');
    assert.equal((await t.req('GET', '/account', undefined, { Cookie: m.cookie })).status, 200);
    const ws = await import('./helpers.js').then((h) => h.open(t.ws + '/ws/viewer', { headers: { Cookie: m.cookie, Origin: t.base } })).catch((e) => e);
    assert.match(String(ws.message), /401/, 'no viewer before the second factor');
    assert.equal((await t.api(m, 'GET', '/api/account')).body.stage, 'setup');
    await setUp(t, m);
    assert.equal((await t.api(m, 'GET', '/api/account/devices')).body.devices[0].id, d.id);
    // "admins": members sign in with the password alone again; owners still not.
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'admins' })).status, 200);
    const plain = await invited(t, owner, 'plain@example.org', 'member');
    assert.equal((await password(t, plain.email, plain.password)).stage, 'full', 'a member without a second factor, password alone');
    assert.equal((await t.api(plain, 'GET', '/api/account/devices')).status, 200);
    assert.equal((await password(t, owner.email, owner.password)).stage, 'second', 'an owner still not');
    assert.ok(key);
  } finally {
    await t.close();
  }
});

test('a rule that now covers someone signed in without a second factor leaves them only its set-up', async () => {
  const t = await startService();
  try {
    const owner = await t.user('owner@example.org', 'the owner password');
    const d = await linkDevice(t, owner, 'PC');
    const agent = await connectDevice(t, d);
    await setUp(t, owner);
    const member = await invited(t, owner, 'member@example.org', 'member');
    const admin = await invited(t, owner, 'admin@example.org', 'admin');
    // Both signed in and the member connected, before any rule.
    assert.equal((await t.api(member, 'GET', '/api/account/devices')).status, 200);
    const v = await joinViewer(t, member, { device: d.id, perms: { control: true } });
    const joined = await v.kind('joined');
    await agent.kind('viewer-join');

    // "admins": the admin's session is held back to the set-up; the member goes on.
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'admins' })).status, 200);
    assert.equal((await t.api(admin, 'GET', '/api/org/members')).status, 401);
    assert.equal((await t.api(admin, 'GET', '/api/account')).body.stage, 'setup');
    assert.equal((await t.api(member, 'GET', '/api/account/devices')).status, 200);

    // "all": the member's session too, at once: no API, no pages but the set-up, no viewer,
    // and the open viewer session ends (the agent hears it as it always does).
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'all' })).status, 200);
    assert.equal((await v.kind('end')).reason, 'ended');
    assert.equal((await agent.kind('viewer-leave')).sid, joined.sid);
    for (const [method, p] of [['GET', '/api/account/devices'], ['GET', '/api/account/sessions'], ['POST', '/api/account/devices/apps']]) {
      assert.equal((await t.api(member, method, p, method === 'POST' ? { id: d.id } : undefined)).status, 401, p);
    }
    assert.equal((await t.req('GET', '/dashboard', undefined, { Cookie: member.cookie })).headers.get('location'), '/account');
    const ws = await open(t.ws + '/ws/viewer', { headers: { Cookie: member.cookie, Origin: t.base } }).catch((e) => e);
    assert.match(String(ws.message), /401/);
    // The owner, who has one, goes on.
    assert.equal((await t.api(owner, 'GET', '/api/account/devices')).status, 200);

    // Setting it up in that session signs it in again, for as long as it had.
    await setUp(t, member);
    assert.equal((await t.api(member, 'GET', '/api/account')).body.stage, 'full');
    assert.equal((await t.api(member, 'GET', '/api/account/devices')).status, 200);
    // Back to "off": nothing is held back.
    assert.equal((await t.api(owner, 'POST', '/api/org/settings', { require2fa: 'off' })).status, 200);
    assert.equal((await t.api(admin, 'GET', '/api/org/members')).status, 200);
    agent.close();
  } finally {
    await t.close();
  }
});

test('a second factor that is on is replaced only with the password or a current code', async () => {
  const t = await startService();
  try {
    const u = await t.user('frank@example.org', 'franks password');
    // A set-up begun while there was none can't replace the one turned on since.
    const early = await t.api(u, 'POST', '/api/account/2fa/begin', {});
    const { key, step: step0 } = await setUp(t, u);
    const late = await t.api(u, 'POST', '/api/account/2fa/confirm', { pending: early.body.pending, code: totp(fromBase32(early.body.secret), Date.now()) });
    assert.equal(late.status, 400);

    // The session alone is not enough; a wrong password or code neither.
    const cases = [
      ['nothing', {}, 403],
      ['a wrong password', { password: 'not the password' }, 403],
      ['a wrong code', { code: totp(key, Date.now()) === '000000' ? '111111' : '000000' }, 403],
      ['a code of the wrong type', { code: 123456 }, 400],
    ];
    for (const [what, body, status] of cases) assert.equal((await t.api(u, 'POST', '/api/account/2fa/begin', body)).status, status, what);
    // A current code (the step after the one that confirmed the set-up), once.
    const code = hotp(key, step0 + 1);
    assert.equal((await t.api(u, 'POST', '/api/account/2fa/begin', { code })).status, 200);
    assert.equal((await t.api(u, 'POST', '/api/account/2fa/begin', { code })).status, 403, 'a code is good once');
    // The password: a new authenticator replaces the old, whose codes then sign nobody in.
    const s = await t.api(u, 'POST', '/api/account/2fa/begin', { password: u.password });
    assert.equal(s.status, 200);
    const key2 = fromBase32(s.body.secret);
    const step = stepOf(Date.now());
    const ok = await t.api(u, 'POST', '/api/account/2fa/confirm', { pending: s.body.pending, code: hotp(key2, step) });
    assert.equal(ok.status, 200);
    const half = await password(t, u.email, u.password);
    assert.equal((await t.api(half, 'POST', '/api/signin/second', { code: hotp(key, step + 1) })).status, 401, 'the old app\'s code');
    assert.equal((await t.api(half, 'POST', '/api/signin/second', { code: hotp(key2, step + 1) })).status, 200);
    // Guessing is limited.
    const statuses = [];
    for (let i = 0; i < 12; i++) statuses.push((await t.api(u, 'POST', '/api/account/2fa/begin', { password: 'guess ' + i })).status);
    assert.deepEqual(statuses.slice(-2), [429, 429]);
    const kinds = (await t.api(u, 'GET', '/api/account/audit?kind=2fa')).body.records.map((r) => [r.kind, !!r.detail.replaced]);
    assert.deepEqual(kinds, [['2fa.on', false], ['2fa.on', true]]);
  } finally {
    await t.close();
  }
});

test('password change ends the other sessions; signing out everywhere ends all; bad passwords refused', async () => {
  const t = await startService();
  try {
    const u = await t.user('carol@example.org', 'first password');
    const other = await password(t, u.email, u.password);
    const cases = [
      [{ current: 'wrong', password: 'second password' }, 403],
      [{ current: u.password, password: 'short' }, 400],
      [{ current: u.password, password: 'x'.repeat(1025) }, 400],
      [{ current: u.password }, 400],
    ];
    for (const [body, status] of cases) assert.equal((await t.api(u, 'POST', '/api/account/password', body)).status, status, JSON.stringify(body));
    assert.equal((await t.api(u, 'POST', '/api/account/password', { current: u.password, password: 'second password' })).status, 200);
    assert.equal((await t.api(u, 'GET', '/api/account')).status, 200, 'this session goes on');
    assert.equal((await t.api(other, 'GET', '/api/account')).status, 401, 'the other one ended');
    assert.equal((await t.req('POST', '/api/signin', { email: u.email, password: 'first password' }, { Origin: t.base })).status, 401);
    const again = await password(t, u.email, 'second password');

    const r = await t.api(u, 'POST', '/api/account/signout-all', {});
    assert.equal(r.status, 200);
    assert.equal(r.body.sessions, 2);
    for (const s of [u, again]) assert.equal((await t.api(s, 'GET', '/api/account')).status, 401);
  } finally {
    await t.close();
  }
});

test('hostile second-factor requests are refused and change nothing', async () => {
  const t = await startService();
  try {
    const u = await t.user('eve@example.org');
    const none = { Origin: t.base };
    const cases = [
      ['no session', '/api/signin/second', { code: '123456' }, none, 401],
      ['a code of the wrong type', '/api/signin/second', { code: 123456 }, u.headers, 400],
      ['a full session is not waiting for one', '/api/signin/second', { code: '123456' }, u.headers, 401],
      ['another site', '/api/signin/second', { code: '123456' }, { ...u.headers, Origin: 'http://evil.example' }, 403],
      ['a forged pending key', '/api/account/2fa/confirm', { pending: 'v1.' + 'A'.repeat(80), code: '123456' }, u.headers, 400],
      ['a pending key too long', '/api/account/2fa/confirm', { pending: 'v1.' + 'A'.repeat(500), code: '123456' }, u.headers, 400],
      ['not JSON', '/api/account/2fa/confirm', '{"pending":', u.headers, 400],
      ['recovery codes without a second factor', '/api/account/2fa/recovery', { password: u.password }, u.headers, 409],
      ['set-up without a session', '/api/account/2fa/begin', {}, none, 401],
    ];
    for (const [what, p, body, headers, status] of cases) assert.equal((await t.req('POST', p, body, headers)).status, status, what);
    assert.equal((await t.api(u, 'GET', '/api/account')).body.twoFactor, false);
  } finally {
    await t.close();
  }
});
