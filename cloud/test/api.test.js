// The HTTP side: linking as the agent polls it, the account API, quick-support codes, update
// files, sign-in and the state file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startService, keyPair, linkDevice, until, storedText, testDb, open } from './helpers.js';
import { Service } from '../lib/app.js';
import { StoreError } from '../lib/store/index.js';

test('linking: code, pending, approval from the dashboard, then the device id once', async () => {
  const t = await startService({ codeLifetime: 600, pollInterval: 2 });
  try {
    const owner = await t.user();
    const { publicKey } = keyPair();
    const code = await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey, name: 'Reception', os: 'Windows 11 23H2 (build 22631)' });
    assert.equal(code.status, 201);
    assert.match(code.body.userCode, /^[A-HJKMNP-RT-Z2-46-9]{4}-[A-HJKMNP-RT-Z2-46-9]{4}$/);
    assert.equal(code.body.expiresIn, 600);
    assert.equal(code.body.interval, 2);
    assert.ok(code.body.deviceCode.length >= 40);
    const poll = () => t.req('POST', '/api/devices/token', { deviceCode: code.body.deviceCode });
    assert.equal((await poll()).status, 428);
    // An agent whose server URL ends in a slash asks for //api/...: the same route.
    assert.equal((await t.req('POST', '//api/devices/token', { deviceCode: code.body.deviceCode })).status, 428);

    // The person types the code loosely: lower case, no dash, blanks.
    const typed = ' ' + code.body.userCode.toLowerCase().replace('-', ' ') + ' ';
    const check = await t.api(owner, 'POST', '/api/account/link/check', { code: typed });
    assert.deepEqual(check.body, { name: 'Reception', platform: 'windows', os: 'Windows 11 23H2 (build 22631)' });
    const added = await t.api(owner, 'POST', '/api/account/link', { code: typed, accept: true });
    assert.equal(added.status, 200);

    const ok = await poll();
    assert.equal(ok.status, 200);
    assert.equal(ok.body.deviceId, added.body.id);
    assert.equal((await poll()).status, 404, 'a device code is good for one approval');

    const list = await t.api(owner, 'GET', '/api/account/devices');
    assert.deepEqual(list.body.devices.map((d) => [d.name, d.platform, d.os, d.online]), [['Reception', 'windows', 'Windows 11 23H2 (build 22631)', false]]);
    // The stored device keeps the key it linked with; the store holds no device code.
    assert.equal((await t.svc.store.listDevices())[0].publicKey, publicKey);
    assert.ok(!(await storedText(t)).includes(code.body.deviceCode));
  } finally {
    await t.close();
  }
});

test('linking: declined answers 403, expired 410, unknown 404', async () => {
  const t = await startService({ codeLifetime: 600 });
  try {
    const owner = await t.user();
    const make = async () => (await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keyPair().publicKey, name: 'X' })).body;
    const poll = (c) => t.req('POST', '/api/devices/token', { deviceCode: c.deviceCode });

    const declined = await make();
    assert.equal((await t.api(owner, 'POST', '/api/account/link', { code: declined.userCode, accept: false })).status, 200);
    assert.equal((await poll(declined)).status, 403);

    const expired = await make();
    await t.control('codes/expire', { userCode: expired.userCode });
    assert.equal((await poll(expired)).status, 410);
    const late = await t.api(owner, 'POST', '/api/account/link/check', { code: expired.userCode });
    assert.equal(late.status, 410);

    assert.equal((await poll({ deviceCode: 'no-such-code' })).status, 404);
    const wrong = await t.api(owner, 'POST', '/api/account/link/check', { code: 'AAAA-AAAA' });
    assert.equal(wrong.status, 404);

    // The control interface's decline reaches the agent the same way.
    const viaControl = await make();
    await t.control('codes/decline', { userCode: viaControl.userCode });
    assert.equal((await poll(viaControl)).status, 403);
  } finally {
    await t.close();
  }
});

test('linking: short lifetimes run out by themselves', async () => {
  const t = await startService({ codeLifetime: 0.3, pollInterval: 1 });
  try {
    const { body } = await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keyPair().publicKey, name: 'X' });
    assert.equal(body.expiresIn, 0);
    await until(async () => (await t.req('POST', '/api/devices/token', { deviceCode: body.deviceCode })).status === 410, 3000, '410');
  } finally {
    await t.close();
  }
});

