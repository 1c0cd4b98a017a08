#!/usr/bin/env node
// Benchmark (not a test): how many authenticated, idle device connections one service process
// holds, the memory each costs, and the relay latency of an "ice" message from a viewer to its
// device while the others stay connected. Everything runs on loopback.
//   node cloud/bench/connections.js [--steps 1000,5000,10000,19000] [--samples 500]
// The service runs as a child process (with --expose-gc, so memory is measured after a
// collection); this process plays the devices and the viewer.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { hashPassword } from '../lib/accounts.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, def) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : def; };
const steps = arg('--steps', '1000,5000,10000,19000').split(',').map(Number);
const samples = Number(arg('--samples', 500));
const N = Math.max(...steps);
const EMAIL = 'bench@example.org', PASSWORD = 'benchmark password';

const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-'));
console.log(`preparing ${N} device identities…`);
const devices = [];
for (let i = 0; i < N; i++) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  devices.push({ id: 'd_bench' + i, x: publicKey.export({ format: 'jwk' }).x, privateKey });
}
const account = { id: 'a_bench', email: EMAIL, ...(await hashPassword(PASSWORD)), created: new Date().toISOString() };
fs.writeFileSync(path.join(data, 'state.json'), JSON.stringify({
  version: 1, rev: 1, accounts: [account], teamKeys: [], linkCodes: [],
  devices: devices.map((d) => ({ id: d.id, accountId: account.id, name: d.id, platform: 'windows', publicKey: d.x, version: '', created: '', lastSeen: null })),
}));

// All connections come from one loopback address: lift the per-address cap for the run.
const svc = spawn(process.execPath, ['--expose-gc', path.join(HERE, '..', 'server.js'), '--listen', '127.0.0.1:0', '--data', data, '--quiet', '--control',
  '--max-connections-per-address', String(N + 100)], { stdio: ['ignore', 'pipe', 'inherit'] });
