// Glass-to-glass latency of the LAN mode: a drawer paints the wall-clock time as blocks on a
// private Xvfb display, the agent streams that display, headless Chromium shows it, and at each
// presented video frame the page reads the blocks back and subtracts them from its own clock.
// In the same run and on the same workload, the reference: x11vnc + websockify + noVNC (vnc.js).
//   node g2g.js --agent <kestrelvane-agent> --drawer <g2g-drawer> [--sizes 1280x720,1920x1080]
//               [--frames 400] [--fps 30] [--json out.json] [--png latency.png]
//               [--systems agent,vnc] [--vnc-seconds 40] [--vnc-flags '-flag value ...']
//   node g2g.js --from-json out.json [--png latency.png]   (tables and histograms of an earlier run)
//   node g2g.js --pointer ...   (the pointer circles at the computer; per size the agent runs with
//                                the viewer following it and with the viewer not asking for it)
// Runs inside tests/e2e/netns-run.sh (see run.sh, which builds what is needed and does that).
'use strict';

const fs = require('fs');
const os = require('os');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');
const { drawChart } = require('../lib/chart');
const vncSide = require('./vnc');

function parseArgs(argv) {
  const o = {
    sizes: '1280x720,1920x1080', frames: 400, fps: 30, minSeconds: 12, timeout: 150, json: '', png: '',
    systems: 'agent,vnc', vncSeconds: 40, vncFlags: null, pointer: false, quality: '',
  };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i].replace(/^--?/, '');
    const v = argv[i + 1];
    switch (k) {
      case 'agent': o.agent = v; i++; break;
      case 'drawer': o.drawer = v; i++; break;
      case 'sizes': o.sizes = v; i++; break;
      case 'frames': o.frames = +v; i++; break;
      case 'fps': o.fps = +v; i++; break;
      case 'seconds': o.minSeconds = +v; i++; break;
      case 'json': o.json = v; i++; break;
      case 'png': o.png = v; i++; break;
      case 'systems': o.systems = v; i++; break;
      case 'vnc-seconds': o.vncSeconds = +v; i++; break;
      case 'vnc-flags': o.vncFlags = v; i++; break;
      case 'from-json': o.fromJson = v; i++; break;
      case 'pointer': o.pointer = true; break;
      case 'quality': o.quality = v; i++; break;
      default: throw new Error('unknown argument ' + argv[i]);
    }
  }
  o.systems = o.systems.split(',').filter(Boolean);
  if (o.vncFlags !== null) o.vncFlags = o.vncFlags === 'none' ? [] : o.vncFlags.split(/\s+/).filter(Boolean);
  if (o.systems.some((x) => x !== 'agent' && x !== 'vnc')) throw new Error('--systems: agent, vnc or both');
  if (!o.fromJson && ((!o.agent && o.systems.includes('agent')) || !o.drawer)) {
    throw new Error('usage: node g2g.js --agent PATH --drawer PATH [--sizes WxH,...] [--frames N] [--fps N] [--json FILE]' +
      ' [--png FILE] [--systems agent,vnc] [--vnc-seconds N] [--vnc-flags FLAGS] | --from-json FILE [--png FILE]');
  }
  o.sizes = o.sizes.split(',').map((s) => s.split('x').map(Number));
  o.screenshots = o.png ? require('path').dirname(o.png) : '';
  return o;
}

// utime + stime of a process (all its threads), in milliseconds.
function cpuMs(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;  // fields 14 and 15; USER_HZ is 100 on Linux
}