test('team install keys link at once into the team\'s account; revoked keys do not', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const key = await t.api(owner, 'POST', '/api/account/teamkeys/create', { name: 'Front office' });
    assert.equal(key.status, 201);
    const code = await t.req('POST', '/api/devices/code',
      { platform: 'windows', publicKey: keyPair().publicKey, name: 'Desk 4', deployKey: key.body.key });
    assert.equal(code.status, 201);
    const tok = await t.req('POST', '/api/devices/token', { deviceCode: code.body.deviceCode });
    assert.equal(tok.status, 200);
    const devices = (await t.api(owner, 'GET', '/api/account/devices')).body.devices;
    assert.deepEqual(devices.map((d) => [d.id, d.name]), [[tok.body.deviceId, 'Desk 4']]);
    // Only the key's hash is kept.
    assert.ok(!(await storedText(t)).includes(key.body.key));

    assert.equal((await t.api(owner, 'POST', '/api/account/teamkeys/revoke', { id: key.body.id })).status, 200);
    const again = await t.req('POST', '/api/devices/code',
      { platform: 'windows', publicKey: keyPair().publicKey, name: 'Desk 5', deployKey: key.body.key });
    assert.equal((await t.req('POST', '/api/devices/token', { deviceCode: again.body.deviceCode })).status, 428);
  } finally {
    await t.close();
  }
});

test('the system a device names: kept from its link request and its connections, cleaned, the platform as it was', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const d = await linkDevice(t, owner, 'PC');
    const os = async () => (await t.api(owner, 'GET', '/api/account/devices')).body.devices[0];
    assert.deepEqual([(await os()).platform, (await os()).os], ['windows', '']);
    // What an agent sends at "auth": a text is cleaned to one printable line of at most 100
    // characters; anything else leaves what was known.
    const cases = [
      ['Ubuntu 24.04.1 LTS', 'Ubuntu 24.04.1 LTS'],
      ['Debian GNU/Linux 12 (bookworm)', 'Debian GNU/Linux 12 (bookworm)'],
      ['  Fedora\nLinux\t40 \u001b[31m(Workstation)\u202e ', 'Fedora Linux 40 [31m(Workstation)'],
      ['x'.repeat(300), 'x'.repeat(100)],
      [{ name: 'Windows' }, 'x'.repeat(100)],
      ['y'.repeat(5000), 'x'.repeat(100)],
      ['\u0000\u0007', 'x'.repeat(100)],
      ['Windows 10 22H2 (build 19045)', 'Windows 10 22H2 (build 19045)'],
    ];
    for (const [sent, want] of cases) {
      const ws = await open(t.ws + '/ws/device', { headers: { 'User-Agent': 'Kestrelvane-Agent/1.2.3 (windows)' } });
      const ch = await ws.kind('challenge');
      const signature = crypto.sign(null, Buffer.from(ch.nonce, 'base64'), d.privateKey).toString('base64url');
      ws.sendJSON({ t: 'auth', deviceId: d.id, signature, os: sent });
      await ws.kind('ready');
      await until(async () => (await os()).os === want, 3000, JSON.stringify(sent).slice(0, 40));
      ws.close();
      await ws.closed;
    }
    const last = await os();
    assert.deepEqual([last.platform, last.version], ['windows', '1.2.3'], 'the platform stays what the agent was built for');
    // A link request's system is cleaned the same way; one of the wrong type is refused.
    const code = await t.req('POST', '/api/devices/code', { platform: 'linux', publicKey: keyPair().publicKey, name: 'Lab', os: 'Arch\u0000 Linux' });
    assert.equal((await t.api(owner, 'POST', '/api/account/link/check', { code: code.body.userCode })).body.os, 'Arch Linux');
    assert.equal((await t.req('POST', '/api/devices/code', { platform: 'linux', publicKey: keyPair().publicKey, name: 'Lab', os: 7 })).status, 400);
  } finally {
    await t.close();
  }
});

