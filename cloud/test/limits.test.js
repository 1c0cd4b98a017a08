// Limits that hold and cannot be turned against users: address keys, proxies, the sign-in gate,
// bounded tables, and the per-address bounds of the code tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addressKey, clientAddress, parseCidrs, SignInGate, Limiter } from '../lib/limits.js';
import { startService, keyPair } from './helpers.js';

test('address keys: IPv4 by address, IPv6 by /64; X-Forwarded-For only through trusted proxies', () => {
  const cases = [
    ['203.0.113.7', 'v4:203.0.113.7'], ['::ffff:203.0.113.7', 'v4:203.0.113.7'],
    ['2001:db8:1:2::1', 'v6:2001:db8:1:2::/64'], ['2001:db8:1:2:ffff:ffff:ffff:ffff', 'v6:2001:db8:1:2::/64'],
    ['2001:db8:1:3::1', 'v6:2001:db8:1:3::/64'], ['fe80::1%eth0', 'v6:fe80:0:0:0::/64'],
  ];
  for (const [a, want] of cases) assert.equal(addressKey(a), want, a);
  const proxies = parseCidrs('127.0.0.1/32,10.0.0.0/8');
  const xff = [
    ['127.0.0.1', '198.51.100.1', '198.51.100.1'],
    ['127.0.0.1', '198.51.100.1, 10.1.2.3', '198.51.100.1'],        // through two of our proxies
    ['127.0.0.1', '6.6.6.6, 198.51.100.1', '198.51.100.1'],          // what the client wrote itself is not believed
    ['203.0.113.9', '198.51.100.1', '203.0.113.9'],                  // not a proxy of ours
    ['127.0.0.1', 'garbage', '127.0.0.1'],
    ['127.0.0.1', '', '127.0.0.1'],
  ];
  for (const [peer, header, want] of xff) assert.equal(clientAddress(peer, header, proxies), want, `${peer} ${header}`);
  assert.equal(clientAddress('127.0.0.1', '198.51.100.1', null), '127.0.0.1', 'no --trust-proxy: the peer');
  for (const bad of ['10.0.0.0/33', 'nonsense', '1.2.3.4/x']) assert.throws(() => parseCidrs(bad), /--trust-proxy/);
});

test('sign-in gate: failures lock the pair, the owner elsewhere still gets in, parallel guesses are not all judged', () => {
  const g = new SignInGate();
  const t0 = 1e12;
  const fail = (email, addr, at) => { const r = g.begin(email, addr, at); if (r.ok) r.done(false); return r.ok; };
  // The owner signed in from home before.
  const home = g.begin('owner@x', 'v4:1.1.1.1', t0);
  home.done(true);
  // A stranger fails five times from one address: that pair is locked.
  const tries = Array.from({ length: 7 }, (_, i) => fail('owner@x', 'v4:6.6.6.6', t0 + 1 + i * 70e3));
  assert.deepEqual(tries.slice(0, 5), [true, true, true, true, true]);
  assert.equal(tries[5], false);
  // The owner from home is not slowed or locked.
  assert.equal(g.begin('owner@x', 'v4:1.1.1.1', t0 + 500e3).ok, true);
  // Thirty parallel guesses from thirty addresses: the budget is taken before the check, so
  // after five, the others wait.
  const g2 = new SignInGate();
  const started = Array.from({ length: 30 }, (_, i) => g2.begin('victim@x', `v4:9.9.9.${i}`, t0).ok);
  assert.equal(started.filter(Boolean).length, 5);
  // The delays grow: 1 s after the fifth, then 2 s, 4 s …
  assert.equal(g2.begin('victim@x', 'v4:8.8.8.8', t0 + 999).ok, false);
  const next = g2.begin('victim@x', 'v4:8.8.8.8', t0 + 1000);
  assert.equal(next.ok, true);
  assert.equal(g2.begin('victim@x', 'v4:8.8.8.9', t0 + 2999).ok, false);
});

