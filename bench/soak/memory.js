// The agent's resident memory idle and with one viewer, per screen size, and who holds it: the
// agent's LAN mode on a private Xvfb display that the glass-to-glass drawer paints, headless
// Chromium as the viewer. Resident memory is sampled idle (before any viewer), while a viewer
// watches (after 5 s of video) and after it left; /proc/PID/smaps is summed by mapping (the heap
// and anonymous memory, shared memory segments, each library) to name the largest owners.
//   node memory.js --agent <kestrelvane-agent> --drawer <g2g-drawer> [--sizes 1920x1080,3840x2160]
// Runs inside tests/e2e/netns-run.sh (see memory.sh).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');

function parseArgs(argv) {
  const o = { sizes: '1920x1080,3840x2160' };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--?/, '');
    if (!['agent', 'drawer', 'sizes'].includes(k)) throw new Error('unknown argument ' + argv[i]);
    o[k] = argv[i + 1];
  }
  if (!o.agent || !o.drawer) throw new Error('usage: node memory.js --agent PATH --drawer PATH [--sizes WxH,...]');
  o.sizes = o.sizes.split(',').map((s) => s.split('x').map(Number));
  return o;
}

// Resident KiB of the process by owner: "heap and anonymous", "shared memory (SysV)", a
// library's or file's base name, "stacks", "other".
function owners(pid) {
  const out = new Map();
  let name = 'other';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      const p = head[1];
      name = !p || p === '[heap]' ? 'heap and anonymous' : p.startsWith('/SYSV') ? 'shared memory (SysV: the capture image)'
        : p.startsWith('[stack') ? 'stacks' : p.startsWith('[') ? 'other' : path.basename(p.replace(/ \(deleted\)$/, ''));
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (rss) out.set(name, (out.get(name) || 0) + Number(rss[1]));
  }
  return out;
}

const rssMiB = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]) / 1024;

async function measure(o, W, H, port) {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const drawer = start(o.drawer, ['60'], env);
  let agent = null, browser = null;
  try {
    await sleep(300);
    agent = start(o.agent, ['-lan', '-addr', `127.0.0.1:${port}`, '-fps', '30'], env);
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 15000, 'the agent\'s address');
    await sleep(3000);  // started and readied
    const idle = { rss: rssMiB(agent.pid), owners: owners(agent.pid) };
    browser = await launch({ viewport: { width: Math.min(W, 1920), height: Math.min(H, 1080) + 60 } });
    const page = await browser.newPage();
    await page.goto(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 30000, '"Connected"');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 5), 30000, 'decoded frames');
    await sleep(5000);
    const live = { rss: rssMiB(agent.pid), owners: owners(agent.pid) };
    const enc = ((agent.out.match(/encoding H\.264 .*/g) || []).pop() || '').replace(/^.*encoding /, '');
    await page.click('#connect');
    await until(() => /session \d+: ended/.test(agent.out), 10000, 'the session\'s end');
    await sleep(2000);
    const after = { rss: rssMiB(agent.pid) };
    return { size: `${W}x${H}`, idle, live, after, enc, load: os.loadavg()[0] };
  } catch (e) {
    if (agent) console.error('--- agent output\n' + agent.out);
    throw e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (agent) { agent.kill(); await agent.done; }
    drawer.kill('SIGTERM');
    await drawer.done;
    xvfb.kill();
  }
}

(async () => {
  const o = parseArgs(process.argv.slice(2));
  const rows = [];
  let port = 18700;
  for (const [W, H] of o.sizes) rows.push(await measure(o, W, H, port++));
  const f = (x) => x.toFixed(1);
  console.log(`\nagent resident memory (MiB), LAN mode, one viewer, ${os.cpus().length} CPUs`);
  console.log('size        idle  1 viewer  per viewer  after it left  load  encoder');
  for (const r of rows) {
    console.log(`${r.size.padEnd(10)} ${f(r.idle.rss).padStart(5)} ${f(r.live.rss).padStart(9)} ${f(r.live.rss - r.idle.rss).padStart(11)}` +
      ` ${f(r.after.rss).padStart(14)} ${f(r.load).padStart(5)}  ${r.enc}`);
  }
  for (const r of rows) {
    const names = new Set([...r.idle.owners.keys(), ...r.live.owners.keys()]);
    const list = [...names].map((n) => ({ n, idle: (r.idle.owners.get(n) || 0) / 1024, live: (r.live.owners.get(n) || 0) / 1024 }))
      .sort((a, b) => b.live - a.live).slice(0, 6);
    console.log(`${r.size}, largest owners with a viewer (idle → with viewer, MiB): ` +
      list.map((x) => `${x.n} ${f(x.idle)} → ${f(x.live)}`).join('; '));
  }
  process.exit(0);
})().catch((e) => {
  console.error('memory: ' + (e && e.stack ? e.stack : e));
  process.exit(2);
});
