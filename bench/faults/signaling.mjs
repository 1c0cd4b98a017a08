// Signaling faults over a long run: a portable agent linked to the project's cloud service while
// the service is restarted, the agent's connection dropped and its pongs stalled at random
// intervals. After every fault the agent must be online again within its back-off (1 s doubling
// to 30 s, up to half again as jitter, from the moment the service can be reached), and nothing
// may be lost or doubled: one connection for the device, no "replaced", the agent still running.
//   node bench/faults/signaling.mjs --agent <kestrelvane-agent> [--minutes 30] [--seed N]
// Needs no browser and no network beyond loopback.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
// The service's control token, handed over in its environment.
const CONTROL_TOKEN = 'kvbench' + process.pid + Date.now().toString(36) + Math.random().toString(36).slice(2);

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const args = Object.fromEntries(process.argv.slice(2).reduce((a, v, i, all) => (i % 2 ? a : [...a, [v.replace(/^--/, ''), all[i + 1]]]), []));
if (!args.agent) { console.error('usage: node signaling.mjs --agent PATH [--minutes 30] [--seed N]'); process.exit(2); }
const minutes = Number(args.minutes || 30);
let seed = Number(args.seed || Date.now() % 100000);
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PORT = 18480, base = `http://127.0.0.1:${PORT}`;

function start(cmd, argv, env) {
  const p = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  p.out = '';
  p.stdout.on('data', (d) => (p.out += d));
  p.stderr.on('data', (d) => (p.out += d));
  p.done = new Promise((r) => p.on('exit', r));
  return p;
}
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => null);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}
async function control(p, body) {
  const auth = { Authorization: `Bearer ${CONTROL_TOKEN}` };
  const r = await fetch(base + '/control/' + p, body === undefined ? { headers: auth } : { method: 'POST', headers: { 'Content-Type': 'application/json', ...auth }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json().catch(() => ({})) };
}

// The latest moment (seconds after the agent lost its connection) at which it may be online
// again when the service can be reached from `ready` on. Attempt k comes after waits of 1, 2, 4,
// ... 30 s, each up to half again as jitter: attempts that may still fall before `ready` fail,
// and the one after the last of them can come a whole (jittered) wait later.
function allowedSeconds(ready) {
  let earliest = 0;
  for (let w = 1; ; w = Math.min(w * 2, 30)) {
    if (earliest + w > ready) return ready + 1.5 * w + 5;  // plus the handshake
    earliest += w;
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-faults-'));
fs.mkdirSync(path.join(dir, 'bin'));
fs.writeFileSync(path.join(dir, 'bin', 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
let svc = null;
const startService = async () => {
  svc = start('node', [path.join(root, 'cloud/server.js'), '--listen', `127.0.0.1:${PORT}`, '--data', path.join(dir, 'data'), '--control'], { KESTRELVANE_CONTROL_TOKEN: CONTROL_TOKEN });
  await until(async () => (await fetch(base + '/control/state', { headers: { Authorization: `Bearer ${CONTROL_TOKEN}` } })).ok, 15000, 'the service');
};
const stopService = async () => { svc.kill('SIGKILL'); await svc.done; };

const results = [];
let agent = null, failed = 0;
try {
  await startService();
  agent = start(args.agent, ['-portable', '-server', base, '-web', base + '/'], {
    XDG_CONFIG_HOME: path.join(dir, 'cfg'), PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`, DISPLAY: '',
  });
  const code = (await until(async () => /Code {3}(\S+)\n/.exec(agent.out), 20000, 'the link box'))[1];
  const approved = await control('codes/approve', { userCode: code, name: 'fault run' });
  const deviceId = approved.body.deviceId;
  const online = async () => (await control('state')).body.devices.find((d) => d.id === deviceId)?.online;
  await until(online, 30000, 'the agent online');
  console.log(`linked as ${deviceId}; faults for ${minutes} minutes (seed ${seed})`);

  const end = Date.now() + minutes * 60000;
  while (Date.now() < end) {
    // A connection that lasted a minute resets the back-off; the next fault comes after that.
    await sleep(60000 + random() * 30000);
    const kind = ['restart', 'drop', 'stall'][Math.floor(random() * 3)];
    const t0 = Date.now();
    let ready = 0;
    if (kind === 'restart') {
      const down = Math.floor(random() * 20000);
      await stopService();
      await sleep(down);
      await startService();
      ready = (Date.now() - t0) / 1000;
    } else if (kind === 'drop') {
      await control('drop', { deviceId });
    } else {
      await control('stall-pongs', { deviceId, on: true });
    }
    let took = null;
    try {
      // Offline first (a restart or a drop is seen at once; a stall after the read deadline) ...
      if (kind !== 'restart') await until(async () => !(await online()), 120000, 'the agent offline');
      await until(online, 180000, 'the agent online again');
      took = (Date.now() - t0) / 1000;
    } catch (e) { /* took stays null */ }
    const state = (await control('state')).body;
    // A stalled connection is noticed when the agent's read deadline (70 s after the last message)
    // passes; the service itself never went away.
    const limit = kind === 'stall' ? 70 + allowedSeconds(0) : allowedSeconds(ready);
    const ok = took !== null && took <= limit && state.onlineDevices === 1 && agent.exitCode === null && !/replaced/.test(agent.out);
    results.push({ kind, ready, took, limit, ok });
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${kind.padEnd(7)} service ready after ${ready.toFixed(1)} s, online again after ${took === null ? 'never' : took.toFixed(1) + ' s'} (limit ${limit.toFixed(1)} s); ${state.onlineDevices} connection(s)`);
    if (!ok) failed++;
  }
  const rss = Number(fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]) / 1024;
  const fds = fs.readdirSync(`/proc/${agent.pid}/fd`).length;
  const threads = Number(fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1]);
  console.log(`${results.length} faults, ${failed} failed; agent at the end: ${rss.toFixed(1)} MiB, ${fds} descriptors, ${threads} threads`);
  const lines = agent.out.split('\n');
  console.log(`agent log: ${lines.filter((l) => /online — reachable/.test(l)).length} times online, ${lines.filter((l) => /offline:/.test(l)).length} offline lines`);
} catch (e) {
  failed++;
  console.log('FAIL ' + e.message);
  if (agent) console.log(agent.out.split('\n').slice(-30).join('\n'));
} finally {
  if (agent) { agent.kill('SIGTERM'); await Promise.race([agent.done, sleep(5000)]); }
  if (svc) svc.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