// Installed in the viewer page: reads the time code at every presented frame.
function installProbe(geom) {
  const v = document.getElementById('video');
  // The agent halves a large picture on the software encoder: the code is then read at half size.
  const half = geom.half;
  const B = half ? geom.B >> 1 : geom.B, n = 32;
  const c = document.createElement('canvas');
  c.width = n * B; c.height = B;
  const g = c.getContext('2d', { willReadFrequently: true });
  const crc8 = (bytes) => {
    let x = 0;
    for (const b of bytes) {
      x ^= b;
      for (let i = 0; i < 8; i++) x = (x & 0x80) ? ((x << 1) ^ 0x07) & 0xff : (x << 1) & 0xff;
    }
    return x;
  };
  // Mean luma of the middle half of each block, from a luma plane (stride w) or RGBA (stride w * 4).
  const decode = (d, w, rgba) => {
    let word = 0;
    for (let i = 0; i < n; i++) {
      let sum = 0, cnt = 0;
      for (let y = B >> 2; y < B - (B >> 2); y += 2) {
        for (let x = i * B + (B >> 2); x < (i + 1) * B - (B >> 2); x += 2) {
          if (rgba) {
            const o = (y * w + x) * 4;
            sum += d[o] * 0.299 + d[o + 1] * 0.587 + d[o + 2] * 0.114;
          } else {
            sum += d[y * w + x];
          }
          cnt++;
        }
      }
      word = word * 2 + (sum / cnt > 128 ? 1 : 0);
    }
    return word;
  };
  // Cheapest first: the strip's rows of the decoded luma plane (no colour conversion of the
  // whole frame); a canvas where the frame has no readable planar form.
  const rect = half ? { x: geom.x >> 1, y: geom.y >> 1, width: n * B, height: B } : { x: geom.x, y: geom.y, width: n * B, height: B };
  const read = async () => {
    if (p.path !== 'canvas' && typeof VideoFrame === 'function') {
      const f = new VideoFrame(v);
      try {
        if (['I420', 'I420A', 'NV12', 'I422', 'I444'].includes(f.format)) {
          const buf = new Uint8Array(f.allocationSize({ rect }));
          await f.copyTo(buf, { rect });  // tightly packed, luma first
          p.path = 'luma plane (' + f.format + ')';
          return decode(buf, n * B, false);
        }
      } catch (e) {
        p.readError = String(e);
      } finally {
        f.close();
      }
    }
    p.path = 'canvas';
    g.drawImage(v, rect.x, rect.y, n * B, B, 0, 0, n * B, B);
    return decode(g.getImageData(0, 0, n * B, B).data, n * B, true);
  };
  const p = window.g2g = { on: false, samples: [], bad: 0, dup: 0, callbacks: 0, lastCode: -1, err: '' };
  const cb = async (now, md) => {
    v.requestVideoFrameCallback(cb);
    try {
      const wall = Date.now();
      const off = wall - performance.now();
      const W = half ? (geom.W >> 1) & ~1 : geom.W, H = half ? (geom.H >> 1) & ~1 : geom.H;
      if (v.videoWidth !== W || v.videoHeight !== H) return;
      const word = await read();
      if (!p.on) return;
      p.callbacks++;
      const t24 = Math.floor(word / 256), check = word % 256;
      if (crc8([t24 >> 16, (t24 >> 8) & 0xff, t24 & 0xff]) !== check) { p.bad++; return; }
      if (t24 === p.lastCode) { p.dup++; return; }
      p.lastCode = t24;
      const M = 1 << 24;
      const lat = (((wall % M) - t24) % M + M) % M;
      if (lat > 60000) { p.bad++; return; }
      // Where the time went: drawn → last packet received → presented.
      const recv = md.receiveTime !== undefined ? md.receiveTime + off - (wall - lat) : -1;
      const disp = md.expectedDisplayTime + off - (wall - lat);
      p.samples.push([lat, recv, disp, md.processingDuration !== undefined ? md.processingDuration * 1000 : -1]);
    } catch (e) {
      p.err = String(e);
    }
  };
  v.requestVideoFrameCallback(cb);
}

