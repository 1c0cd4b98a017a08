#!/usr/bin/env node
// Benchmark (not a test): idle authenticated agents spread over several instances on one
// PostgreSQL and one Redis bus, the memory each connection costs, and a relay probe: one
// viewer on one instance and its device on another, "ice" messages one at a time through the
// bus, timed one way (viewer to device) and back, at each step of connected devices.
//   node cloud/bench/scale.js [--instances N] [--steps 10000,25000,50000,75000,100000] [--samples 300]
//                             [--out DIR] [--name scale]   (NAME.json and NAME.png; default cloud/bench)
//   node cloud/bench/scale.js --plot cloud/bench/scale.json        (the plot of a run again)
// Everything runs on loopback; PostgreSQL and Redis are started for the run in temporary
// folders (as the tests do). Each process's descriptor limit is raised as far as the system
// allows (prlimit); instances and the processes that play agents are sized to fit under it:
// without --instances, as many instances as the largest step needs under that limit, and the
// agents of each instance come from source addresses of their own (127.0.A.B), at most
// PER_SOURCE connections from each, so that no address runs out of ports.
import { spawn, fork, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import Redis from 'ioredis';
import { hashPassword } from '../lib/accounts.js';
import { openStore } from '../lib/store/index.js';
import { startPostgres } from '../test/postgres.js';
import { startRedis } from '../test/redis.js';
import { deviceKey, publicKeyOf } from './keys.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, def) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : def; };
const steps = arg('--steps', '10000,25000,50000,75000,100000').split(',').map(Number);
const samples = Number(arg('--samples', 300));
const OUT = arg('--out', HERE);
const NAME = arg('--name', 'scale');
const N = Math.max(...steps);
const EMAIL = 'bench@example.org', PASSWORD = 'benchmark password';
const SECRET = crypto.randomBytes(8).toString('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The plot: memory of the instances and the relay's p99 against connected devices.
function plot(rows, instances, png) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-plot-'));
  try {
    const dat = path.join(dir, 'scale.dat');
    fs.writeFileSync(dat, rows.map((r) => `${r.n} ${(r.rss / 2 ** 20).toFixed(1)} ${Number(r.rtP99 ?? NaN).toFixed(3)} ${Number(r.oneWayP99 ?? NaN).toFixed(3)}`).join('\n') + '\n');
    execFileSync('gnuplot', ['-e', [
      `set terminal pngcairo size 900,540 font "DejaVu Sans,11"`, `set output "${png}"`,
      `set title "${instances} instances, PostgreSQL + Redis, one 2-core machine"`, 'set xlabel "idle authenticated agents connected"',
      'set ylabel "RSS of the instances (MiB)"', 'set y2label "relay p99 (ms)"', 'set ytics nomirror', 'set y2tics', 'set yrange [0:*]', 'set y2range [0:*]',
      'set key top left', 'set grid',
      `plot "${dat}" using 1:2 with linespoints lw 2 title "memory", "" using 1:3 axes x1y2 with linespoints lw 2 title "round trip p99", "" using 1:4 axes x1y2 with linespoints lw 2 dt 2 title "one way p99"`,
    ].join('; ')]);
    console.log(`plot: ${png}`);
  } catch (e) {
    console.log(`no plot: ${e.message}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// --plot FILE.json: only draws the plot of an earlier run (next to the file, as .png).
if (arg('--plot')) {
  const f = arg('--plot');
  const r = JSON.parse(fs.readFileSync(f, 'utf8'));
  plot(r.rows, r.instances, f.replace(/\.json$/, '') + '.png');
  process.exit(0);
}

// The descriptor limit: as high as prlimit may set it (root without CAP_SYS_RESOURCE, as in a
// container, cannot pass the hard limit).
const hardLimit = Number(execFileSync('sh', ['-c', 'ulimit -Hn']).toString().trim());
let FD = hardLimit;
for (const want of [1048576, 262144]) {
  try { execFileSync('prlimit', [`--nofile=${want}:${want}`, 'true'], { stdio: 'ignore' }); FD = want; break; } catch { /* not allowed */ }
}
const limited = (cmd, args) => (FD > hardLimit ? ['prlimit', [`--nofile=${FD}:${FD}`, cmd, ...args]] : [cmd, args]);
// What one instance keeps open besides its agents: its store pool, the bus, probes, files.
const SPARE = 2500;
const INSTANCES = Number(arg('--instances', Math.max(2, Math.ceil(N / (FD - SPARE)))));
const perInstance = Math.ceil(N / INSTANCES);
// Loopback source ports per address: 32768 to 60999 by default; kept well below.
const PER_SOURCE = 20000;
console.log(`descriptor limit per process: ${FD}${FD > hardLimit ? ' (raised)' : ' (the hard limit; it cannot be raised here)'}; ` +
  `${N} agents over ${INSTANCES} instances (${perInstance} each)`);
// The machine's load (other work shares it): one-minute load average, and the cores.
const load = () => Number(os.loadavg()[0].toFixed(1));
console.log(`${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} at the start`);
if (perInstance + 200 > FD) {
  console.log(`${N} devices over ${INSTANCES} instances is ${perInstance} per instance, over the limit: use more instances or fewer devices`);
  process.exit(2);
}

// The store with N devices of one account, made through the service's own import.
const pg = startPostgres();
const db = pg.newDatabase();
const redis = startRedis();
const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-scale-'));
console.log(`preparing ${N} devices…`);
const account = { id: 'a_bench', email: EMAIL, ...(await hashPassword(PASSWORD)), created: new Date().toISOString() };
const devices = [];
for (let i = 0; i < N; i++) {
  devices.push({ id: 'd_scale' + i, accountId: account.id, name: 'PC ' + i, platform: 'windows', publicKey: publicKeyOf(deviceKey(SECRET, i)), version: '', created: '', lastSeen: null });
}
const probeKey = crypto.generateKeyPairSync('ed25519');
devices.push({ id: 'd_probe', accountId: account.id, name: 'probe', platform: 'windows', publicKey: probeKey.publicKey.export({ format: 'jwk' }).x, version: '', created: '', lastSeen: null });
fs.writeFileSync(path.join(data, 'state.json'), JSON.stringify({ version: 1, rev: 1, accounts: [account], teamKeys: [], linkCodes: [], devices }));
await (await openStore({ db, data })).close();

// The instances (and the processes below) end with the benchmark, however it ends.
const instances = [];
const children = [];
const stopChildren = () => { for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } } };
process.on('exit', stopChildren);
for (const sig of ['SIGINT', 'SIGTERM']) process.prependListener(sig, stopChildren);
for (let i = 0; i < INSTANCES; i++) {
  const [cmd, args] = limited(process.execPath, ['--expose-gc', path.join(HERE, '..', 'server.js'), '--listen', '127.0.0.1:0',
    '--data', path.join(data, 'i' + i), '--db', db, '--bus', redis.url, '--instance', 'bench' + i, '--quiet', '--control',
    '--max-connections-per-address', String(N + 1000)]);
  const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(p);
  const [base, token] = await new Promise((resolve, reject) => {
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)/.exec(out), t = /control token: (\S+)/.exec(out);
      if (m && t) resolve([m[1], t[1]]);
    });
    p.on('exit', () => reject(new Error('an instance ended: ' + out)));
  });
  const pid = Number(execFileSync('sh', ['-c', `pgrep -P ${p.pid} node || echo ${p.pid}`]).toString().trim().split('\n')[0]);
  instances.push({ p, pid, base, token, port: Number(new URL(base).port) });
}
const ctl = async (inst, p, body) => (await fetch(inst.base + '/control/' + p, { method: body ? 'POST' : 'GET', signal: AbortSignal.timeout(120000),
  headers: { Authorization: `Bearer ${inst.token}`, 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined })).json();
// Devices online on one instance, from its /metrics (cheap at any count, unlike the control
// interface's whole state).
const onlineOn = async (inst) => Number(/^kv_devices_online (\d+)/m.exec(await (await fetch(inst.base + '/metrics', { signal: AbortSignal.timeout(60000) })).text())?.[1] || 0);
const rssOf = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const redisClient = new Redis(redis.socket);
const redisRss = async () => Number(/used_memory_rss:(\d+)/.exec(await redisClient.info('memory'))[1]);
async function memory() {
  await sleep(1500);
  for (const inst of instances) { await ctl(inst, 'gc', {}); await ctl(inst, 'gc', {}); }
  return { instances: instances.reduce((s, i) => s + rssOf(i.pid), 0), redis: await redisRss() };
}
// CPU time the instances use while the agents sit idle (pings and pongs every 25 s, presence
// renewals), over one ping period: in cores (1.0 = one core busy all the time).
const cpuTicks = (pid) => { const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' '); return Number(f[11]) + Number(f[12]); };
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
async function idleCpu(seconds = 25) {
  const a = instances.map((i) => cpuTicks(i.pid));
  await sleep(seconds * 1000);
  return instances.reduce((sum, i, k) => sum + (cpuTicks(i.pid) - a[k]) / TICK, 0) / seconds;
}
async function loopDelayP99() {
  let worst = 0;
  for (const inst of instances) {
    // Measured with a 10 ms timer: what lies beyond those 10 ms is the delay.
    const m = /^nodejs_eventloop_lag_p99_seconds (\S+)/m.exec(await (await fetch(inst.base + '/metrics', { signal: AbortSignal.timeout(60000) })).text());
    worst = Math.max(worst, m ? Math.max(0, Number(m[1]) * 1000 - 10) : 0);
  }
  return worst;
}

// The relay probe: its device on instance 0, its viewer on instance 1 (through the bus).
const probeDevice = await new Promise((resolve, reject) => {
  const ws = new WebSocket(instances[0].base.replace(/^http/, 'ws') + '/ws/device', { perMessageDeflate: false });
  ws.on('error', reject);
  ws.once('message', (m) => {
    const nonce = Buffer.from(JSON.parse(m).nonce, 'base64');
    ws.send(JSON.stringify({ t: 'auth', deviceId: 'd_probe', signature: crypto.sign(null, nonce, probeKey.privateKey).toString('base64url') }));
    ws.once('message', () => resolve(ws));
  });
});
const vbase = instances[INSTANCES > 1 ? 1 : 0].base;
const signin = await fetch(vbase + '/api/signin', { method: 'POST', headers: { Origin: vbase }, body: JSON.stringify({ email: EMAIL, password: PASSWORD }) });
const cookie = signin.headers.get('set-cookie').split(';')[0];
async function probe() {
  const viewer = new WebSocket(vbase.replace(/^http/, 'ws') + '/ws/viewer', { headers: { Cookie: cookie, Origin: vbase }, perMessageDeflate: false });
  await new Promise((r) => viewer.once('open', r));
  viewer.send(JSON.stringify({ t: 'join', device: 'd_probe', perms: { control: true } }));
  const sid = await new Promise((r) => probeDevice.on('message', function f(m) {
    const msg = JSON.parse(m);
    if (msg.t === 'viewer-join') { probeDevice.off('message', f); r(msg.sid); }
  }));
  const oneWay = [], roundTrip = [];
  let resolveRound;
  const onDevice = (m) => {
    const msg = JSON.parse(m);
    if (msg.t !== 'ice') return;
    oneWay.push(Number(process.hrtime.bigint() - BigInt(msg.candidate.sdpMid)) / 1e6);
    probeDevice.send(JSON.stringify({ t: 'ice', sid, candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0' } }));
  };
  probeDevice.on('message', onDevice);
  viewer.on('message', (m) => { if (JSON.parse(m).t === 'ice') resolveRound(); });
  for (let i = 0; i < samples; i++) {
    const done = new Promise((r) => (resolveRound = r));
    const sentAt = process.hrtime.bigint();
    viewer.send(JSON.stringify({ t: 'ice', candidate: { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', sdpMid: String(sentAt), sdpMLineIndex: 0 } }));
    await done;
    roundTrip.push(Number(process.hrtime.bigint() - sentAt) / 1e6);
    await sleep(5);
  }
  viewer.close();
  probeDevice.off('message', onDevice);
  const q = (a, p) => a.slice().sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))];
  return { oneWayP50: q(oneWay, 0.5), oneWayP99: q(oneWay, 0.99), rtP50: q(roundTrip, 0.5), rtP99: q(roundTrip, 0.99) };
}

// The processes that play agents, each under the descriptor limit.
const PER_WORKER = Math.min(FD - 500, 18000);
const workers = [];
const ask = (w, msg, reply) => new Promise((r) => { w.once('message', function f(m) { if (m.cmd === reply) r(m); else w.once('message', f); }); w.send(msg); });
function worker() {
  const [cmd, args] = limited(process.execPath, [path.join(HERE, 'agents-worker.js')]);
  const w = cmd === 'prlimit' ? spawn(cmd, args, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] }) : fork(path.join(HERE, 'agents-worker.js'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  workers.push(w);
  children.push(w);
  return w;
}

const cpu0 = await idleCpu(10);
const base0 = await memory();
console.log(`${INSTANCES} instances, idle RSS ${(base0.instances / 2 ** 20).toFixed(0)} MiB together; Redis ${(base0.redis / 2 ** 20).toFixed(1)} MiB`);
const rows = [];
await loopDelayP99();
const p0 = await probe();
rows.push({ n: 0, rss: base0.instances, redis: base0.redis, perConn: 0, rate: 0, cpu: cpu0, loop: await loopDelayP99(), ...p0, load: load() });
let connected = 0;
try {
  for (const target of steps) {
    const t0 = Date.now();
    while (connected < target) {
      const w = workers.find((x) => x.load < PER_WORKER) || Object.assign(worker(), { load: 0 });
      const take = Math.min(target - connected, PER_WORKER - w.load);
      const r = await ask(w, { cmd: 'connect', from: connected, to: connected + take, ports: instances.map((i) => i.port), secret: SECRET, parallel: 128, perSource: PER_SOURCE }, 'connected');
      if (r.failed) console.log(`  ${r.failed} handshakes failed: ${JSON.stringify(r.errors)}`);
      w.load += take;
      connected += take;
    }
    const rate = (target - (rows.at(-1)?.n || 0)) / ((Date.now() - t0) / 1000);
    let online = 0;
    for (const inst of instances) online += await onlineOn(inst);
    const cpu = await idleCpu();
    const mem = await memory();
    // The event-loop delay while the probe runs (the forced collections above not counted).
    await loopDelayP99();
    const p = await probe();
    const loop = await loopDelayP99();
    const row = { n: target, online, rss: mem.instances, redis: mem.redis, perConn: (mem.instances - base0.instances) / (online - 1), rate, loop, cpu, ...p, load: load() };
    rows.push(row);
    console.log(`${target} agents (${online - 1} online in the instances): RSS ${(row.rss / 2 ** 20).toFixed(0)} MiB, ` +
      `${(row.perConn / 1024).toFixed(1)} KiB per connection, Redis ${(row.redis / 2 ** 20).toFixed(1)} MiB, ${rate.toFixed(0)} handshakes/s, ` +
      `idle CPU ${(cpu * 100).toFixed(0)}% of a core, ` +
      `event-loop delay p99 ${loop.toFixed(1)} ms; relay one-way p50/p99 ${p.oneWayP50.toFixed(2)}/${p.oneWayP99.toFixed(2)} ms, ` +
      `round trip ${p.rtP50.toFixed(2)}/${p.rtP99.toFixed(2)} ms; load average ${row.load}`);
  }
} catch (e) {
  console.log(`stopped at ${connected} agents: ${e.message}`);
}

console.log('\n| agents online | instances RSS | per connection | Redis RSS | handshakes/s | idle CPU | event-loop p99 | relay one-way p50 / p99 | round trip p50 / p99 | load average |');
console.log('|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.n} | ${(r.rss / 2 ** 20).toFixed(0)} MiB | ${r.n ? (r.perConn / 1024).toFixed(1) + ' KiB' : ''} | ${(r.redis / 2 ** 20).toFixed(1)} MiB | ` +
    `${r.n ? r.rate.toFixed(0) : ''} | ${(r.cpu * 100).toFixed(0)}% | ${r.loop.toFixed(1)} ms | ${r.oneWayP50.toFixed(2)} / ${r.oneWayP99.toFixed(2)} ms | ${r.rtP50.toFixed(2)} / ${r.rtP99.toFixed(2)} ms | ${r.load} |`);
}
fs.writeFileSync(path.join(OUT, NAME + '.json'), JSON.stringify({ instances: INSTANCES, descriptorLimit: FD, workers: workers.length, perSource: PER_SOURCE, cores: os.cpus().length, samples, rows }, null, 1) + '\n');

plot(rows, INSTANCES, path.join(OUT, NAME + '.png'));

for (const w of workers) w.send({ cmd: 'stop' });
probeDevice.terminate();
redisClient.disconnect();
for (const i of instances) i.p.kill('SIGKILL');
await sleep(500);
redis.stop();
pg.stop();
fs.rmSync(data, { recursive: true, force: true });
process.exit(0);
