// Session churn: a Chromium viewer connects to the agent, runs video and input for a few
// seconds, disconnects, and again, a few hundred times. After each cycle the agent's resident
// memory, open file descriptors and threads are recorded (in cloud mode the service's memory and
// descriptors too); the curves are drawn as a PNG and the run fails when they grow.
//   node churn.js --agent <kestrelvane-agent> [--mode lan|cloud] [--cycles 300] [--seconds 3] [--out DIR]
//                 [--malloc fixed|default]
//   node churn.js --csv churn-MODE.csv      (judges and draws the figures of an earlier run again)
// lan:   the agent's LAN mode; the viewer is the agent's own page.
// cloud: the agent linked to a local cloud/server.js; the viewer is the service's viewer page,
//        signed in, with the signaling relayed by the service.
// Runs inside tests/e2e/netns-run.sh (see run.sh).
//
// glibc raises its threshold for serving allocations with mmap to the size of the largest block
// freed, so after the first session every frame buffer comes from a malloc arena, and each of
// up to 8 arenas per core keeps the frames it once held: resident memory then swings by tens of
// MiB between cycles and climbs in steps until every arena has been used, which says nothing
// about leaks and hides them. With --malloc fixed (the default) the agent runs with the
// threshold fixed at 256 KiB, so frame-sized blocks go back to the system when they are freed
// and resident memory follows what the agent holds; --malloc default measures glibc as it comes.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');
const { drawChart } = require('../lib/chart');
// The service's control token, handed over in its environment.
const CONTROL_TOKEN = 'kvbench' + process.pid + Date.now().toString(36) + Math.random().toString(36).slice(2);

const ROOT = path.resolve(__dirname, '..', '..');

function parseArgs(argv) {
  const o = { mode: 'lan', cycles: 300, seconds: 3, out: 'soak-out', malloc: 'fixed' };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--?/, '');
    if (!(k in o) && k !== 'agent') throw new Error('unknown argument ' + argv[i]);
    o[k] = typeof o[k] === 'number' ? +argv[i + 1] : argv[i + 1];
  }
  if (!o.agent || !['lan', 'cloud'].includes(o.mode) || !['fixed', 'default'].includes(o.malloc)) {
    throw new Error('usage: node churn.js --agent PATH [--mode lan|cloud] [--cycles N] [--seconds S] [--out DIR] [--malloc fixed|default]');
  }
  return o;
}

// Resident memory (MiB), open descriptors and threads of a process.
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { rssMiB: field('VmRSS') / 1024, fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads') };
}