async function inboundStats(page) {
  return page.evaluate(async () => {
    const pc = window.kestrelvane.pc;
    if (!pc) return null;
    const r = await pc.getStats();
    let s = null;
    r.forEach((x) => { if (x.type === 'inbound-rtp' && x.kind === 'video') s = x; });
    return s && {
      framesDecoded: s.framesDecoded || 0, framesReceived: s.framesReceived || 0, framesDropped: s.framesDropped || 0,
      bytes: s.bytesReceived || 0, jbDelay: s.jitterBufferDelay || 0, jbEmitted: s.jitterBufferEmittedCount || 0,
      decodeTime: s.totalDecodeTime || 0, decoder: s.decoderImplementation || '', t: performance.now(),
    };
  });
}

const pct = (arr, q) => {
  if (!arr.length) return NaN;
  const s = [...arr].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};

// The viewer page without the pointer: the capability message is never sent, so the agent
// sends neither shapes nor positions.
function withoutPointerFeed() {
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    if (typeof d === 'string' && d.startsWith('{"t":"caps"')) return undefined;
    return send.call(this, d);
  };
}

// The viewer page that follows the pointer but never draws it over the picture (where the
// cost lies: in the agent and the channel, or in the page's drawing).
function withoutPointerOverlay() {
  document.addEventListener('DOMContentLoaded', () => {
    const s = document.createElement('style');
    s.textContent = '#cursor { display: none !important; }';
    document.head.append(s);
  });
}

