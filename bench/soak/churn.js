// Session churn: a Chromium viewer connects to the LAN mode, runs video and input for a few
// seconds, disconnects, and again, a few hundred times. After each cycle the agent's resident
// memory, open file descriptors and threads are recorded; the curves are drawn as a PNG and the
// run fails when they grow.
//   node churn.js --agent <kestrelvane-agent> [--cycles 200] [--seconds 3] [--out DIR]
// Runs inside tests/e2e/netns-run.sh (see run.sh).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');
const { drawChart } = require('../lib/chart');

function parseArgs(argv) {
  const o = { cycles: 200, seconds: 3, out: 'soak-out' };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--?/, '');
    if (!(k in o) && k !== 'agent') throw new Error('unknown argument ' + argv[i]);
    o[k] = typeof o[k] === 'number' ? +argv[i + 1] : argv[i + 1];
  }
  if (!o.agent) throw new Error('usage: node churn.js --agent PATH [--cycles N] [--seconds S] [--out DIR]');
  return o;
}

// Resident memory (MiB), open descriptors and threads of a process.
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { rssMiB: field('VmRSS') / 1024, fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads') };
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

// Growth between the settled start (after a warm-up) and the end of the run.
function verdict(rows) {
  const w = Math.max(5, Math.floor(rows.length / 10));
  const base = rows.slice(w, 2 * w), end = rows.slice(-w);
  const out = {};
  for (const k of ['rssMiB', 'fds', 'threads']) out[k] = { start: median(base.map((r) => r[k])), end: median(end.map((r) => r[k])) };
  const rssLimit = Math.max(16, out.rssMiB.start * 0.1);
  out.grows = [];
  if (out.rssMiB.end - out.rssMiB.start > rssLimit) out.grows.push(`resident memory (+${(out.rssMiB.end - out.rssMiB.start).toFixed(1)} MiB)`);
  if (out.fds.end - out.fds.start > 2) out.grows.push(`descriptors (+${out.fds.end - out.fds.start})`);
  if (out.threads.end - out.threads.start > 2) out.grows.push(`threads (+${out.threads.end - out.threads.start})`);
  return out;
}

(async () => {
  const o = parseArgs(process.argv.slice(2));
  fs.mkdirSync(o.out, { recursive: true });
  const W = 1280, H = 720;
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const setRoot = (c) => new Promise((r) => execFile('xsetroot', ['-solid', c], { env: { ...process.env, ...env } }, () => r()));
  await setRoot('#336699');
  const agent = start(o.agent, ['-lan', '-addr', '127.0.0.1:18090'], env);
  let browser, failed = false;
  const rows = [];
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    browser = await launch({ viewport: { width: 1280, height: 800 } });
    const before = sample(agent.pid);
    console.log(`before: ${before.rssMiB.toFixed(1)} MiB, ${before.fds} descriptors, ${before.threads} threads`);
    for (let c = 1; c <= o.cycles; c++) {
      const page = await browser.context.newPage();
      await page.goto(url);
      await page.click('#connect');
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
      await sleep(300);  // let the threads of the ended session finish
      const s = { cycle: c, ...sample(agent.pid) };
      rows.push(s);
      if (c === 1 || c % 10 === 0) console.log(`cycle ${c}: ${s.rssMiB.toFixed(1)} MiB, ${s.fds} descriptors, ${s.threads} threads`);
    }
    fs.writeFileSync(path.join(o.out, 'churn.csv'), 'cycle,rss_mib,fds,threads\n' + rows.map((r) => `${r.cycle},${r.rssMiB.toFixed(2)},${r.fds},${r.threads}`).join('\n') + '\n');
    const v = verdict(rows);
    await drawChart(browser, path.join(o.out, 'churn.png'), {
      title: `Session churn: ${o.cycles} viewer connections of ${o.seconds} s to the LAN mode`,
      xLabel: 'cycle',
      panels: [
        { label: 'resident memory (MiB)', series: [{ name: 'agent', points: rows.map((r) => [r.cycle, r.rssMiB]) }] },
        { label: 'open file descriptors', series: [{ name: 'agent', points: rows.map((r) => [r.cycle, r.fds]) }] },
        { label: 'threads', series: [{ name: 'agent', points: rows.map((r) => [r.cycle, r.threads]) }] },
      ],
    });
    console.log(`settled start → end (medians): ${v.rssMiB.start.toFixed(1)} → ${v.rssMiB.end.toFixed(1)} MiB, ` +
      `${v.fds.start} → ${v.fds.end} descriptors, ${v.threads.start} → ${v.threads.end} threads`);
    console.log(`curves: ${path.join(o.out, 'churn.png')}, figures: ${path.join(o.out, 'churn.csv')}`);
    if (v.grows.length) { failed = true; console.log('GROWS: ' + v.grows.join(', ')); } else console.log('flat');
  } catch (e) {
    failed = true;
    console.log('FAIL ' + e.message);
    console.log('--- agent output (tail)\n' + agent.out.split('\n').slice(-30).join('\n'));
  } finally {
    if (browser) await browser.close();
    agent.kill('SIGTERM');
    await Promise.race([agent.done, sleep(5000)]);
    xvfb.kill();
  }
  process.exit(failed ? 1 : 0);
})();
