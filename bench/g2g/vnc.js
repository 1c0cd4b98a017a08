// The reference side of the glass-to-glass benchmark: the same drawer on its own Xvfb display,
// served by x11vnc, bridged to a WebSocket by websockify, and shown by noVNC's stock page
// (vnc_lite.html) in headless Chromium. The page reads the drawer's time code from noVNC's canvas
// each time noVNC copies an update onto it, and measures the same way as the video probe of g2g.js.
'use strict';

const fs = require('fs');
const net = require('net');
const os = require('os');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');

const NOVNC = process.env.KV_NOVNC || '/usr/share/novnc';

// x11vnc tuned for latency rather than load: no delay before an update goes out (-defer 0, the
// default is 20 ms), a 5 ms pause between screen polls (default 20 ms), no longer naps when it
// thinks the screen is quiet, no backing off when polling "bogs down", no client-side cache.
// XDAMAGE stays on (the default): Xvfb reports damage exactly, and it tells x11vnc where to look.
// --vnc-flags replaces these tuning flags ('none': x11vnc's defaults); the first four always apply.
const X11VNC_BASE = ['-shared', '-forever', '-nopw', '-localhost'];
const X11VNC_TUNING = ['-defer', '0', '-wait', '5', '-nonap', '-nowait_bog', '-noncache'];

function missing() {
  const which = (c) => process.env.PATH.split(':').some((d) => fs.existsSync(`${d}/${c}`));
  const m = [];
  if (!which('x11vnc')) m.push('x11vnc');
  if (!which('websockify')) m.push('websockify');
  if (!fs.existsSync(`${NOVNC}/vnc_lite.html`)) m.push(`noVNC (${NOVNC})`);
  return m;
}

// Bytes sent over the namespace's loopback interface (all connections of this namespace).
function loopbackBytes() {
  const m = fs.readFileSync('/proc/net/dev', 'utf8').match(/^\s*lo:\s*(\d+)\s+(?:\d+\s+){7}(\d+)/m);
  return m ? Number(m[2]) : NaN;
}

// utime + stime of every process of the tree under root (root included, all threads), in ms,
// per process id.
function cpuTree(root) {
  const kids = new Map(), cpu = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let s;
    try { s = fs.readFileSync(`/proc/${d}/stat`, 'utf8'); } catch { continue; }
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    const pid = +d, ppid = +f[1];
    cpu.set(pid, (Number(f[11]) + Number(f[12])) * 10);  // USER_HZ is 100 on Linux
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid).push(pid);
  }
  const out = new Map();
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    if (cpu.has(p)) out.set(p, cpu.get(p));
    todo.push(...(kids.get(p) || []));
  }
  return out;
}

// CPU time (ms) the processes of two cpuTree() readings used between them. A process that ended
// in between is left out rather than subtracted (websockify's idle HTTP keep-alive children may);
// the measured ones (x11vnc, websockify and its WebSocket child, the browser) live through it.
function cpuSpent(before, after) {
  let sum = 0;
  for (const [pid, ms] of after) sum += ms - (before.get(pid) || 0);
  return sum;
}

// The browser's processes: the children of this process whose command is Chromium.
function browserRoots() {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = +s.slice(s.lastIndexOf(')') + 2).split(' ')[1];
      if (ppid === process.pid && /chrom/i.test(s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')))) out.push(+d);
    } catch { /* ended */ }
  }
  return out;
}
const browserCpu = () => new Map(browserRoots().flatMap((p) => [...cpuTree(p)]));

const pct = (arr, q) => {
  if (!arr.length) return NaN;
  const s = [...arr].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};

async function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Before any page script: counts the bytes of every WebSocket message in both directions
// (the payload, as the agent's side counts RTP payload; WebSocket framing is not included).
// noVNC checks that its channel's prototype is WebSocket's, so the prototype's onmessage setter
// and send are wrapped rather than the class replaced.
function countWebSocketBytes() {
  const n = window.g2gWire = { recv: 0, sent: 0, messages: 0 };
  const size = (d) => (d.byteLength !== undefined ? d.byteLength : d.size !== undefined ? d.size : String(d).length);
  const P = WebSocket.prototype;
  const on = Object.getOwnPropertyDescriptor(P, 'onmessage');
  Object.defineProperty(P, 'onmessage', {
    configurable: true, enumerable: on.enumerable, get: on.get,
    set(fn) {
      on.set.call(this, typeof fn === 'function' ? function (e) { n.recv += size(e.data); n.messages++; return fn.call(this, e); } : fn);
    },
  });
  const send = P.send;
  P.send = function (d) { n.sent += size(d); return send.call(this, d); };
}

