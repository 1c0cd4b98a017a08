// File-transfer throughput of the LAN mode: 1 GiB downloaded from and uploaded to the agent over
// its "files" channel by headless Chromium, beside 1 GiB over a Chromium-to-Chromium data channel
// in the same page, with the agent's video streaming a moving screen the whole time. Both sides
// use the same flow control (pause above 4 MiB queued, resume at the 1 MiB low mark).
//   node files.js --agent <kestrelvane-agent> [--mib 1024] [--rounds 1] [--json out.json]
// Runs inside tests/e2e/netns-run.sh (see run.sh).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { launch } = require('../../tests/e2e/lib/browser');
const { until, start, startXvfb } = require('../../tests/e2e/lib/procs');

const args = { mib: 1024, rounds: 1, json: '' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--?/, '')] = process.argv[i + 1];
if (!args.agent) { console.error('usage: node files.js --agent PATH [--mib N] [--rounds N] [--json FILE]'); process.exit(2); }
const BYTES = (+args.mib) * 1024 * 1024;

// Every process this run started (agent, Chromium, Xvfb, the terminal) and each of their
// threads at the niceness the run itself has. Chromium running as root sets its own renderer,
// network and display threads back to 0 or below, so a run started with nice would otherwise
// measure the agent at nice 19 against Chromium at 0 or -8, which on a loaded machine is a
// contest of scheduler weights, not of data channels. Returns how many threads it moved.
const NICE = os.getPriority(0);
function equalNice() {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = +st.slice(st.lastIndexOf(')') + 2).split(' ')[1];
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(+d);
    } catch (e) { /* gone */ }
  }
  let moved = 0;
  const todo = [...(kids.get(process.pid) || [])];
  while (todo.length) {
    const pid = todo.pop();
    todo.push(...(kids.get(pid) || []));
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`).map(Number); } catch (e) { continue; }
    for (const tid of tids) {
      try {
        if (os.getPriority(tid) !== NICE) { os.setPriority(tid, NICE); moved++; }
      } catch (e) { /* gone */ }
    }
  }
  return moved;
}
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

// The page's side: raw protocol clients and the browser-to-browser pair.
const PAGE = {
  async download(p) {
    const ch = window.kestrelvane.fdc;
    ch.binaryType = 'arraybuffer';
    return new Promise((resolve, reject) => {
      let got = 0, t0 = 0;
      const id = 900000 + Math.floor(Math.random() * 1000);
      const on = (ev) => {
        if (typeof ev.data !== 'string') { got += ev.data.byteLength; return; }
        const m = JSON.parse(ev.data);
        if (m.id !== id) return;
        if (m.op === 'get-start') t0 = performance.now();
        else if (m.op === 'get-end') { ch.removeEventListener('message', on); resolve({ bytes: got, ms: performance.now() - t0 }); }
        else if (m.op === 'error') { ch.removeEventListener('message', on); reject(new Error(m.error)); }
      };
      ch.addEventListener('message', on);
      ch.send(JSON.stringify({ op: 'get', id, path: p }));
    });
  },
  async upload(name, size) {
    const ch = window.kestrelvane.fdc;
    ch.bufferedAmountLowThreshold = 1 << 20;
    const piece = new Uint8Array(64 * 1024);
    for (let i = 0; i < piece.length; i++) piece[i] = (i * 31) & 0xff;
    return new Promise((resolve, reject) => {
      const id = 910000 + Math.floor(Math.random() * 1000);
      let t0 = 0;
      const pump = async () => {
        let sent = 0;
        while (sent < size) {
          if (ch.bufferedAmount > (4 << 20)) {
            await new Promise((r) => { const d = () => { ch.removeEventListener('bufferedamountlow', d); r(); }; ch.addEventListener('bufferedamountlow', d); });
            continue;
          }
          const n = Math.min(piece.length, size - sent);
          ch.send(n === piece.length ? piece : piece.subarray(0, n));
          sent += n;
        }
      };
      const on = (ev) => {
        if (typeof ev.data !== 'string') return;
        const m = JSON.parse(ev.data);
        if (m.id !== id) return;
        if (m.op === 'put-ready') { t0 = performance.now(); pump(); }
        else if (m.op === 'put-done') { ch.removeEventListener('message', on); resolve({ bytes: size, ms: performance.now() - t0, path: m.path }); }
        else if (m.op === 'error') { ch.removeEventListener('message', on); reject(new Error(m.error)); }
      };
      ch.addEventListener('message', on);
      ch.send(JSON.stringify({ op: 'put', id, name, size }));
    });
  },
  async browserToBrowser(size) {
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const ch = a.createDataChannel('bench', { ordered: true });
    ch.binaryType = 'arraybuffer';
    ch.bufferedAmountLowThreshold = 1 << 20;
    const got = new Promise((resolve) => {
      b.ondatachannel = (ev) => {
        let n = 0;
        ev.channel.binaryType = 'arraybuffer';
        ev.channel.onmessage = (m) => { n += m.data.byteLength; if (n >= size) resolve(performance.now()); };
      };
    });
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await new Promise((r) => (ch.readyState === 'open' ? r() : (ch.onopen = r)));
    const piece = new Uint8Array(16 * 1024);  // the agent's download chunk
    const t0 = performance.now();
    let sent = 0;
    while (sent < size) {
      if (ch.bufferedAmount > (4 << 20)) {
        await new Promise((r) => { ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; r(); }; });
        continue;
      }
      ch.send(piece);
      sent += piece.length;
    }
    const t1 = await got;
    a.close(); b.close();
    return { bytes: size, ms: t1 - t0 };
  },
};

(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-files-bench-'));
  fs.mkdirSync(path.join(home, 'Desktop'));
  const src = path.join(home, 'big.bin');
  {
    const fd = fs.openSync(src, 'w');
    const block = crypto.randomBytes(1 << 20);
    for (let i = 0; i < BYTES / block.length; i++) fs.writeSync(fd, block);
    fs.closeSync(fd);
  }
  const xvfb = await startXvfb(1280, 720);
  const env = { DISPLAY: xvfb.display, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const agent = start(args.agent, ['-lan', '-addr', '127.0.0.1:18090'], env);
  // A screen that changes all the time, so the video really runs.
  // Builtins only (read on the idle terminal times out as a pause): a loop that started date
  // and sleep 100 times a second cost more CPU than the agent's whole data-channel path.
  const mover = start('xterm', ['-geometry', '160x50+0+0', '-e', 'bash', '-c', 'while :; do echo $EPOCHREALTIME; read -t 0.01; done'], env);
  let browser, keepNice;
  const results = { mib: +args.mib, rounds: [] };
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    browser = await launch();
    const page = await browser.newPage(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
    await until(() => page.evaluate(() => !!window.kestrelvane.fdc && window.kestrelvane.fdc.readyState === 'open'), 10000, 'the files channel');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 10), 20000, 'video');
    for (const [k, fn] of Object.entries(PAGE)) await page.evaluate(([k, s]) => { window['kv_' + k] = eval('(' + s + ')'); }, [k, fn.toString().replace(/^async (\w+)\(/, 'async function $1(')]);
    // Phase boundaries on the monotonic clock (seconds), to cut a profile into phases.
    const mono = () => Number(process.hrtime.bigint()) / 1e9;
    const phase = async (name, fn) => {
      const t0 = mono();
      const r = await fn();
      console.log(`  [${name} ${t0.toFixed(3)},${mono().toFixed(3)}]`);
      return r;
    };
    const mbs = (r) => (r.bytes / 1048576) / (r.ms / 1000);
    console.log(`${args.mib} MiB each way; load average ${load()}; every process of the run at nice ${NICE}`);
    let moved = equalNice();
    keepNice = setInterval(() => { moved += equalNice(); }, 500);
    results.nice = NICE;
    results.loadStart = os.loadavg();
    for (let round = 0; round < +args.rounds; round++) {
      const f0 = await page.evaluate(() => window.kestrelvane.framesDecoded);
      const b2b = await phase('browser-to-browser', () => page.evaluate((n) => window.kv_browserToBrowser(n), BYTES));
      console.log(`  browser-to-browser: ${mbs(b2b).toFixed(1)} MiB/s (load ${load()})`);
      const down = await phase('download', () => page.evaluate((p) => window.kv_download(p), src));
      console.log(`  download: ${mbs(down).toFixed(1)} MiB/s (load ${load()})`);
      const up = await phase('upload', () => page.evaluate(([n, s]) => window.kv_upload(n, s), ['up.bin', BYTES]));
      console.log(`  upload: ${mbs(up).toFixed(1)} MiB/s (load ${load()})`);
      const f1 = await page.evaluate(() => window.kestrelvane.framesDecoded);
      if (down.bytes !== BYTES) throw new Error(`download got ${down.bytes} bytes`);
      if (fs.statSync(up.path).size !== BYTES) throw new Error('upload size differs');
      fs.rmSync(up.path);
      const r = { b2b: mbs(b2b), download: mbs(down), upload: mbs(up), frames: f1 - f0,
        seconds: (b2b.ms + down.ms + up.ms) / 1000 };
      r.downloadRatio = r.download / r.b2b;
      r.uploadRatio = r.upload / r.b2b;
      results.rounds.push(r);
      console.log(`round ${round + 1}: browser-to-browser ${r.b2b.toFixed(1)} MiB/s, download ${r.download.toFixed(1)} MiB/s ` +
        `(${(100 * r.downloadRatio).toFixed(0)} %), upload ${r.upload.toFixed(1)} MiB/s (${(100 * r.uploadRatio).toFixed(0)} %), ` +
        `${r.frames} video frames decoded meanwhile (${(r.frames / r.seconds).toFixed(1)} fps)`);
    }
    clearInterval(keepNice);
    results.loadEnd = os.loadavg();
    console.log(`load average at the end ${load()}; ${moved} thread niceness changes undone`);
    if (args.json) fs.writeFileSync(args.json, JSON.stringify(results, null, 2));
  } catch (e) {
    console.log('FAIL ' + e.message + '\n--- agent output\n' + agent.out.slice(-4000));
    process.exitCode = 1;
  } finally {
    clearInterval(keepNice);
    if (browser) await browser.close();
    mover.kill();
    agent.kill();
    xvfb.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
})();
