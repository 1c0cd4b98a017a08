#!/usr/bin/env node
// Benchmark (not a test): link, sign-in and relay rates of one service process on each store.
//   node cloud/bench/store.js [--stores sqlite,postgres] [--links 300] [--signins 200] [--messages 5000] [--parallel 16]
// For each store the service runs as a child process (SQLite in a temporary folder; PostgreSQL
// 15 started for the run in a temporary folder, with fsync on as a real server has it). This
// process plays the agents, the dashboard and a viewer, on loopback.
//  * link: POST /api/devices/code, the dashboard's POST /api/account/link, the agent's poll
//    with the approval (three requests, four writes);
//  * sign-in: POST /api/signin with the right password (one scrypt hash, one write), each for
//    an account of its own from an address of its own (X-Forwarded-For), so that no limit applies;
//  * relay: "ice" messages from a viewer to its device (no store work; for comparison; the
//    viewer's message budget is lifted for the run).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startPostgres } from '../test/postgres.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, def) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : def; };
const stores = arg('--stores', 'sqlite,postgres').split(',');
const LINKS = Number(arg('--links', 300)), SIGNINS = Number(arg('--signins', 200)), MESSAGES = Number(arg('--messages', 5000));
const PARALLEL = Number(arg('--parallel', 16));
const EMAIL = 'bench@example.org', PASSWORD = 'benchmark password';

function serve(db, data) {
  const p = spawn(process.execPath, [path.join(HERE, '..', 'server.js'), '--listen', '127.0.0.1:0', '--data', data, '--quiet', '--control',
    '--trust-proxy', '127.0.0.1/32', '--max-link-codes', '100000', '--max-link-codes-per-address', '100000',
    // The relay's own speed, not the viewer's budget.
    '--viewer-message-rate', '1000000', '--viewer-message-burst', '1000000', ...(db ? ['--db', db] : [])],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)/.exec(out), t = /control token: (\S+)/.exec(out);
      if (m && t) resolve({ p, base: m[1], token: t[1] });
    });
    p.on('exit', () => reject(new Error('the service ended: ' + out)));
  });
}

// Runs n jobs, `PARALLEL` at a time; returns jobs per second.
async function rate(n, job) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: PARALLEL }, async () => { while (next < n) await job(next++); }));
  return n / (Number(process.hrtime.bigint() - t0) / 1e9);
}

async function run(kind) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-'));
  const db = kind === 'postgres' ? startPostgres({ durable: true }).newDatabase() : '';
  const svc = await serve(db, data);
  const { base } = svc;
  const req = async (p, body, headers = {}) => {
    const res = await fetch(base + p, { method: 'POST', headers: { 'Content-Type': 'application/json',
      ...(p.startsWith('/control/') ? { Authorization: `Bearer ${svc.token}` } : {}), ...headers }, body: JSON.stringify(body) });
    return { status: res.status, body: await res.json(), headers: res.headers };
  };
  try {
    await req('/control/users', { email: EMAIL, password: PASSWORD });
    const first = await req('/api/signin', { email: EMAIL, password: PASSWORD }, { Origin: base });
    const cookie = first.headers.get('set-cookie').split(';')[0];
    const who = { Cookie: cookie, Origin: base };
    // Codes typed on the dashboard are limited per account (60 in 10 minutes): one account
    // for every 50 links, each approving from an address of its own.
    const approvers = [];
    for (let k = 0; k < Math.ceil(LINKS / 50); k++) {
      const email = `approver${k}@example.org`;
      await req('/control/users', { email, password: PASSWORD });
      const r = await req('/api/signin', { email, password: PASSWORD }, { Origin: base, 'X-Forwarded-For': `10.7.0.${k}` });
      approvers.push({ Cookie: r.headers.get('set-cookie').split(';')[0], Origin: base, 'X-Forwarded-For': `10.7.0.${k}` });
    }

    const links = await rate(LINKS, async (i) => {
      const pk = crypto.generateKeyPairSync('ed25519').publicKey.export({ format: 'jwk' }).x;
      const code = await req('/api/devices/code', { platform: 'windows', publicKey: pk, name: 'Bench ' + i }, { 'X-Forwarded-For': `10.9.${(i >> 8) & 255}.${i & 255}` });
      const ok = await req('/api/account/link', { code: code.body.userCode, accept: true }, approvers[Math.floor(i / 50)]);
      const tok = await req('/api/devices/token', { deviceCode: code.body.deviceCode });
      if (code.status !== 201 || ok.status !== 200 || tok.status !== 200) throw new Error(`link: ${code.status} ${ok.status} ${tok.status}`);
    });
    // Each sign-in for an account of its own from an address of its own: the limits on one
    // e-mail from new addresses would otherwise (rightly) slow them down.
    for (let i = 0; i < SIGNINS; i++) await req('/control/users', { email: `user${i}@example.org`, password: PASSWORD });
    const signins = await rate(SIGNINS, async (i) => {
      const r = await req('/api/signin', { email: `user${i}@example.org`, password: PASSWORD }, { Origin: base, 'X-Forwarded-For': `10.6.${(i >> 8) & 255}.${i & 255}` });
      if (r.status !== 200) throw new Error('sign-in: ' + r.status);
    });

    // Relay: a device and a viewer; the viewer sends, the device counts.
    const keys = crypto.generateKeyPairSync('ed25519');
    const code = await req('/api/devices/code', { platform: 'windows', publicKey: keys.publicKey.export({ format: 'jwk' }).x, name: 'Relay' });
    const approved = await req('/control/codes/approve', { userCode: code.body.userCode, email: EMAIL });
    const ws = base.replace(/^http/, 'ws');
    const device = new WebSocket(ws + '/ws/device');
    await new Promise((resolve) => device.once('message', (m) => {
      const nonce = Buffer.from(JSON.parse(m).nonce, 'base64');
      device.send(JSON.stringify({ t: 'auth', deviceId: approved.body.deviceId, signature: crypto.sign(null, nonce, keys.privateKey).toString('base64url') }));
      device.once('message', resolve);
    }));
    const viewer = new WebSocket(ws + '/ws/viewer', { headers: who });
    await new Promise((r) => viewer.once('open', r));
    viewer.send(JSON.stringify({ t: 'join', device: approved.body.deviceId }));
    await new Promise((r) => viewer.once('message', r));
    let got = 0, done;
    const all = new Promise((r) => { done = r; });
    device.on('message', (m) => { if (JSON.parse(m).t === 'ice' && ++got === MESSAGES) done(); });
    const t0 = process.hrtime.bigint();
    for (let j = 0; j < MESSAGES; j++) viewer.send(JSON.stringify({ t: 'ice', candidate: { candidate: 'candidate:' + j } }));
    await all;
    const relaySeconds = Number(process.hrtime.bigint() - t0) / 1e9;
    viewer.close();
    device.close();
    return { kind, links, signins, relay: MESSAGES / relaySeconds };
  } finally {
    svc.p.kill('SIGTERM');
    await new Promise((r) => svc.p.on('exit', r));
    fs.rmSync(data, { recursive: true, force: true });
  }
}

const rows = [];
for (const kind of stores) rows.push(await run(kind));
console.log(`\n${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}; ${PARALLEL} requests at a time`);
console.log('| store | links/s (3 requests each) | sign-ins/s | relayed messages/s |\n|---|---|---|---|');
for (const r of rows) console.log(`| ${r.kind} | ${r.links.toFixed(1)} | ${r.signins.toFixed(1)} | ${r.relay.toFixed(0)} |`);
process.exit(0);