// Installed in the noVNC page: noVNC draws every update on a hidden canvas and, at the end of
// the update, copies the changed rectangle onto the visible one with one drawImage (Display.flip).
// That call is wrapped: when the rectangle covers the time-code strip, the strip is read back
// from the visible canvas; a new, valid code is time-stamped at once ("painted") and again at the
// next animation frame, the rendering step in which the canvas change goes to the screen — the
// same step in which the video side's frame callback runs.
function installCanvasProbe(geom) {
  const B = geom.B, n = 32;
  const canvas = document.querySelector('#screen canvas');
  const ctx = canvas.getContext('2d');
  const crc8 = (bytes) => {
    let x = 0;
    for (const b of bytes) {
      x ^= b;
      for (let i = 0; i < 8; i++) x = (x & 0x80) ? ((x << 1) ^ 0x07) & 0xff : (x << 1) & 0xff;
    }
    return x;
  };
  // Mean luma of the middle half of each block; d holds the strip's middle rows (RGBA, stride w * 4).
  const rows = B - 2 * (B >> 2);
  const decode = (d, w) => {
    let word = 0;
    for (let i = 0; i < n; i++) {
      let sum = 0, cnt = 0;
      for (let y = 0; y < rows; y += 2) {
        for (let x = i * B + (B >> 2); x < (i + 1) * B - (B >> 2); x += 2) {
          const o = (y * w + x) * 4;
          sum += d[o] * 0.299 + d[o + 1] * 0.587 + d[o + 2] * 0.114;
          cnt++;
        }
      }
      word = word * 2 + (sum / cnt > 128 ? 1 : 0);
    }
    return word;
  };
  const p = window.g2g = { on: false, samples: [], bad: 0, dup: 0, flips: 0, stripFlips: 0, readMs: 0, lastCode: -1, err: '' };
  const x0 = geom.x, y0 = geom.y, x1 = x0 + n * B, y1 = y0 + B;
  const draw = ctx.drawImage;
  ctx.drawImage = function (...a) {
    const r = draw.apply(this, a);
    try {
      if (!p.on || a.length !== 9) return r;
      p.flips++;
      const [vx, vy, w, h] = a.slice(5);
      if (vx >= x1 || vy >= y1 || vx + w <= x0 || vy + h <= y0) return r;
      p.stripFlips++;
      const wall = Date.now();
      const t = performance.now();
      const word = decode(ctx.getImageData(x0, y0 + (B >> 2), n * B, rows).data, n * B);
      p.readMs += performance.now() - t;
      const t24 = Math.floor(word / 256), check = word % 256;
      if (crc8([t24 >> 16, (t24 >> 8) & 0xff, t24 & 0xff]) !== check) { p.bad++; return r; }
      if (t24 === p.lastCode) { p.dup++; return r; }
      p.lastCode = t24;
      const M = 1 << 24;
      const painted = (((wall % M) - t24) % M + M) % M;
      if (painted > 60000) { p.bad++; return r; }
      requestAnimationFrame(() => { p.samples.push([painted + Date.now() - wall, painted]); });
    } catch (e) {
      p.err = String(e);
    }
    return r;
  };
}