test('sign-in gate: made-up e-mails from one address or many cannot refuse others; delays are never forgotten', () => {
  const t0 = 1e12;
  const g = new SignInGate({ maxKeys: 20 });
  const attempt = (email, addr, at) => { const r = g.begin(email, addr, at); if (r.ok) r.done(false); return r.ok; };
  // One address cycles through a thousand made-up e-mails: its own budget stops it, and what
  // it did leaves nobody else refused.
  const flood = Array.from({ length: 1000 }, (_, i) => attempt(`made-up-${i}@x`, 'v4:6.6.6.6', t0 + i));
  assert.equal(flood.filter(Boolean).length, 30);
  assert.equal(g.begin('owner@x', 'v4:1.1.1.1', t0 + 2000).ok, true, 'the owner from a new address');
  assert.equal(g.begin('owner@x', 'v4:6.6.6.6', t0 + 2000).ok, false, 'the flooder stays refused');

  // An e-mail guessed at from five addresses gets its delay; a hundred addresses cycling
  // made-up e-mails through the (small) table do not make it forget that delay.
  for (let i = 0; i < 5; i++) assert.equal(attempt('victim@x', `v4:9.9.9.${i}`, t0 + 3000), true);
  for (let a = 0; a < 100; a++) for (let i = 0; i < 10; i++) attempt(`x-${a}-${i}@x`, `v4:7.7.${a}.1`, t0 + 3000);
  assert.equal(g.begin('victim@x', 'v4:8.8.8.8', t0 + 3500).ok, false, 'still delayed');
  assert.equal(g.begin('victim@x', 'v4:8.8.8.8', t0 + 4000).ok, true, 'after its 1 s');

  // A table full of e-mails that all hold a delay: a new e-mail is not refused (it goes
  // uncounted), and the per-address limit still holds.
  const h = new SignInGate({ maxKeys: 4, perAddress: 30 });
  for (let m = 0; m < 4; m++) for (let i = 0; i < 5; i++) assert.equal(h.begin(`held-${m}@x`, `v4:5.5.${m}.${i}`, t0).ok, true);
  assert.equal(h.emails.size, 4);
  const fresh = Array.from({ length: 31 }, (_, i) => h.begin(`someone-${i}@x`, 'v4:4.4.4.4', t0 + 10).ok);
  assert.deepEqual([fresh.filter(Boolean).length, fresh[30]], [30, false], 'the address budget');
  assert.equal(h.begin('held-0@x', 'v4:3.3.3.3', t0 + 10).ok, false, 'the held ones keep their delay');
});

test('a full limiter forgets the oldest key under its limit to make room, never one at it', () => {
  const l = new Limiter(2, 60e3, 3);
  for (const k of ['a', 'a', 'b', 'c']) assert.equal(l.take(k, 1000), true, k);
  assert.equal(l.take('d', 1000), true, 'b (one hit) made room');
  assert.equal(l.take('a', 1000), false, 'a at its limit is remembered');
  assert.equal(l.take('b', 1000), true, 'b again, in place of c');
  l.refund('a');
  assert.equal(l.take('e', 1000), true, 'a, given a hit back, may make room again');
  assert.equal(l.allowed('a', 1000), true);
});

test('a full limiter refuses new keys and never forgets a live one', () => {
  const l = new Limiter(1, 60e3, 3);
  for (const k of ['a', 'b', 'c']) assert.equal(l.take(k, 1000), true);
  assert.equal(l.take('a', 1000), false, 'a is at its limit');
  assert.equal(l.take('d', 1000), false, 'no room: refused rather than forgetting a');
  assert.equal(l.take('a', 1500), false, 'still limited');
  assert.equal(l.take('d', 70000), true, 'room once the old windows are over');
});

test('over HTTP: behind a trusted proxy each client has its own limits; a second /64 does not start fresh', async () => {
  const t = await startService({ trustProxy: '127.0.0.1/32' });
  try {
    const owner = await t.user('owner@example.org', 'the owner password');
    const signIn = (from, password) => t.req('POST', '/api/signin', { email: owner.email, password }, { Origin: t.base, 'X-Forwarded-For': from });
    for (let i = 0; i < 5; i++) assert.equal((await signIn('2001:db8:1:2::' + (i + 1), 'wrong ' + i)).status, 401);
    // Another address of the same /64 counts as the same client.
    assert.equal((await signIn('2001:db8:1:2::99', 'wrong again')).status, 429);
    // The owner, from where they signed in before (t.user did, through the proxy's own address), gets in.
    assert.equal((await t.req('POST', '/api/signin', { email: owner.email, password: owner.password }, { Origin: t.base })).status, 200);

    // Link codes and support codes are bounded per address as well as in total.
    const t2 = await startService({ maxLinkCodesPerAddress: 3, maxSupportCodesPerAddress: 2 });
    try {
      const codes = [];
      for (let i = 0; i < 4; i++) codes.push((await t2.req('POST', '/api/devices/code', { publicKey: keyPair().publicKey, name: 'x' })).status);
      assert.deepEqual(codes, [201, 201, 201, 429]);
      const support = [];
      for (let i = 0; i < 3; i++) support.push((await t2.req('POST', '/api/support/start', { name: 'x' })).status);
      assert.deepEqual(support, [201, 201, 429]);
      // Typed codes on the dashboard are limited too.
      const u = await t2.user();
      const checks = [];
      for (let i = 0; i < 62; i++) checks.push((await t2.api(u, 'POST', '/api/account/link/check', { code: 'AAAA-AAAA' })).status);
      assert.equal(checks.filter((s) => s === 404).length, 60);
      assert.equal(checks.at(-1), 429);
    } finally {
      await t2.close();
    }
  } finally {
    await t.close();
  }
});
