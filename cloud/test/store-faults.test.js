// The store under faults, with the service as the operator runs it (a process of its own): a
// full disk (a small tmpfs in a private mount namespace), kill -9 in the middle of writes,
// operator commands while the dashboard changes things, and restarts. What was acknowledged
// must be there afterwards; what could not be stored must not have been acknowledged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { testDb, STORE, open, sleep } from './helpers.js';
import { startPostgres } from './postgres.js';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
const PASSWORD = 'correct horse battery';

// Starts server.js (through `prefix`, e.g. nsenter); resolves when it printed its address and token.
function serve(args, prefix = []) {
  const cmd = prefix.length ? prefix[0] : process.execPath;
  const argv = prefix.length ? [...prefix.slice(1), process.execPath, SERVER, ...args] : [SERVER, ...args];
  const p = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    const done = () => {
      const url = /listening on (\S+)/.exec(out)?.[1];
      const token = /control token: (\S+)/.exec(out)?.[1];
      if (url && token) resolve(client(p, url, token));
    };
    p.stdout.on('data', (d) => { out += d; done(); });
    p.stderr.on('data', (d) => { out += d; });
    p.on('exit', (code) => reject(new Error(`the service ended (${code}): ${out}`)));
  });
}

function client(p, base, token) {
  const c = {
    p, base,
    exited: new Promise((r) => p.on('exit', (code, sig) => r(sig || code))),
    async req(method, route, body, headers = {}) {
      const auth = route.startsWith('/control/') ? { Authorization: `Bearer ${token}` } : {};
      const res = await fetch(base + route, {
        method, headers: { 'Content-Type': 'application/json', ...auth, ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      let parsed = text;
      try { parsed = JSON.parse(text); } catch { /* not JSON */ }
      return { status: res.status, body: parsed, headers: res.headers };
    },
    async signIn(email) {
      const r = await c.req('POST', '/api/signin', { email, password: PASSWORD }, { Origin: base });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      return { Cookie: r.headers.get('set-cookie').split(';')[0], Origin: base };
    },
    async stop(signal = 'SIGTERM') { p.kill(signal); return c.exited; },
  };
  return c;
}

const args = (data, db) => ['--listen', '127.0.0.1:0', '--data', data, '--control', '--quiet', ...(db ? ['--db', db] : [])];
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'kv-faults-'));
const keysOf = async (svc, who) => (await svc.req('GET', '/api/account/teamkeys', undefined, who)).body.keys.map((k) => k.id);

function canUnshare() {
  if (process.getuid() !== 0) return false;
  return spawnSync('unshare', ['-m', 'true']).status === 0;
}

test('a full disk: writes answer 503 and are not acknowledged, the service recovers by itself, nothing acknowledged is lost', { skip: STORE !== 'sqlite' ? 'the SQLite file on a full disk' : !canUnshare() && 'needs root for a private mount namespace' }, async () => {
  const dir = tmp();
  // A mount namespace of its own with a 3 MiB tmpfs on the data folder, held by a sleeping process.
  const holder = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    `mount -t tmpfs -o size=3m,mode=0700 kvfull "${dir}" && echo ready && exec sleep 600`], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((r) => holder.stdout.once('data', r));
  const ns = ['nsenter', '-t', String(holder.pid), '-m', '--'];
  const inNs = (script) => spawnSync('nsenter', ['-t', String(holder.pid), '-m', '--', 'sh', '-c', script], { encoding: 'utf8' });
  let svc;
  try {
    svc = await serve(args(dir), ns);
    assert.equal((await svc.req('POST', '/control/users', { email: 'full@example.org', password: PASSWORD })).status, 201);
    const who = await svc.signIn('full@example.org');
    const acked = [];
    const make = async (name) => {
      const r = await svc.req('POST', '/api/account/teamkeys/create', { name }, who);
      if (r.status === 201) acked.push(r.body.id);
      return r.status;
    };
    for (let i = 0; i < 5; i++) assert.equal(await make('before ' + i), 201);

    // Fill the disk to the last byte.
    inNs(`cat /dev/zero > "${dir}/fill" 2>/dev/null; sync`);
    assert.match(inNs(`df -k "${dir}" | tail -1`).stdout, /\s0\s+100%/);
    const statuses = [];
    for (let i = 0; i < 20; i++) statuses.push(await make('during ' + i));
    assert.ok(statuses.includes(503), `some writes could not be stored: ${statuses}`);
    assert.ok(statuses.every((s) => s === 201 || s === 503), String(statuses));
    const full = await svc.req('POST', '/api/account/teamkeys/create', { name: 'x' }, who);
    if (full.status === 503) {
      assert.match(full.body.error, /can't store that right now/);
      assert.ok(full.headers.get('retry-after'));
    }
    // Linking answers 503 too, which the agent treats as a server error to retry.
    const link = await svc.req('POST', '/api/devices/code', { publicKey: 'A'.repeat(42) + 'E', name: 'x' });
    assert.ok([201, 503].includes(link.status));

    // Space again: the next writes succeed without a restart.
    inNs(`rm -f "${dir}/fill"`);
    for (let i = 0; i < 3; i++) assert.equal(await make('after ' + i), 201);
    const listed = await keysOf(svc, who);
    assert.deepEqual([...listed].sort(), [...acked].sort(), 'exactly what was acknowledged');

    // A restart keeps all of it, and the session.
    await svc.stop();
    svc = await serve(args(dir), ns);
    assert.deepEqual((await keysOf(svc, who)).sort(), [...acked].sort());
  } finally {
    await svc?.stop().catch(() => {});
    holder.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('kill -9 in the middle of writes: every acknowledged write is there after the restart', async () => {
  const data = tmp();
  const db = testDb();
  let svc;
  try {
    svc = await serve(args(data, db));
    await svc.req('POST', '/control/users', { email: 'kill@example.org', password: PASSWORD });
    const who = await svc.signIn('kill@example.org');
    const acked = [];
    let stop = false;
    const writer = async (w) => {
      for (let i = 0; !stop; i++) {
        try {
          const r = await svc.req('POST', '/api/account/teamkeys/create', { name: `w${w} ${i}` }, who);
          if (r.status === 201) acked.push(r.body.id);
          if (acked.length >= 90) return;
        } catch { return; }
      }
    };
    const writers = Array.from({ length: 6 }, (_, w) => writer(w));
    while (acked.length < 30) await sleep(5);
    svc.p.kill('SIGKILL');
    await svc.exited;
    stop = true;
    await Promise.all(writers);
    svc = await serve(args(data, db));
    const kept = new Set(await keysOf(svc, who));
    const lost = acked.filter((id) => !kept.has(id));
    assert.deepEqual(lost, [], 'acknowledged, then lost');
    assert.ok(kept.size >= 30);
  } finally {
    await svc?.stop().catch(() => {});
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('operator commands while the service runs and the dashboard changes things: no lost update', async () => {
  const data = tmp();
  const db = testDb();
  const cli = (words, input = '') => new Promise((resolve) => {
    const p = spawn(process.execPath, [SERVER, ...words, '--data', data, ...(db ? ['--db', db] : [])], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => resolve({ code, out, err }));
    p.stdin.end(input);
  });
  let svc;
  try {
    svc = await serve(args(data, db));
    await svc.req('POST', '/control/users', { email: 'dash@example.org', password: PASSWORD });
    const who = await svc.signIn('dash@example.org');
    // Eight accounts added by the command while the dashboard makes keys.
    const adds = Array.from({ length: 8 }, (_, i) => cli(['user', 'add', `op${i}@example.org`], PASSWORD + '\n'));
    const keys = Array.from({ length: 8 }, (_, i) => svc.req('POST', '/api/account/teamkeys/create', { name: 'k' + i }, who));
    const results = await Promise.all(adds);
    for (const r of results) assert.equal(r.code, 0, r.err);
    assert.ok((await Promise.all(keys)).every((r) => r.status === 201));
    const list = (await cli(['user', 'list'])).out.trim().split('\n');
    assert.deepEqual(list, ['dash@example.org', ...Array.from({ length: 8 }, (_, i) => `op${i}@example.org`)].sort());
    assert.equal((await keysOf(svc, who)).length, 8);
    // Each new account signs in at once.
    const op = await svc.signIn('op3@example.org');

    // A new password ends that account's sessions; removing an account ends it for good.
    const pw = await cli(['user', 'passwd', 'op3@example.org'], 'a brand new password\n');
    assert.equal(pw.code, 0, pw.err);
    assert.equal((await svc.req('GET', '/api/account', undefined, op)).status, 401);
    assert.equal((await svc.req('POST', '/api/signin', { email: 'op3@example.org', password: 'a brand new password' }, { Origin: svc.base })).status, 200);
    assert.equal((await cli(['user', 'remove', 'op4@example.org'])).code, 0);
    assert.equal((await cli(['user', 'remove', 'op4@example.org'])).code, 1);
    assert.equal((await svc.req('POST', '/api/signin', { email: 'op4@example.org', password: PASSWORD }, { Origin: svc.base })).status, 401);
    assert.equal((await cli(['user', 'passwd', 'nobody@example.org'], 'whatever password\n')).code, 1);
  } finally {
    await svc?.stop().catch(() => {});
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('a restart signs nobody out and keeps quick-support codes', async () => {
  const data = tmp();
  const db = testDb();
  let svc;
  try {
    svc = await serve(args(data, db));
    await svc.req('POST', '/control/users', { email: 'stay@example.org', password: PASSWORD });
    const who = await svc.signIn('stay@example.org');
    const code = (await svc.req('POST', '/api/support/start', { name: 'Kept PC', version: '1.0.2' })).body;
    assert.equal(await svc.stop(), 0);
    svc = await serve(args(data, db));
    assert.equal((await svc.req('GET', '/api/account', undefined, who)).status, 200, 'still signed in');
    const agent = await open(svc.base.replace('http', 'ws') + '/ws/support');
    agent.sendJSON({ t: 'auth', code: code.code, secret: code.secret });
    await agent.kind('ready');
    agent.close();
    // Signing out ends the stored session too.
    assert.equal((await svc.req('POST', '/api/signout', {}, { ...who, Origin: svc.base })).status, 200);
    assert.equal((await svc.req('GET', '/api/account', undefined, who)).status, 401);
  } finally {
    await svc?.stop().catch(() => {});
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('a store that fails writes (injected) answers 503 on every writing route, and works again after', async () => {
  const data = tmp();
  const db = testDb();
  let svc;
  try {
    svc = await serve(args(data, db));
    await svc.req('POST', '/control/users', { email: 'inj@example.org', password: PASSWORD });
    const who = await svc.signIn('inj@example.org');
    const writes = [
      ['POST', '/api/account/teamkeys/create', { name: 'x' }, who],
      ['POST', '/api/devices/code', { publicKey: 'A'.repeat(42) + 'E', name: 'x' }, {}],
      ['POST', '/api/support/start', { name: 'x' }, {}],
      ['POST', '/api/signin', { email: 'inj@example.org', password: PASSWORD }, { Origin: svc.base }],
    ];
    for (const [method, route, body, headers] of writes) {
      await svc.req('POST', '/control/store-fault', { count: 1 });
      const r = await svc.req(method, route, body, headers);
      assert.equal(r.status, 503, route);
      const again = await svc.req(method, route, body, headers);
      assert.ok(again.status < 300, `${route} again: ${again.status}`);
    }
  } finally {
    await svc?.stop().catch(() => {});
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('the database goes away: 503 while it is down, served again when it is back, without a restart', { skip: STORE !== 'postgres' && 'a PostgreSQL outage' }, async () => {
  const data = tmp();
  const db = testDb();
  const pg = startPostgres();
  let svc;
  try {
    svc = await serve(args(data, db));
    await svc.req('POST', '/control/users', { email: 'down@example.org', password: PASSWORD });
    const who = await svc.signIn('down@example.org');
    assert.equal((await svc.req('POST', '/api/account/teamkeys/create', { name: 'before' }, who)).status, 201);
    pg.halt();
    try {
      const during = await svc.req('POST', '/api/account/teamkeys/create', { name: 'during' }, who);
      assert.equal(during.status, 503);
      assert.equal((await svc.req('POST', '/api/devices/code', { publicKey: 'A'.repeat(42) + 'E', name: 'x' })).status, 503);
      assert.equal((await svc.req('GET', '/signin')).status, 200, 'pages without the store still served');
    } finally {
      pg.resume();
    }
    let after;
    for (let i = 0; i < 50; i++) {
      after = await svc.req('POST', '/api/account/teamkeys/create', { name: 'after' }, who);
      if (after.status === 201) break;
      await sleep(100);
    }
    assert.equal(after.status, 201);
    assert.equal((await svc.req('GET', '/api/account/teamkeys', undefined, who)).body.keys.length, 2);
  } finally {
    await svc?.stop().catch(() => {});
    fs.rmSync(data, { recursive: true, force: true });
  }
});
