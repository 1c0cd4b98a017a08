// Three instances of the cloud service behind HAProxy, on one PostgreSQL and one Redis bus, with
// the real agent and Chromium: the agent links through the balancer, a viewer connects (the
// picture, a click that lands), the instance holding the agent is killed (SIGKILL) and the agent
// comes back through another one within its back-off while the viewer connects again; then a
// rolling restart (SIGTERM, drain, start again) of all three with a viewer connecting meanwhile.
// Everything listens on loopback inside the network namespace netns-run.sh made. Screenshots go
// to KV_ARTIFACTS (default build/cloud-scale-e2e).
//   node tests/e2e/cloud-scale.test.mjs <path of kestrelvane-agent>     (inside netns-run.sh)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const require = createRequire(path.join(HERE, 'package.json'));
const { launch } = require('./lib/browser.js');
const { until, start, startXvfb, sleep } = require('./lib/procs.js');
const { startPostgres } = await import(path.join(ROOT, 'cloud', 'test', 'postgres.js'));
const { startRedis } = await import(path.join(ROOT, 'cloud', 'test', 'redis.js'));

const agentPath = process.argv[2];
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'cloud-scale-e2e');
fs.mkdirSync(ART, { recursive: true });
const W = 1024, H = 640;
const EMAIL = 'owner@example.org', PASSWORD = 'a password for tests';
const LB = 18480, PORTS = [18481, 18482, 18483];
const BASE = `http://127.0.0.1:${LB}`;
const TOKEN = 'scale_e2e_' + Math.random().toString(36).slice(2).padEnd(12, 'x');
let failures = 0, passes = 0;
const check = (ok, what) => {
  if (ok) { passes++; console.log('ok   ' + what); } else { failures++; console.log('FAIL ' + what); }
};
const shot = (p, name) => p.screenshot({ path: path.join(ART, name + '.png') }).catch(() => {});
const status = (p) => p.textContent('#status').catch(() => '');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-scale-e2e-'));
const pg = startPostgres();
const db = pg.newDatabase();
const redis = startRedis();

// The shipped balancer configuration with this test's addresses, without the system install's
// chroot, user and syslog, room for a test's connections only, and with health checks every half
// second (the shipped 2 s would only make the test slower).
const cfg = fs.readFileSync(path.join(ROOT, 'cloud', 'deploy', 'haproxy.cfg'), 'utf8').split('\n')
  .filter((l) => !/^\s*(chroot|user|group|log|option httplog)\b/.test(l))
  .map((l) => l.replace(/^(\s*)bind :80$/, `$1bind 127.0.0.1:${LB}`)
    .replace(/127\.0\.0\.1:848(\d)/, (m, n) => `127.0.0.1:${PORTS[n - 1]}`)
    .replace('inter 2s fall 2 rise 2', 'inter 500ms fall 2 rise 1')
    .replace(/^(\s*)maxconn 400000$/, '$1maxconn 4000'))
  .join('\n');
fs.writeFileSync(path.join(tmp, 'haproxy.cfg'), cfg);
const haproxy = start('haproxy', ['-f', path.join(tmp, 'haproxy.cfg'), '-db'], {});