const [base, token] = await new Promise((resolve, reject) => {
  let out = '';
  svc.stdout.on('data', (d) => {
    out += d;
    const m = /listening on (\S+)/.exec(out), t = /control token: (\S+)/.exec(out);
    if (m && t) resolve([m[1], t[1]]);
  });
  svc.on('exit', () => reject(new Error('the service ended')));
});
const wsBase = base.replace(/^http/, 'ws');
const post = async (p, body, headers = {}) => (await fetch(base + p, { method: 'POST',
  headers: { 'Content-Type': 'application/json', ...(p.startsWith('/control/') ? { Authorization: `Bearer ${token}` } : {}), ...headers },
  body: JSON.stringify(body) })).json();
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${svc.pid}/status`, 'utf8'))[1]) * 1024;
const settle = async () => { await new Promise((r) => setTimeout(r, 1500)); await post('/control/gc', {}); await post('/control/gc', {}); };

function connectDevice(d) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(wsBase + '/ws/device', { perMessageDeflate: false });
    ws.on('error', reject);
    ws.once('message', (m) => {
      const nonce = Buffer.from(JSON.parse(m).nonce, 'base64');
      ws.send(JSON.stringify({ t: 'auth', deviceId: d.id, signature: crypto.sign(null, nonce, d.privateKey).toString('base64url') }));
      ws.once('message', (r) => (JSON.parse(r).t === 'ready' ? resolve(ws) : reject(new Error('no ready'))));
    });
    ws.on('close', (code) => reject(new Error('closed ' + code)));
  });
}

// One viewer joined to device 0; "ice" messages one at a time, timed from send to arrival at
// the device (one-way, same clock) and back (the device answers with an "ice" of its own).
async function latency(deviceWs) {
  const signin = await fetch(base + '/api/signin', { method: 'POST', headers: { Origin: base }, body: JSON.stringify({ email: EMAIL, password: PASSWORD }) });
  const cookie = signin.headers.get('set-cookie').split(';')[0];
  const viewer = new WebSocket(wsBase + '/ws/viewer', { headers: { Cookie: cookie, Origin: base } });
  await new Promise((r) => viewer.once('open', r));
  viewer.send(JSON.stringify({ t: 'join', device: devices[0].id, perms: { control: true } }));
  const sid = await new Promise((r) => deviceWs.on('message', function f(m) {
    const msg = JSON.parse(m);
    if (msg.t === 'viewer-join') { deviceWs.off('message', f); r(msg.sid); }
  }));
  const oneWay = [], roundTrip = [];
  let sentAt = 0, resolveRound;
  deviceWs.on('message', (m) => {
    const msg = JSON.parse(m);
    if (msg.t !== 'ice') return;
    oneWay.push(Number(process.hrtime.bigint() - BigInt(msg.candidate.sdpMid)) / 1e6);
    deviceWs.send(JSON.stringify({ t: 'ice', sid, candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0' } }));
  });
  viewer.on('message', (m) => { if (JSON.parse(m).t === 'ice') resolveRound(); });
  for (let i = 0; i < samples; i++) {
    const done = new Promise((r) => (resolveRound = r));
    sentAt = process.hrtime.bigint();
    viewer.send(JSON.stringify({ t: 'ice', candidate: { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', sdpMid: String(sentAt), sdpMLineIndex: 0 } }));
    await done;
    roundTrip.push(Number(process.hrtime.bigint() - sentAt) / 1e6);
  }
  viewer.close();
  deviceWs.removeAllListeners('message');
  const q = (a, p) => a.slice().sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))].toFixed(2);
  return { oneWay: `${q(oneWay, 0.5)} / ${q(oneWay, 0.99)}`, roundTrip: `${q(roundTrip, 0.5)} / ${q(roundTrip, 0.99)}` };
}

await settle();
const rss0 = rss();
console.log(`service ${base}, pid ${svc.pid}, idle RSS ${(rss0 / 2 ** 20).toFixed(1)} MiB`);
const open = [];
const rows = [];
try {
  for (const target of steps) {
    const t0 = Date.now();
    while (open.length < target) {
      const batch = devices.slice(open.length, Math.min(target, open.length + 200));
      open.push(...(await Promise.all(batch.map(connectDevice))));
    }
    const rate = (target - (rows.at(-1)?.n || 0)) / ((Date.now() - t0) / 1000);
    await settle();
    const state = await (await fetch(base + '/control/state')).json();
    const r = rss();
    const lat = await latency(open[0]);
    rows.push({ n: target, online: state.onlineDevices, rss: r, heap: state.memory.heapUsed, rate, ...lat });
    console.log(`${target} connected (${state.onlineDevices} online in the service): RSS ${(r / 2 ** 20).toFixed(1)} MiB, ` +
      `${((r - rss0) / target / 1024).toFixed(1)} KiB per connection, heap ${(state.memory.heapUsed / 2 ** 20).toFixed(1)} MiB, ` +
      `${rate.toFixed(0)} handshakes/s; ice one-way p50/p99 ${lat.oneWay} ms, round trip ${lat.roundTrip} ms`);
  }
} catch (e) {
  console.log(`stopped at ${open.length} connections: ${e.message}`);
}
console.log('\n| connections | service RSS | per connection | heap used | handshakes/s | "ice" one-way p50 / p99 | round trip p50 / p99 |');
console.log('|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.n} | ${(r.rss / 2 ** 20).toFixed(0)} MiB | ${((r.rss - rss0) / r.n / 1024).toFixed(1)} KiB | ${(r.heap / 2 ** 20).toFixed(0)} MiB | ${r.rate.toFixed(0)} | ${r.oneWay} ms | ${r.roundTrip} ms |`);
}
for (const ws of open) ws.terminate();
svc.kill();
fs.rmSync(data, { recursive: true, force: true });
process.exit(0);