test('bad input to the agent API is refused and changes nothing', async () => {
  const t = await startService();
  try {
    const pk = keyPair().publicKey;
    const cases = [
      ['not JSON', 'POST', '/api/devices/code', 'hello', 400],
      ['a JSON array', 'POST', '/api/devices/code', '[1,2]', 400],
      ['no key', 'POST', '/api/devices/code', { platform: 'windows', name: 'x' }, 400],
      ['short key', 'POST', '/api/devices/code', { publicKey: pk.slice(1), name: 'x' }, 400],
      ['key with padding', 'POST', '/api/devices/code', { publicKey: pk.slice(0, 42) + '=', name: 'x' }, 400],
      ['key not text', 'POST', '/api/devices/code', { publicKey: 42 }, 400],
      ['body over 64 KiB', 'POST', '/api/devices/code', JSON.stringify({ publicKey: pk, name: 'x'.repeat(70000) }), 413],
      ['poll without code', 'POST', '/api/devices/token', {}, 400],
      ['poll with a number', 'POST', '/api/devices/token', { deviceCode: 5 }, 400],
      ['GET on a POST route', 'GET', '/api/devices/code', undefined, 404],
      ['support start not JSON', 'POST', '/api/support/start', '{', 400],
      ['unknown path', 'GET', '/etc/passwd', undefined, 404],
      ['static path escape', 'GET', '/static/..%2f..%2fserver.js', undefined, 404],
      ['download path escape', 'GET', '/download/..%2fstate.json', undefined, 404],
    ];
    for (const [what, method, p, body, want] of cases) {
      const r = await t.req(method, p, body);
      assert.equal(r.status, want, what);
    }
    const state = (await t.req('GET', '/control/state')).body;
    assert.equal(state.linkCodes.length, 0);
    // Names are cut and defaulted.
    const named = await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: pk, name: '  ' });
    assert.equal(named.status, 201);
    assert.equal((await t.req('GET', '/control/state')).body.linkCodes[0].name, 'Unnamed computer');
  } finally {
    await t.close();
  }
});

