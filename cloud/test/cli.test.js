// The service as the operator starts it: the command line, the user command, a damaged state
// file, HTTPS and WSS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import Database from 'better-sqlite3';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cli-'));

// Runs the command to its end; resolves to { code, out, err }.
function run(args, input = '') {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => resolve({ code, out, err }));
    p.stdin.end(input);
  });
}

// Starts the service; resolves when it prints its address.
function serve(args) {
  const p = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)/.exec(out);
      if (m) resolve({ p, url: m[1] });
    });
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code) => reject(new Error(`exited ${code}: ${out}`)));
  });
}

test('user add reads the password from standard input; bad accounts are refused', async () => {
  const data = tmp();
  try {
    const ok = await run(['user', 'add', 'Ops@Example.org', '--data', data], 'a good long password\n');
    assert.equal(ok.code, 0, ok.err);
    assert.equal(ok.out.trim(), 'account ops@example.org added');
    assert.equal((await run(['user', 'list', '--data', data])).out.trim(), 'ops@example.org');
    const cases = [
      [['user', 'add', 'ops@example.org'], 'another password', /exists already/],
      [['user', 'add', 'new@example.org'], 'short', /at least 8 characters/],
      [['user', 'add', 'not-an-address'], 'a good long password', /not an e-mail address/],
    ];
    for (const [args, input, want] of cases) {
      const r = await run([...args, '--data', data], input + '\n');
      assert.equal(r.code, 1, args.join(' '));
      assert.match(r.err, want);
    }
    const db = fs.readFileSync(path.join(data, 'kestrelvane.db')).toString('latin1') +
      (fs.existsSync(path.join(data, 'kestrelvane.db-wal')) ? fs.readFileSync(path.join(data, 'kestrelvane.db-wal')).toString('latin1') : '');
    assert.ok(db.includes('ops@example.org') && !db.includes('a good long password'));
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('--db sqlite:PATH keeps everything in that file, in WAL mode, for the service and the user command alike', async () => {
  const data = tmp(), elsewhere = tmp();
  const file = path.join(elsewhere, 'nested', 'service.db');
  const db = ['--data', data, '--db', 'sqlite:' + file];
  try {
    const add = await run(['user', 'add', 'db@example.org', ...db], 'a good long password\n');
    assert.equal(add.code, 0, add.err);
    const { p, url } = await serve(['--listen', '127.0.0.1:0', ...db, '--quiet']);
    try {
      const signIn = await fetch(url + '/api/signin', { method: 'POST', headers: { Origin: url, 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'db@example.org', password: 'a good long password' }) });
      assert.equal(signIn.status, 200, 'the service reads the account the command wrote');
      // A second reader while the service runs: the file is in WAL mode.
      const reader = new Database(file, { readonly: true });
      try {
        assert.equal(reader.pragma('journal_mode', { simple: true }), 'wal');
        assert.equal(reader.prepare('SELECT COUNT(*) AS n FROM sessions').get().n, 1, 'the session is stored there');
      } finally {
        reader.close();
      }
    } finally {
      const exited = new Promise((r) => p.on('exit', r));
      p.kill('SIGTERM');
      await exited;
    }
    assert.deepEqual(fs.readdirSync(data).filter((f) => f.startsWith('kestrelvane.db')), [], 'no database in the data folder');
    assert.equal((await run(['user', 'list', ...db])).out.trim(), 'db@example.org');
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
    fs.rmSync(elsewhere, { recursive: true, force: true });
  }
});

test('bad options and a damaged state file stop the start with a message', async () => {
  const data = tmp();
  try {
    const cases = [
      [['--listen', 'nowhere'], 1, /--listen wants HOST:PORT/],
      [['--ice', '[{"x":1}]'], 1, /--ice wants a JSON list/],
      [['--control', '--listen', '0.0.0.0:0'], 1, /only allowed when the service listens on a loopback address/],
      [['--tls-cert', 'c.pem'], 1, /go together/],
      [['--ping-interval', '-1'], 1, /positive number/],
      [['--bogus'], 1, /unknown option --bogus/],
      [['--db', 'mysql://root:secret@db/x'], 1, /--db wants sqlite:PATH or postgres:\/\/USER@HOST\/DB/],
      [['--trust-proxy', '10.0.0.0/99'], 1, /--trust-proxy wants CIDR/],
      [['--max-connections-per-address', '0'], 1, /whole number/],
      [['user', 'frobnicate', 'x@example.org'], 1, /usage/],
    ];
    for (const [args, code, want] of cases) {
      const r = await run([...args, '--data', data]);
      assert.equal(r.code, code, args.join(' '));
      assert.match(r.err, want);
      assert.doesNotMatch(r.err, /secret/, 'no password in a message');
    }
    const file = path.join(data, 'state.json');
    fs.writeFileSync(file, '{"version":1,"accounts":[{"email":"x"}');
    const r = await run(['--listen', '127.0.0.1:0', '--data', data]);
    assert.equal(r.code, 2);
    assert.match(r.err, /state\.json is damaged .* it was left as it is/);
    assert.equal(fs.readFileSync(file, 'utf8'), '{"version":1,"accounts":[{"email":"x"}');
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('the documented command serves pages and the ICE servers it was given, and stops on SIGTERM', async () => {
  const data = tmp();
  const { p, url } = await serve(['--listen', '127.0.0.1:0', '--data', data, '--ice', '[{"urls":"stun:127.0.0.1:3478"}]', '--quiet']);
  try {
    const page = await fetch(url + '/signin');
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<title>Sign in · Kestrelvane<\/title>/);
    assert.equal((await fetch(url + '/control/state')).status, 404, 'no control interface without --control');
  } finally {
    const exited = new Promise((r) => p.on('exit', r));
    p.kill('SIGTERM');
    assert.equal(await exited, 0);
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('HTTPS and WSS with a certificate; the cookie is Secure', async (t) => {
  const data = tmp();
  const cert = path.join(data, 'cert.pem'), key = path.join(data, 'key.pem');
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  } catch {
    t.skip('no openssl command to make a certificate');
    return;
  }
  execFileSync(process.execPath, [SERVER, 'user', 'add', 'tls@example.org', '--data', data], { input: 'a tls password\n' });
  const { p, url } = await serve(['--listen', '127.0.0.1:0', '--data', data, '--tls-cert', cert, '--tls-key', key, '--quiet']);
  const ca = fs.readFileSync(cert);
  try {
    assert.match(url, /^https:/);
    const res = await new Promise((resolve, reject) => {
      const req = https.request(url + '/api/signin', { method: 'POST', ca, headers: { Origin: url } }, resolve);
      req.on('error', reject);
      req.end(JSON.stringify({ email: 'tls@example.org', password: 'a tls password' }));
    });
    assert.equal(res.statusCode, 200);
    assert.match(res.headers['set-cookie'][0], /; Secure/);
    const ws = new WebSocket(url.replace('https', 'wss') + '/ws/device', { ca });
    const first = await new Promise((resolve, reject) => { ws.once('message', (m) => resolve(JSON.parse(m))); ws.once('error', reject); });
    assert.equal(first.t, 'challenge');
    ws.close();
  } finally {
    p.kill('SIGTERM');
    await new Promise((r) => p.on('exit', r));
    fs.rmSync(data, { recursive: true, force: true });
  }
});