// variant: { pointer: the pointer moves at the computer, feed: the viewer asks for it, draw:
// the viewer draws it over the picture (default) }.
async function measure(o, W, H, port, variant = { pointer: false, feed: true }) {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const drawer = start(o.drawer, variant.pointer ? ['60', 'pointer'] : ['60'], env);
  let agent = null, browser = null;
  try {
    await sleep(500);
    if (drawer.exitCode !== null) throw new Error('drawer ended: ' + drawer.out);
    agent = start(o.agent, ['-lan', '-addr', `127.0.0.1:${port}`, '-fps', String(o.fps)], env);
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 15000, 'the agent\'s address');
    browser = await launch({ viewport: { width: Math.min(W, 1920), height: Math.min(H, 1080) + 60 } });
    const page = await browser.newPage();
    if (!variant.feed) await page.addInitScript(withoutPointerFeed);
    if (variant.draw === false) await page.addInitScript(withoutPointerOverlay);
    await page.goto(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 60000, '"Connected"');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 5), 30000, 'decoded frames');
    if (o.quality) {
      // The viewer's quality choice, as a person makes it in the toolbar; at "best" the picture
      // comes at the screen's own size.
      await page.evaluate((q) => {
        const sel = document.getElementById('quality');
        sel.value = q;
        sel.dispatchEvent(new Event('change'));
      }, o.quality);
      if (o.quality === 'best') {
        await until(() => page.evaluate((W) => document.getElementById('video').videoWidth === W, W), 30000,
          'the picture at the screen\'s size');
      }
    }
    const B = Math.max(24, Math.floor(H / 30));
    const half = await page.evaluate((W) => document.getElementById('video').videoWidth < W, W);
    await page.evaluate(installProbe, { W, H, B, x: B, y: H - 40 - 2 * B, half });
    await sleep(3000);  // settle: rate control, jitter buffer

    const load0 = os.loadavg();
    const st0 = await inboundStats(page);
    const cpu0 = cpuMs(agent.pid);
    const br0 = vncSide.browserCpu();
    const t0 = Date.now();
    await page.evaluate(() => { window.g2g.on = true; });
    await until(async () => {
      const n = await page.evaluate(() => window.g2g.samples.length);
      return n >= o.frames && Date.now() - t0 >= o.minSeconds * 1000;
    }, o.timeout * 1000, `${o.frames} frames`).catch(() => {});
    await page.evaluate(() => { window.g2g.on = false; });
    const t1 = Date.now();
    const cpu1 = cpuMs(agent.pid);
    const br1 = vncSide.browserCpu();
    const st1 = await inboundStats(page);
    const load1 = os.loadavg();
    const probe = await page.evaluate(() => window.g2g);
    const pointer = await page.evaluate(() => ({ ...window.kestrelvane.cursor }));
    const secs = (t1 - t0) / 1000;
    const lat = probe.samples.map((s) => s[0]);
    const recv = probe.samples.map((s) => s[1]).filter((x) => x >= 0);
    const shown = probe.samples.filter((s) => s[1] >= 0).map((s) => s[0] - s[1]);
    const decoded = st1.framesDecoded - st0.framesDecoded;
    const enc = (agent.out.match(/encoding H\.264 .*/g) || []).pop() || '';
    const sent = [...agent.out.matchAll(/session \d+: ([\d.]+) fps/g)].map((m) => +m[1]);
    const res = {
      system: 'agent', size: `${W}x${H}`, samples: lat.length, seconds: secs, latencies: lat,
      p50: pct(lat, 0.5), p90: pct(lat, 0.9), p99: pct(lat, 0.99), min: pct(lat, 0), max: pct(lat, 1),
      recvP50: pct(recv, 0.5), recvP99: pct(recv, 0.99), shownP50: pct(shown, 0.5), shownP99: pct(shown, 0.99),
      fps: decoded / secs, receivedFps: (st1.framesReceived - st0.framesReceived) / secs, presentedFps: probe.callbacks / secs,
      cpuPerFrameMs: decoded ? (cpu1 - cpu0) / decoded : NaN, cpuPercent: (cpu1 - cpu0) / (t1 - t0) * 100,
      mbps: (st1.bytes - st0.bytes) * 8 / secs / 1e6,
      seenFps: lat.length / secs, viewerCpuPercent: vncSide.cpuSpent(br0, br1) / (t1 - t0) * 100,
      jitterBufferMs: st1.jbEmitted > st0.jbEmitted ? (st1.jbDelay - st0.jbDelay) / (st1.jbEmitted - st0.jbEmitted) * 1000 : NaN,
      decodeMs: decoded ? (st1.decodeTime - st0.decodeTime) / decoded * 1000 : NaN,
      dropped: st1.framesDropped - st0.framesDropped, unreadable: probe.bad, repeats: probe.dup,
      decoder: st1.decoder, encoder: enc.replace(/^encoding /, ''), agentFps: sent,
      load: [load0[0], load1[0]], probeError: probe.err, readPath: probe.path, readError: probe.readError || '',
      variant: !variant.pointer ? '' : !variant.feed ? 'pointer not asked' : variant.draw === false ? 'followed, not drawn' : 'pointer followed',
      pointerShapes: pointer.shapes,
    };
    if (probe.err) console.error(`${W}x${H}: page error: ${probe.err}`);
    return res;
  } catch (e) {
    if (agent) console.error('--- agent output\n' + agent.out);
    throw e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (agent) { agent.kill(); await agent.done; }
    drawer.kill('SIGTERM');
    await drawer.done;
    process.stderr.write(`${W}x${H} ${drawer.out}`);
    xvfb.kill();
  }
}

// Latency histograms of both systems, one panel per size, as a PNG (drawn in Chromium).
async function drawHistograms(file, agent, vnc) {
  const all = agent.concat(vnc);
  // The axis covers the bulk (1.5 × the larger p90); the tail is in the last bin and the legend.
  const xMax = niceMaxMs(Math.max(...all.map((r) => r.p90)) * 1.5);
  const bin = [1, 2, 5, 10, 20, 50].find((b) => xMax / b <= 60) || 100;
  const hist = (r) => {
    const h = new Array(Math.ceil(xMax / bin)).fill(0);
    for (const v of r.latencies) h[Math.min(h.length - 1, Math.floor(v / bin))]++;
    return h.map((c, i) => [i * bin, (c / r.latencies.length) * 100]);
  };
  const name = (r) => `${r.system === 'VNC' ? 'x11vnc + noVNC' : 'agent'}: p50 ${r.p50.toFixed(0)}, p90 ${r.p90.toFixed(0)}, p99 ${r.p99.toFixed(0)} ms (${r.samples} frames)`;
  const panels = [...new Set(all.map((r) => r.size))].map((size) => ({
    label: size, bars: true, grouped: true, barWidth: bin,
    series: all.filter((r) => r.size === size && r.samples > 0)
      .map((r) => ({ name: name(r), points: hist(r), colour: r.system === 'VNC' ? '#dc2626' : '#2563eb' })),
  }));
  const browser = await launch({});
  try {
    await drawChart(browser, file, {
      title: 'Glass-to-glass latency, same drawer, same run: % of frames per ' + bin + ' ms (last bin: all later)',
      xLabel: 'drawn on the X display → shown in the page (ms)', panels, xMax,
    });
  } finally {
    await browser.close();
  }
}