// One size: Xvfb + drawer + x11vnc + websockify, noVNC in Chromium, the probe for at least
// o.frames codes and o.minSeconds seconds (at most o.vncSeconds).
async function measureVnc(o, W, H, rfbPort, wsPort) {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const drawer = start(o.drawer, ['60'], env);
  let vnc = null, ws = null, browser = null, status = null;
  try {
    await sleep(500);
    if (drawer.exitCode !== null) throw new Error('drawer ended: ' + drawer.out);
    const flags = X11VNC_BASE.concat(o.vncFlags || X11VNC_TUNING);
    vnc = start('x11vnc', ['-display', xvfb.display, '-rfbport', String(rfbPort), ...flags], env);
    await until(() => { if (vnc.exitCode !== null) throw new Error('x11vnc ended'); return /PORT=\d+/.test(vnc.out); }, 20000, 'x11vnc');
    ws = start('websockify', ['--web', NOVNC, `127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`], {});
    await until(() => { if (ws.exitCode !== null) throw new Error('websockify ended'); return listening(wsPort); }, 20000, 'websockify');
    browser = await launch({ viewport: { width: Math.min(W, 1920), height: Math.min(H, 1080) + 60 } });
    await browser.context.addInitScript(countWebSocketBytes);
    const page = await browser.newPage();
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    page.on('pageerror', (e) => consoleLines.push(String(e)));
    await page.goto(`http://127.0.0.1:${wsPort}/vnc_lite.html?host=127.0.0.1&port=${wsPort}`);
    status = async () => (await page.evaluate(() => document.getElementById('status').textContent)) + '\n' + consoleLines.join('\n');
    await until(() => page.evaluate(() => /^Connected/.test(document.getElementById('status').textContent)), 30000, 'noVNC "Connected"');
    await until(() => page.evaluate(([w, h]) => {
      const c = document.querySelector('#screen canvas');
      return c && c.width === w && c.height === h;
    }, [W, H]), 30000, 'the noVNC canvas');
    const B = Math.max(24, Math.floor(H / 30));
    await page.evaluate(installCanvasProbe, { W, H, B, x: B, y: H - 40 - 2 * B });
    await sleep(3000);  // settle, as the agent's side does

    const load0 = os.loadavg();
    const wire0 = await page.evaluate(() => ({ ...window.g2gWire }));
    const vnc0 = cpuTree(vnc.pid), ws0 = cpuTree(ws.pid), br0 = browserCpu(), lo0 = loopbackBytes();
    const t0 = Date.now();
    await page.evaluate(() => { window.g2g.on = true; });
    await until(async () => {
      const k = await page.evaluate(() => window.g2g.samples.length);
      const dt = Date.now() - t0;
      return (k >= o.frames && dt >= o.minSeconds * 1000) || dt >= o.vncSeconds * 1000;
    }, (o.vncSeconds + 10) * 1000, 'VNC frames');
    await page.evaluate(() => { window.g2g.on = false; });
    const t1 = Date.now();
    const vnc1 = cpuTree(vnc.pid), ws1 = cpuTree(ws.pid), br1 = browserCpu(), lo1 = loopbackBytes();
    const wire1 = await page.evaluate(() => ({ ...window.g2gWire }));
    const load1 = os.loadavg();
    const probe = await page.evaluate(() => window.g2g);
    if (o.screenshots) await page.screenshot({ path: `${o.screenshots}/novnc-${W}x${H}.png` });
    const secs = (t1 - t0) / 1000;
    const lat = probe.samples.map((s) => s[0]);
    const painted = probe.samples.map((s) => s[1]);
    if (probe.err) console.error(`VNC ${W}x${H}: page error: ${probe.err}`);
    return {
      system: 'VNC', size: `${W}x${H}`, samples: lat.length, seconds: secs, latencies: lat,
      p50: pct(lat, 0.5), p90: pct(lat, 0.9), p99: pct(lat, 0.99), min: pct(lat, 0), max: pct(lat, 1),
      paintedP50: pct(painted, 0.5), paintedP99: pct(painted, 0.99),
      seenFps: lat.length / secs, updatesPerSec: probe.flips / secs, stripUpdatesPerSec: probe.stripFlips / secs,
      mbps: (wire1.recv - wire0.recv) * 8 / secs / 1e6, upMbps: (wire1.sent - wire0.sent) * 8 / secs / 1e6,
      loopbackMbps: (lo1 - lo0) * 8 / secs / 1e6, messagesPerSec: (wire1.messages - wire0.messages) / secs,
      serverCpuPercent: (cpuSpent(vnc0, vnc1) + cpuSpent(ws0, ws1)) / (t1 - t0) * 100,
      x11vncCpuPercent: cpuSpent(vnc0, vnc1) / (t1 - t0) * 100, websockifyCpuPercent: cpuSpent(ws0, ws1) / (t1 - t0) * 100,
      viewerCpuPercent: cpuSpent(br0, br1) / (t1 - t0) * 100,
      readMsPerUpdate: probe.stripFlips ? probe.readMs / probe.stripFlips : NaN,
      unreadable: probe.bad, repeats: probe.dup, load: [load0[0], load1[0]], probeError: probe.err,
      flags: flags.join(' '),
    };
  } catch (e) {
    if (status) console.error('--- noVNC page: ' + await status().catch((x) => String(x)));
    if (vnc) console.error('--- x11vnc output\n' + vnc.out.slice(-4000));
    if (ws) console.error('--- websockify output\n' + ws.out.slice(-4000));
    throw e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const p of [ws, vnc]) if (p) { p.kill(); await p.done; }
    drawer.kill('SIGTERM');
    await drawer.done;
    process.stderr.write(`VNC ${W}x${H} ${drawer.out}`);
    xvfb.kill();
  }
}

module.exports = { measureVnc, missing, browserCpu, cpuSpent };