// One instance per port; started again on the same port after a restart.
const instances = [];
async function startInstance(i) {
  const data = path.join(tmp, 'i' + i);
  const p = start(process.execPath, [path.join(ROOT, 'cloud', 'server.js'), '--listen', `127.0.0.1:${PORTS[i]}`, '--data', data,
    '--db', db, '--bus', redis.url, '--instance', 'kv' + (i + 1), '--trust-proxy', '127.0.0.1/32', '--public-url', BASE,
    '--presence-lease', '3', '--drain-timeout', '5', '--control'], { KESTRELVANE_CONTROL_TOKEN: TOKEN });
  instances[i] = p;
  await until(() => /listening on/.test(p.out) || p.exitCode !== null, 20000, `instance ${i + 1}`);
  if (p.exitCode !== null) throw new Error(`instance ${i + 1} ended: ${p.out}`);
  return p;
}
// The control interface of one instance (directly, never through the balancer).
async function control(i, p, body) {
  const r = await fetch(`http://127.0.0.1:${PORTS[i]}/control/${p}`, {
    method: body ? 'POST' : 'GET', headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return r.json();
}
const ready = async (i) => (await fetch(`http://127.0.0.1:${PORTS[i]}/healthz`).catch(() => null))?.status === 200;
// Which instance holds the agent's connection.
async function holder() {
  for (let i = 0; i < 3; i++) {
    const s = await control(i, 'state').catch(() => null);
    if (s && s.onlineDevices === 1) return i;
  }
  return -1;
}

const xvfb = await startXvfb(W, H);
const env = { DISPLAY: xvfb.display };
const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
x('xsetroot', '-solid', '#ff0000');
const home = path.join(tmp, 'home');
fs.mkdirSync(home);
let agent, browser;
const onlineCount = () => (agent.out.match(/online — reachable/g) || []).length;

// A viewer tab: Connected, frames decoded, the picture red.
async function connectViewer(page, deviceId, what) {
  await page.goto(`${BASE}/viewer?device=${encodeURIComponent(deviceId)}&p=control,clipboard`);
  // A state that will not become "Connected" by itself ends this attempt at once.
  await until(async () => {
    const st = await status(page);
    if (!/^(Connected|Connecting…|Reconnecting…|Waiting|Not connected)/.test(st)) throw new Error(`${what}: "${st}"`);
    return st === 'Connected';
  }, 40000, `${what}: connected`);
  await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, `${what}: decoded frames`);
}
async function centreColour(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(c.width / 2, c.height / 4, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
}

try {
  await Promise.all([0, 1, 2].map(startInstance));
  await until(async () => (await fetch(`${BASE}/healthz`).catch(() => null))?.status === 200, 15000, 'the balancer');
  await control(0, 'users', { email: EMAIL, password: PASSWORD });

  // The agent links through the balancer (the code approved as the dashboard would).
  agent = start(agentPath, ['-portable', '-no-browser', '-server', BASE, '-web', BASE, '-name', 'Scale PC'],
    { ...env, XDG_CONFIG_HOME: home, HOME: home });
  const code = await until(() => agent.out.match(/link code ([A-Z0-9]{4}-[A-Z0-9]{4})/)?.[1], 20000, 'the link code');
  const { deviceId } = await control(1, 'codes/approve', { userCode: code, email: EMAIL, name: 'Scale PC' });
  await until(() => onlineCount() === 1, 20000, 'the agent online');
  const first = await until(async () => { const h = await holder(); return h >= 0 ? h + 1 : 0; }, 5000, 'the instance holding the agent') - 1;
  check(true, `the agent links through the balancer and goes online (held by instance ${first + 1})`);

  // Sign in and connect through the balancer; HTTP and WebSocket may land anywhere.
  browser = await launch({ viewport: { width: 1280, height: 800 } });
  const page = await browser.newPage(`${BASE}/signin`);
  await page.fill('#email', EMAIL);
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(/\/dashboard/);
  await page.locator('tr[data-id] .pill.ok').waitFor({ timeout: 10000 });
  await shot(page, '1-dashboard-online');
  const viewer = await browser.context.newPage();
  await connectViewer(viewer, deviceId, 'the first viewer');
  await until(async () => { const c = await centreColour(viewer); return c && c[0] > 200 && c[1] < 60 && c[2] < 60; }, 10000, 'red');
  check(true, 'a viewer connects through the balancer and sees the X screen');
  const xev = start('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'button'], env);
  await until(() => { try { return /IsViewable/.test(x('xwininfo', '-name', 'Event Tester')); } catch { return false; } }, 10000, 'xev');
  const box = await viewer.locator('#video').boundingBox();
  await viewer.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await until(() => /ButtonRelease event/.test(xev.out), 10000, 'the click on the display');
  const m = xev.out.match(/ButtonPress event[^]*?root:\((\d+),(\d+)\)/);
  check(m && Math.abs(+m[1] - W / 2) <= 2 && Math.abs(+m[2] - H / 2) <= 2, `a click lands at the picture's point (${m && m.slice(1)})`);
  xev.kill();
  await shot(viewer, '2-viewer-connected');

  // SIGKILL the instance holding the agent: the agent comes back through another one.
  const killedAt = Date.now();
  instances[first].kill('SIGKILL');
  await instances[first].done;
  await until(() => onlineCount() === 2, 40000, 'the agent online again');
  const back = (Date.now() - killedAt) / 1000;
  const wait = Number(agent.out.match(/reconnecting in (\d+)s/g)?.pop()?.match(/\d+/)[0] ?? NaN);
  const now = await holder();
  check(now >= 0 && now !== first, `after SIGKILL the agent is back through instance ${now + 1} after ${back.toFixed(1)} s (its back-off said ${wait} s)`);
  check(back <= wait + 6, 'the agent came back within its back-off and a few seconds of dialling');
  await connectViewer(viewer, deviceId, 'the viewer after the kill');
  await shot(viewer, '3-viewer-after-kill');
  check(true, 'the viewer connects again');
  await startInstance(first);
  await until(() => ready(first), 15000, 'the killed instance back');

  // Rolling restart: each instance drained with SIGTERM and started again, one after the
  // other, while a viewer connects meanwhile.
  const before = onlineCount();
  const rolling = (async () => {
    for (let i = 0; i < 3; i++) {
      const p = instances[i];
      p.kill('SIGTERM');
      const code = await p.done;
      if (code !== 0) throw new Error(`instance ${i + 1} ended with ${code} on SIGTERM`);
      await startInstance(i);
      await until(() => ready(i), 15000, `instance ${i + 1} ready`);
      await sleep(1000);   // the balancer's next health check
    }
  })();
  let during = 0;
  let rollingDone = false;
  rolling.finally(() => { rollingDone = true; }).catch(() => {});
  while (!rollingDone && during < 3) {
    try {
      await connectViewer(viewer, deviceId, 'a viewer during the rolling restart');
      during++;
    } catch (e) {
      console.log('  (a connection during the restart did not complete: ' + e.message + ')');
    }
  }
  await rolling;
  check(during >= 1, `viewers connected during the rolling restart (${during})`);
  const drained = (agent.out.match(/server closed the connection \(1012 service restart\)/g) || []).length;
  check(drained >= 1, `drained instances sent the agent elsewhere with 1012 (${drained} times)`);
  await until(async () => (await holder()) >= 0, 40000, 'the agent online after the rolling restart');
  check(!/another Kestrelvane agent is running|linking again/.test(agent.out), 'the agent was never told "replaced" or "revoked"');
  await connectViewer(viewer, deviceId, 'the viewer after the rolling restart');
  await shot(viewer, '4-viewer-after-rolling-restart');
  check(onlineCount() > before, `the agent reconnected during the rolling restart (${onlineCount() - before} times)`);
  check(true, 'a viewer connects after the rolling restart');
} catch (e) {
  failures++;
  console.log('FAIL ' + e.message);
  console.log('--- agent output\n' + (agent?.out || ''));
  instances.forEach((p, i) => console.log(`--- instance ${i + 1}\n` + p?.out.slice(-3000)));
  console.log('--- haproxy\n' + haproxy.out.slice(-3000));
} finally {
  await browser?.close();
  agent?.kill('SIGINT');
  await Promise.race([agent?.done, sleep(5000)]);
  for (const p of instances) p?.kill('SIGKILL');
  haproxy.kill('SIGKILL');
  xvfb.kill();
  redis.stop();
  pg.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