function niceMaxMs(v) {
  for (const m of [50, 60, 80, 100, 120, 150, 200, 250, 300, 400, 500, 600, 800, 1000]) if (m >= v) return m;
  return Math.ceil(v / 500) * 500;
}

(async () => {
  const o = parseArgs(process.argv.slice(2));
  const results = [], vnc = [];
  const wantVnc = o.systems.includes('vnc');
  const absent = wantVnc ? vncSide.missing() : [];
  let vncFailed = '';
  let port = 18400;
  if (o.fromJson) {
    // Tables and histograms again from an earlier run's --json, without measuring.
    for (const r of JSON.parse(fs.readFileSync(o.fromJson, 'utf8'))) (r.system === 'VNC' ? vnc : results).push(r);
    o.sizes = [];
    o.json = '';
  }
  if (o.pointer) {
    // What following the pointer costs: the same moving pointer, the viewer asking for it or not,
    // one after the other for each size.
    for (const [W, H] of o.sizes) {
      results.push(await measure(o, W, H, port++, { pointer: true, feed: true }));
      results.push(await measure(o, W, H, port++, { pointer: true, feed: false }));
      results.push(await measure(o, W, H, port++, { pointer: true, feed: true, draw: false }));
    }
    const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-');
    printPointer(o, results, f);
    if (o.json) fs.writeFileSync(o.json, JSON.stringify(results, null, 2));
    process.exit(results.some((r) => r.samples < 300) ? 1 : 0);
  }
  for (const [W, H] of o.sizes) {
    // The two systems one after the other for each size, so both see the machine's load of the same minute.
    if (o.systems.includes('agent')) results.push(await measure(o, W, H, port));
    if (wantVnc && !absent.length) {
      const k = port - 18400;
      try {
        vnc.push(await vncSide.measureVnc(o, W, H, 15900 + k, 18600 + k));
      } catch (e) {
        vncFailed += `VNC ${W}x${H}: ${e && e.stack ? e.stack : e}\n`;
      }
    }
    port++;
  }
  const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-');
  if (results.length) printAgent(o, results, f);
  if (wantVnc) printSideBySide(o, results, vnc, f, absent, vncFailed);
  if (o.png && results.length + vnc.length) {
    await drawHistograms(o.png, results.filter((r) => r.samples), vnc.filter((r) => r.samples));
    console.log('latency histograms: ' + o.png);
  }
  if (o.json) fs.writeFileSync(o.json, JSON.stringify(results.concat(vnc), null, 2));
  if (vncFailed) process.exit(2);
  const short = results.filter((r) => r.samples < 300);
  if (short.length) {
    console.log('too few frames measured for ' + short.map((r) => r.size).join(', '));
    process.exit(1);
  }
  process.exit(0);
})().catch((e) => {
  console.error('g2g: ' + (e && e.stack ? e.stack : e));
  process.exit(2);
});