test('quick-support codes: nine digits, a display form and a secret', async () => {
  const t = await startService();
  try {
    const r = await t.req('POST', '/api/support/start', { name: 'Grandma\'s laptop', version: '1.0.2' });
    assert.equal(r.status, 201);
    assert.match(r.body.code, /^\d{9}$/);
    assert.equal(r.body.display, r.body.code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3'));
    assert.ok(r.body.secret.length >= 40);
    const other = await t.req('POST', '/api/support/start', { name: 'x', version: '1.0.2' });
    assert.notEqual(other.body.code, r.body.code);
    assert.notEqual(other.body.secret, r.body.secret);
  } finally {
    await t.close();
  }
});

test('the update manifest names the newest release with its digest, served from the releases folder', async () => {
  const t0 = await startService();
  const releases = path.join(t0.data, 'releases');
  await t0.close();
  fs.mkdirSync(releases, { recursive: true });
  fs.writeFileSync(path.join(releases, 'kestrelvane-agent-1.0.10.exe'), 'new agent bytes');
  fs.writeFileSync(path.join(releases, 'kestrelvane-agent-1.0.9.exe'), 'older');
  fs.writeFileSync(path.join(releases, 'notes.txt'), 'ignored');
  const t = await startService({ releases });
  try {
    const m = await t.req('GET', '/download/agent.json');
    assert.equal(m.status, 200);
    assert.equal(m.headers.get('cache-control'), 'no-cache');
    assert.deepEqual(m.body, {
      version: '1.0.10', url: 'download/kestrelvane-agent-1.0.10.exe',
      sha256: crypto.createHash('sha256').update('new agent bytes').digest('hex'),
    });
    const exe = await fetch(new URL(m.body.url, t.base + '/'));
    assert.equal(exe.status, 200);
    assert.equal(await exe.text(), 'new agent bytes');
  } finally {
    await t.close();
  }
  const none = await startService();
  try {
    assert.equal((await none.req('GET', '/download/agent.json')).status, 404);
  } finally {
    await none.close();
  }
});

test('sign-in: session cookie, wrong passwords, rate limit, sign-out', async () => {
  const t = await startService();
  try {
    const u = await t.user('alice@example.org', 'a long password');
    const res = await t.req('POST', '/api/signin', { email: 'Alice@Example.org ', password: 'a long password' }, { Origin: t.base });
    assert.equal(res.status, 200);
    const cookie = res.headers.get('set-cookie');
    assert.match(cookie, /HttpOnly/);
    assert.match(cookie, /SameSite=Strict/);
    assert.doesNotMatch(cookie, /Secure/, 'plain HTTP on loopback');

    // Pages need a session.
    const page = await t.req('GET', '/dashboard?add=ABCD-EFGH');
    assert.equal(page.status, 303);
    assert.equal(page.headers.get('location'), '/signin?next=%2Fdashboard%3Fadd%3DABCD-EFGH');
    const signed = await t.req('GET', '/dashboard?add=ABCD-EFGH', undefined, { Cookie: u.cookie });
    assert.equal(signed.status, 200);
    assert.match(signed.headers.get('content-security-policy'), /default-src 'self'/);

    const wrong = [];
    for (let i = 0; i < 6; i++) {
      wrong.push((await t.req('POST', '/api/signin', { email: 'bob@example.org', password: 'guess ' + i }, { Origin: t.base })).status);
    }
    assert.deepEqual(wrong, [401, 401, 401, 401, 401, 429]);
    // Another account is not locked by that.
    assert.equal((await t.req('POST', '/api/signin', { email: u.email, password: u.password }, { Origin: t.base })).status, 200);

    assert.equal((await t.api(u, 'POST', '/api/signout', {})).status, 200);
    assert.equal((await t.api(u, 'GET', '/api/account')).status, 401);
  } finally {
    await t.close();
  }
});

test('state-changing requests need our own Origin; accounts see only their own devices', async () => {
  const t = await startService();
  try {
    const alice = await t.user('alice@example.org');
    const mallory = await t.user('mallory@example.org');
    const d = await linkDevice(t, alice, 'Alice PC');
    for (const origin of [undefined, 'http://evil.example', t.base.replace('127.0.0.1', 'localhost')]) {
      const headers = { Cookie: alice.cookie };
      if (origin) headers.Origin = origin;
      const r = await t.req('POST', '/api/account/devices/rename', { id: d.id, name: 'Hacked' }, headers);
      assert.equal(r.status, 403, 'origin ' + origin);
    }
    assert.equal((await t.req('POST', '/api/signin', { email: alice.email, password: alice.password }, { Origin: 'http://evil.example' })).status, 403);

    for (const [p, body] of [['/api/account/devices/rename', { id: d.id, name: 'Mine now' }],
      ['/api/account/devices/remove', { id: d.id }], ['/api/account/devices/apps', { id: d.id }]]) {
      assert.equal((await t.api(mallory, 'POST', p, body)).status, 404, p);
    }
    assert.deepEqual((await t.api(mallory, 'GET', '/api/account/devices')).body.devices, []);
    const mine = (await t.api(alice, 'GET', '/api/account/devices')).body.devices;
    assert.deepEqual(mine.map((x) => x.name), ['Alice PC']);

    assert.equal((await t.api(alice, 'POST', '/api/account/devices/rename', { id: d.id, name: '  Alice laptop ' })).status, 200);
    assert.equal((await t.api(alice, 'GET', '/api/account/devices')).body.devices[0].name, 'Alice laptop');
  } finally {
    await t.close();
  }
});

test('the store: no password in it; accounts added by the operator command while the service runs sign in at once', async () => {
  const t = await startService();
  try {
    const u = await t.user('first@example.org');
    const [saved] = await t.svc.store.listAccounts();
    assert.equal(saved.email, 'first@example.org');
    assert.ok(saved.salt && saved.hash);
    assert.ok(!(await storedText(t)).includes(u.password));
    // The session cookie is kept only as its hash.
    assert.ok(!(await storedText(t)).includes(u.cookie.split('=')[1]));

    // The operator command works on the same store while the service runs.
    const { openStore } = await import('../lib/store/index.js');
    const { addAccount } = await import('../lib/accounts.js');
    const other = await openStore({ data: t.data, db: t.db });
    await addAccount(other, 'second@example.org', 'another password');
    await other.close();
    assert.equal((await t.req('POST', '/api/signin', { email: 'second@example.org', password: 'another password' }, { Origin: t.base })).status, 200);
  } finally {
    await t.close();
  }
});

test('an old state.json is imported once and kept; a damaged one stops the start and is left as it is', async () => {
  const data = fs.mkdtempSync('/tmp/kv-cloud-');
  const file = path.join(data, 'state.json');
  try {
    const { hashPassword } = await import('../lib/accounts.js');
    const keys = keyPair();
    const state = {
      version: 1, rev: 7,
      accounts: [{ id: 'a_old', email: 'old@example.org', ...(await hashPassword('the old password')), created: '2026-01-02T03:04:05.000Z' }],
      devices: [{ id: 'd_old', accountId: 'a_old', name: 'Old PC', platform: 'windows', publicKey: keys.publicKey, version: '1.0.1', created: '2026-01-02T03:04:05.000Z', lastSeen: null }],
      teamKeys: [{ id: 'k_old', accountId: 'a_old', name: 'Office', keyHash: crypto.createHash('sha256').update('kvt_old').digest('hex'), created: '2026-01-02T03:04:05.000Z' }],
      linkCodes: [],
    };
    fs.writeFileSync(file, JSON.stringify(state));
    const db = testDb();
    for (let run = 0; run < 2; run++) {
      const t = await startService({ data, db });
      try {
        // Imported and renamed the first time; the second time the file is left and not read.
        assert.equal(fs.existsSync(file), run === 1);
        assert.ok(fs.existsSync(file + '.imported'), 'kept as a backup');
        const r = await t.req('POST', '/api/signin', { email: 'old@example.org', password: 'the old password' }, { Origin: t.base });
        assert.equal(r.status, 200);
        const old = (await t.svc.store.listDevices()).filter((d) => d.name === 'Old PC');
        assert.deepEqual(old.map((d) => [d.id, d.publicKey]), [['d_old', keys.publicKey]], 'imported once');
        // The team key of the old file still links.
        const code = await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keyPair().publicKey, name: 'New', deployKey: 'kvt_old' });
        assert.equal((await t.req('POST', '/api/devices/token', { deviceCode: code.body.deviceCode })).status, 200);
      } finally {
        await t.close();
      }
      // A second run with the same file back is not imported twice.
      fs.copyFileSync(file + '.imported', file);
    }
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
  const d2 = fs.mkdtempSync('/tmp/kv-cloud-');
  const f2 = path.join(d2, 'state.json');
  try {
    for (const damaged of ['{"version":1,"accounts":[', '[]', '{"version":1,"accounts":{}}', '{"version":1,"accounts":[{"email":"x"}],"devices":[],"teamKeys":[],"linkCodes":[]}']) {
      fs.writeFileSync(f2, damaged);
      await assert.rejects(new Service({ data: d2, db: testDb(), listen: '127.0.0.1:0', quiet: true }).start(), StoreError);
      assert.equal(fs.readFileSync(f2, 'utf8'), damaged, 'the damaged file is left as it was');
    }
  } finally {
    fs.rmSync(d2, { recursive: true, force: true });
  }
});

test('the control interface needs its option and a loopback address', async () => {
  const t = await startService({ control: false });
  try {
    assert.equal((await t.req('GET', '/control/state')).status, 404);
  } finally {
    await t.close();
  }
  assert.throws(() => new Service({ listen: '0.0.0.0:0', control: true, quiet: true, data: fs.mkdtempSync('/tmp/kv-') }),
    /only allowed when the service listens on a loopback address/);
  const f = await startService();
  try {
    // Approving through the control interface works on a service without accounts.
    const code = (await f.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keyPair().publicKey, name: 'T' })).body;
    const approved = await f.control('codes/approve', { userCode: code.userCode });
    assert.equal(approved.status, 200);
    assert.equal((await f.req('POST', '/api/devices/token', { deviceCode: code.deviceCode })).body.deviceId, approved.body.deviceId);

    await f.control('http-fault', { path: '/api/devices/code', status: 500, count: 2 });
    const statuses = [];
    for (let i = 0; i < 3; i++) {
      statuses.push((await f.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keyPair().publicKey, name: 'x' })).status);
    }
    assert.deepEqual(statuses, [500, 500, 201]);
  } finally {
    await f.close();
  }
});