// A sample once the ended session's threads have gone: descriptors and threads unchanged for a
// second (at most 10 s of waiting), so a thread still finishing is not counted as one kept.
async function settledSample(pid) {
  const last = [];
  for (const end = Date.now() + 10000; ;) {
    const s = sample(pid);
    last.push(s);
    if (last.length > 5) last.shift();
    if ((last.length === 5 && last.every((x) => x.threads === s.threads && x.fds === s.fds)) || Date.now() > end) return s;
    await sleep(250);
  }
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

// What is recorded after each cycle, and how much each may grow from the settled start to the
// end of the run. Memory is compared by medians and may grow by a fixed amount or a fraction,
// whichever is larger (heaps and caches settle in steps). Descriptors and threads are compared
// by their floor (the least value in the stretch): one that leaks is never given back, so the
// floor rises, while a socket or thread that only lingers for a while (an idle keep-alive
// connection, a pool thread) raises single samples and not the floor.
const MEASURES = {
  rssMiB: { what: 'agent resident memory', unit: 'MiB', allowed: (s) => Math.max(16, s * 0.1) },
  fds: { what: 'agent descriptors', floor: true, allowed: () => 2 },
  threads: { what: 'agent threads', floor: true, allowed: () => 2 },
  svcRssMiB: { what: 'service resident memory', unit: 'MiB', allowed: (s) => Math.max(16, s * 0.1) },
  svcHeapMiB: { what: 'service heap after GC', unit: 'MiB', allowed: (s) => Math.max(4, s * 0.2) },
  svcFds: { what: 'service descriptors', floor: true, allowed: () => 2 },
};

// Growth between the settled start (the second tenth of the run, after a warm-up) and the end
// (the last tenth), as medians or floors, so a single slow cycle does not decide.
function verdict(rows, keys) {
  const w = Math.max(5, Math.floor(rows.length / 10));
  const base = rows.slice(w, 2 * w), end = rows.slice(-w);
  const out = { figures: {}, grows: [] };
  for (const k of keys) {
    const all = rows.map((r) => r[k]);
    const level = MEASURES[k].floor ? (a) => Math.min(...a) : median;
    const f = { first: all[0], peak: Math.max(...all), last: all[all.length - 1],
      start: level(base.map((r) => r[k])), end: level(end.map((r) => r[k])) };
    f.allowed = MEASURES[k].allowed(f.start);
    out.figures[k] = f;
    const d = f.end - f.start;
    if (d > f.allowed) out.grows.push(`${MEASURES[k].what} (+${+d.toFixed(1)}${MEASURES[k].unit ? ' ' + MEASURES[k].unit : ''}, allowed ${+f.allowed.toFixed(1)})`);
  }
  return out;
}

// The LAN mode: the agent serves its own page; a viewer opens it and presses Connect.
async function lanMode(o, env) {
  const agent = start(o.agent, ['-lan', '-addr', '127.0.0.1:18090'], env);
  let url;
  return {
    agent,
    title: 'to the LAN mode',
    async ready() { url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines'); },
    async openViewer(context) {
      const page = await context.newPage();
      await page.goto(url);
      await page.click('#connect');
      return page;
    },
    sample: async () => ({}),
    close: async () => {},
  };
}

// The cloud mode: a local service with the control interface, an account, the agent linked to
// it by its code, and a browser signed in; each viewer opens the service's viewer page for the
// device, which connects by itself through the relay.
async function cloudMode(o, env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-soak-cloud-'));
  const svc = start('node', ['--expose-gc', path.join(ROOT, 'cloud', 'server.js'), '--listen', '127.0.0.1:0',
    '--data', path.join(dir, 'data'), '--control'], { KESTRELVANE_CONTROL_TOKEN: CONTROL_TOKEN });
  const base = (await until(() => (svc.out.match(/listening on (http:\S+)/) || [])[1], 15000, 'the service')).replace(/\/$/, '');
  const control = async (p, body) => {
    const auth = { Authorization: `Bearer ${CONTROL_TOKEN}` };
    const r = await fetch(`${base}/control/${p}`, body === undefined ? { headers: auth } : { method: 'POST', headers: { 'Content-Type': 'application/json', ...auth }, body: JSON.stringify(body) });
    const j = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(`/control/${p}: ${r.status} ${JSON.stringify(j)}`);
    return j;
  };
  const EMAIL = 'soak@example.org', PASSWORD = 'a password for the soak';
  await control('users', { email: EMAIL, password: PASSWORD });
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const agent = start(o.agent, ['-portable', '-no-browser', '-server', base, '-web', base, '-name', 'Soak PC'],
    { ...env, XDG_CONFIG_HOME: home, HOME: home });
  let deviceId;
  return {
    agent,
    title: 'through the cloud service',
    async ready() {
      const code = await until(() => (agent.out.match(/link code ([A-Z0-9]{4}-[A-Z0-9]{4})/) || [])[1], 20000, 'the link code');
      deviceId = (await control('codes/approve', { userCode: code, email: EMAIL, name: 'Soak PC' })).deviceId;
      await until(() => /online — reachable from your Kestrelvane dashboard/.test(agent.out), 30000, 'the agent online');
    },
    async signIn(context) {
      const page = context.pages()[0] || (await context.newPage());
      await page.goto(`${base}/signin`);
      await page.fill('#email', EMAIL);
      await page.fill('#password', PASSWORD);
      await page.click('button[type=submit]');
      await page.waitForURL(/\/dashboard/);
    },
    async openViewer(context) {
      const page = await context.newPage();
      await page.goto(`${base}/viewer?device=${encodeURIComponent(deviceId)}&p=control`);
      return page;
    },
    // The service's memory after a full collection: a heap that keeps growing is a leak, what
    // the process keeps from the system shows in the resident memory.
    async sample() {
      const mem = (await control('gc', {})).memory;
      const s = sample(svc.pid);
      return { svcRssMiB: s.rssMiB, svcHeapMiB: mem.heapUsed / 1048576, svcFds: s.fds };
    },
    async close() {
      svc.kill('SIGTERM');
      await Promise.race([svc.done, sleep(5000)]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The verdict, the summary lines, the PNG and the JSON of a run (or of a CSV left by one).
// Returns true when something grows.
async function report(browser, rows, keys, base, title, info) {
  const v = verdict(rows, keys);
  const series = (ks) => ks.filter((k) => keys.includes(k)).map((k) => ({ name: MEASURES[k].what, points: rows.map((r) => [r.cycle, r[k]]) }));
  await drawChart(browser, base + '.png', {
    title: 'Session churn: ' + title,
    xLabel: 'cycle',
    panels: [
      { label: 'resident memory (MiB)', series: series(['rssMiB', 'svcRssMiB', 'svcHeapMiB']) },
      { label: 'open file descriptors', series: series(['fds', 'svcFds']) },
      { label: 'threads', series: series(['threads']) },
    ],
  });
  const took = rows.length ? rows[rows.length - 1].seconds / 60 : 0;
  console.log(`${rows.length} cycles in ${took.toFixed(1)} min; first / peak / last, and settled start → end (medians; floors of descriptors and threads):`);
  for (const k of keys) {
    const f = v.figures[k], n = (x) => +x.toFixed(1);
    console.log(`  ${MEASURES[k].what.padEnd(26)} ${n(f.first)} / ${n(f.peak)} / ${n(f.last)}; ${n(f.start)} → ${n(f.end)} (may grow ${n(f.allowed)})`);
  }
  fs.writeFileSync(base + '.json', JSON.stringify({ ...info, cycles: rows.length, ...v }, null, 1) + '\n');
  console.log(`curves: ${base}.png, figures: ${base}.csv`);
  if (v.grows.length) console.log('GROWS: ' + v.grows.join(', ')); else console.log('flat');
  return v.grows.length > 0;
}

// --csv FILE: judges and draws the figures of an earlier run again (one stopped early, too).
async function fromCsv(file) {
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n');
  const cols = lines[0].split(',');
  const rows = lines.slice(1).map((l) => Object.fromEntries(l.split(',').map((x, i) => [cols[i], +x])));
  const keys = cols.filter((k) => k in MEASURES);
  const browser = await launch();
  try {
    return await report(browser, rows, keys, file.replace(/\.csv$/, ''), `${rows.length} viewer connections (${path.basename(file)})`, { from: file });
  } finally {
    await browser.close();
  }
}

(async () => {
  const argv = process.argv.slice(2);
  if (argv[0] === '--csv') process.exit((await fromCsv(argv[1])) ? 1 : 0);
  const o = parseArgs(argv);
  fs.mkdirSync(o.out, { recursive: true });
  const W = 1280, H = 720;
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  if (o.malloc === 'fixed') env.GLIBC_TUNABLES = 'glibc.malloc.mmap_threshold=262144';
  const setRoot = (c) => new Promise((r) => execFile('xsetroot', ['-solid', c], { env: { ...process.env, DISPLAY: xvfb.display } }, () => r()));
  await setRoot('#336699');
  const mode = await (o.mode === 'cloud' ? cloudMode : lanMode)(o, env);
  const { agent } = mode;
  const keys = ['rssMiB', 'fds', 'threads', ...(o.mode === 'cloud' ? ['svcRssMiB', 'svcHeapMiB', 'svcFds'] : [])];
  const name = `churn-${o.mode}`;
  let browser, failed = false;
  const rows = [];
  const t0 = Date.now();
  // The figures are written as they come, so a run stopped early still leaves them.
  const cols = ['cycle', 'seconds', ...keys];
  const csv = path.join(o.out, name + '.csv');
  fs.writeFileSync(csv, cols.join(',') + '\n');
  const show = (s) => `agent ${s.rssMiB.toFixed(1)} MiB, ${s.fds} descriptors, ${s.threads} threads` +
    (s.svcRssMiB === undefined ? '' : `; service ${s.svcRssMiB.toFixed(1)} MiB (heap ${s.svcHeapMiB.toFixed(1)}), ${s.svcFds} descriptors`);
  try {
    await mode.ready();
    browser = await launch({ viewport: { width: 1280, height: 800 } });
    if (mode.signIn) await mode.signIn(browser.context);
    console.log(`before: ${show({ ...sample(agent.pid), ...(await mode.sample()) })}`);
    for (let c = 1; c <= o.cycles; c++) {
      const page = await mode.openViewer(browser.context);
      await until(async () => (await page.textContent('#status')) === 'Connected', 40000, `"Connected" (cycle ${c})`);
      await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 3), 20000, `frames (cycle ${c})`);
      // Video of a changing screen, pointer moves, clicks and keys for the cycle's seconds.
      const box = await page.locator('#video').boundingBox();
      const end = Date.now() + o.seconds * 1000;
      for (let i = 0; Date.now() < end; i++) {
        if (i % 10 === 0) await setRoot(['#336699', '#993366', '#669933'][(i / 10) % 3]);
        await page.mouse.move(box.x + Math.random() * box.width, box.y + Math.random() * box.height);
        if (i % 7 === 0) await page.keyboard.press('KeyQ');
        if (i % 13 === 0) await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await sleep(30);
      }
      await page.click('#connect');  // Disconnect
      await until(() => (agent.out.match(/session \d+: ended/g) || []).length >= c, 20000, `the session's end (cycle ${c})`);
      await page.close();
      const s = { cycle: c, seconds: (Date.now() - t0) / 1000, ...(await settledSample(agent.pid)), ...(await mode.sample()) };
      rows.push(s);
      fs.appendFileSync(csv, cols.map((k) => (Number.isInteger(s[k]) ? s[k] : s[k].toFixed(2))).join(',') + '\n');
      if (c === 1 || c % 10 === 0) console.log(`cycle ${c} (${s.seconds.toFixed(0)} s): ${show(s)}`);
    }
    failed = await report(browser, rows, keys, path.join(o.out, name), `${o.cycles} viewer connections of ${o.seconds} s ${mode.title}${o.malloc === 'default' ? ' (glibc malloc as it comes)' : ''}`,
      { mode: o.mode, malloc: o.malloc, seconds: o.seconds, minutes: (Date.now() - t0) / 60000 });
  } catch (e) {
    failed = true;
    console.log('FAIL ' + e.message);
    console.log('--- agent output (tail)\n' + agent.out.split('\n').slice(-30).join('\n'));
  } finally {
    if (browser) await browser.close();
    agent.kill('SIGTERM');
    await Promise.race([agent.done, sleep(5000)]);
    await mode.close();
    xvfb.kill();
  }
  process.exit(failed ? 1 : 0);
})();