function printAgent(o, results, f) {
  console.log(`\nglass-to-glass latency, LAN mode, ${o.fps} fps target, ${os.cpus().length} CPUs` +
    ` (${os.cpus()[0].model.trim()})`);
  console.log('size       frames  p50 ms  p90 ms  p99 ms  max ms  to recv p50/p99  recv to shown   fps  shown/s  agent CPU/frame  agent CPU    Mbps  load avg');
  for (const r of results) {
    console.log(`${r.size.padEnd(10)} ${String(r.samples).padStart(6)} ${f(r.p50, 0).padStart(7)} ${f(r.p90, 0).padStart(7)}` +
      ` ${f(r.p99, 0).padStart(7)} ${f(r.max, 0).padStart(7)}  ${(f(r.recvP50, 0) + '/' + f(r.recvP99, 0)).padStart(15)}` +
      `  ${(f(r.shownP50, 0) + '/' + f(r.shownP99, 0)).padStart(13)}` +
      ` ${f(r.fps).padStart(5)} ${f(r.presentedFps).padStart(8)} ${(f(r.cpuPerFrameMs) + ' ms').padStart(16)} ${(f(r.cpuPercent, 0) + ' %').padStart(10)}` +
      ` ${f(r.mbps, 2).padStart(6)}   ${f(r.load[0], 1)}→${f(r.load[1], 1)}`);
  }
  for (const r of results) {
    console.log(`${r.size}: ${r.encoder}; ${f(r.receivedFps)} frames received/s; ${r.decoder ? 'decoder ' + r.decoder + '; ' : ''}decode ${f(r.decodeMs)} ms/frame, jitter buffer ${f(r.jitterBufferMs)} ms;` +
      ` read through ${r.readPath}${r.readError ? ' (' + r.readError + ')' : ''}; ${r.unreadable} unreadable, ${r.repeats} repeated codes, ${r.dropped} dropped; agent reported fps ${r.agentFps.join(', ') || '-'}`);
  }
  console.log('fps: frames decoded per second; shown/s: video frame callbacks per second (frames presented).');
  console.log('to recv: drawn on the display → last packet of the frame received by the browser (wait for capture,' +
    ' capture, convert, encode, send); recv to shown: jitter buffer, decode and presentation.');
}

// One table: per size the agent, the VNC reference and agent ÷ VNC.
function printSideBySide(o, agent, vnc, f, absent, failed) {
  console.log(`\nside by side, same drawer, same run: the agent (${o.fps} fps) and x11vnc + websockify + noVNC` +
    ' (stock vnc_lite.html, default quality 6 / compression 2)');
  if (absent.length) {
    console.log(`VNC side skipped: ${absent.join(', ')} not installed (scripts/install.sh installs them)`);
    return;
  }
  const cols = (r) => ({
    frames: r.samples, p50: r.p50, p90: r.p90, p99: r.p99, max: r.max, seen: r.seenFps,
    updates: r.system === 'VNC' ? r.updatesPerSec : r.fps, mbps: r.mbps,
    cpu: r.system === 'VNC' ? r.serverCpuPercent : r.cpuPercent,
    cpuFrame: (r.system === 'VNC' ? r.serverCpuPercent : r.cpuPercent) * 10 / r.seenFps,
    viewer: r.viewerCpuPercent,
  });
  console.log('size       system          frames  p50 ms  p90 ms  p99 ms  max ms  seen/s  updates/s    Mbps  server CPU  ms/seen  viewer CPU  load avg');
  const row = (size, name, c, load, d) => console.log(`${size.padEnd(10)} ${name.padEnd(14)} ${String(c.frames).padStart(7)}` +
    ` ${f(c.p50, d).padStart(7)} ${f(c.p90, d).padStart(7)} ${f(c.p99, d).padStart(7)} ${f(c.max, d).padStart(7)}` +
    ` ${f(c.seen, d || 1).padStart(7)} ${f(c.updates, d || 1).padStart(10)} ${f(c.mbps, 2).padStart(7)}` +
    ` ${(f(c.cpu, d) + (d ? '' : ' %')).padStart(11)} ${f(c.cpuFrame, d || 1).padStart(8)} ${(f(c.viewer, d) + (d ? '' : ' %')).padStart(11)}  ${load}`);
  for (const size of [...new Set(agent.concat(vnc).map((r) => r.size))]) {
    const a = agent.find((r) => r.size === size), v = vnc.find((r) => r.size === size);
    if (a) row(size, 'agent', cols(a), `${f(a.load[0])}→${f(a.load[1])}`, 0);
    if (v) row(size, 'VNC', cols(v), `${f(v.load[0])}→${f(v.load[1])}`, 0);
    if (a && v) {
      const ca = cols(a), cv = cols(v), q = {};
      for (const k of Object.keys(ca)) q[k] = ca[k] / cv[k];
      q.frames = '';
      row(size, 'agent ÷ VNC', q, '', 2);
    }
  }
  for (const v of vnc) {
    console.log(`VNC ${v.size}: painted on noVNC's canvas p50/p99 ${f(v.paintedP50, 0)}/${f(v.paintedP99, 0)} ms (the rest to "shown":` +
      ` waiting for the page's next frame); ${f(v.stripUpdatesPerSec)} updates/s touched the time code;` +
      ` ${f(v.messagesPerSec)} WebSocket messages/s, ${f(v.upMbps * 1000)} kbps upstream, loopback carried ${f(v.loopbackMbps, 2)} Mbps (both legs, with TCP/IP headers); x11vnc ${f(v.x11vncCpuPercent, 0)} %` +
      ` + websockify ${f(v.websockifyCpuPercent, 0)} %; probe read ${f(v.readMsPerUpdate, 2)} ms per update;` +
      ` ${v.unreadable} unreadable, ${v.repeats} repeated codes; x11vnc ${v.flags}`);
  }
  if (failed) console.log(failed.trimEnd());
  console.log('seen/s: distinct time codes measured per second; updates/s: agent frames decoded, VNC framebuffer updates' +
    ' painted; Mbps: payload received by the page (RTP payload / WebSocket messages); server CPU: agent, or x11vnc +' +
    ' websockify (100 % = one core); ms/seen: server CPU per frame seen; viewer CPU: all Chromium processes.');
}

// The pointer's cost: per size, the viewer following the moving pointer against the viewer that
// does not ask for it, and their ratio.
function printPointer(o, results, f) {
  console.log(`\nthe pointer moving at the computer (a step per frame, a new shape each second), ${o.fps} fps target`);
  console.log('size       viewer             frames  p50 ms  p99 ms    fps  agent CPU/frame  agent CPU  shapes  load avg');
  const row = (r) => console.log(`${r.size.padEnd(10)} ${r.variant.padEnd(18)} ${String(r.samples).padStart(6)}` +
    ` ${f(r.p50, 0).padStart(7)} ${f(r.p99, 0).padStart(7)} ${f(r.fps).padStart(6)} ${(f(r.cpuPerFrameMs) + ' ms').padStart(16)}` +
    ` ${(f(r.cpuPercent, 0) + ' %').padStart(10)} ${String(r.pointerShapes).padStart(7)}  ${f(r.load[0])}→${f(r.load[1])}`);
  for (const size of [...new Set(results.map((r) => r.size))]) {
    const on = results.find((r) => r.size === size && r.variant === 'pointer followed');
    const off = results.find((r) => r.size === size && r.variant === 'pointer not asked');
    const hidden = results.find((r) => r.size === size && r.variant === 'followed, not drawn');
    if (on) row(on);
    if (off) row(off);
    if (hidden) row(hidden);
    if (on && off) {
      console.log(`${size.padEnd(10)} ${'followed ÷ not'.padEnd(18)} ${''.padStart(6)} ${f(on.p50 / off.p50, 2).padStart(7)}` +
        ` ${f(on.p99 / off.p99, 2).padStart(7)} ${f(on.fps / off.fps, 2).padStart(6)} ${f(on.cpuPerFrameMs / off.cpuPerFrameMs, 2).padStart(16)}`);
    }
  }
  console.log('shapes: distinct pointer shapes the viewer received (0 when it did not ask).');
}
