// Connect → first picture in the LAN mode: a fresh agent on a private Xvfb display (the glass-to-
// glass drawer paints it), headless Chromium opens the agent's page and clicks Connect, and the
// timeline of each connection is printed: what the page saw (click, offer made, its candidates
// gathered, offer posted, answer received, ICE connected, DTLS connected, first frame received,
// decoded and shown) and what the agent logged (answer sent, connected, capture opened, encoder
// made, first picture sent). Median of the runs, their spread, beside the goal.
//   node firstpicture.js --agent <kestrelvane-agent> --drawer <g2g-drawer> [--runs 7]
//                        [--size 1920x1080] [--json FILE] [--log] [--warm]
//   --log: the agent's lines, timed; --warm: each agent serves one connection before the measured
//   one (what a viewer sees who is not the first since the agent started)
// Runs inside tests/e2e/netns-run.sh (see run.sh).
'use strict';

const fs = require('fs');
const os = require('os');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');

const GOAL_MS = 300;

function parseArgs(argv) {
  const o = { runs: 7, size: '1920x1080', json: '', port: 18500, log: false, warm: false };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i].replace(/^--?/, '');
    const v = argv[i + 1];
    switch (k) {
      case 'agent': o.agent = v; i++; break;
      case 'drawer': o.drawer = v; i++; break;
      case 'runs': o.runs = +v; i++; break;
      case 'size': o.size = v; i++; break;
      case 'json': o.json = v; i++; break;
      case 'log': o.log = true; break;
      case 'warm': o.warm = true; break;
      default: throw new Error('unknown argument ' + argv[i]);
    }
  }
  if (!o.agent || !o.drawer) {
    throw new Error('usage: node firstpicture.js --agent PATH --drawer PATH [--runs 7] [--size WxH] [--json FILE]');
  }
  [o.W, o.H] = o.size.split('x').map(Number);
  return o;
}

// Installed before the page's own scripts: wall-clock times (ms since the epoch) of what the
// page does and sees on the way to the first picture, in window.fp.
function pageProbe() {
  const fp = window.fp = {};
  const now = () => performance.timeOrigin + performance.now();
  const mark = (k, t) => { if (fp[k] === undefined) fp[k] = t === undefined ? now() : t; };
  document.addEventListener('click', (ev) => {
    if (ev.target && ev.target.closest && ev.target.closest('#connect')) mark('click');
  }, true);
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args);
    const offer = pc.createOffer.bind(pc);
    pc.createOffer = async (...a) => { const r = await offer(...a); mark('offerMade'); return r; };
    pc.addEventListener('icecandidate', (ev) => { if (ev.candidate) mark('firstCandidate'); });
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') mark('gathered'); });
    pc.addEventListener('iceconnectionstatechange', () => {
      if (pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed') mark('iceConnected');
    });
    pc.addEventListener('connectionstatechange', () => { if (pc.connectionState === 'connected') mark('dtlsConnected'); });
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
  const nativeFetch = window.fetch;
  window.fetch = async (url, init) => {
    const offerPost = String(url).includes('/api/offer');
    if (offerPost) mark('offerPosted');
    const r = await nativeFetch(url, init);
    if (offerPost) mark('answerReceived');
    return r;
  };
  document.addEventListener('DOMContentLoaded', () => {
    const v = document.getElementById('video');
    v.requestVideoFrameCallback((t, md) => {
      const off = performance.timeOrigin;
      if (md.receiveTime !== undefined) mark('frameReceived', md.receiveTime + off);
      if (md.receiveTime !== undefined && md.processingDuration !== undefined) {
        mark('frameDecoded', md.receiveTime + off + md.processingDuration * 1000);
      }
      mark('frameShown', md.expectedDisplayTime + off);
      mark('frameCallback');
    });
  });
}

// The agent's log lines, each with the wall-clock time it arrived.
function stampLines(proc) {
  const lines = [];
  let part = '';
  const take = (d) => {
    const t = Date.now();
    part += d;
    let i;
    while ((i = part.indexOf('\n')) >= 0) {
      lines.push([t, part.slice(0, i)]);
      part = part.slice(i + 1);
    }
  };
  proc.stdout.on('data', take);
  proc.stderr.on('data', take);
  return lines;
}

const firstLine = (lines, re) => { const l = lines.find(([, s]) => re.test(s)); return l ? l[0] : undefined; };

async function oneRun(o, browser, port) {
  const xvfb = await startXvfb(o.W, o.H);
  const env = { DISPLAY: xvfb.display };
  const drawer = start(o.drawer, ['60'], env);
  let agent = null;
  try {
    await sleep(300);
    agent = start(o.agent, ['-lan', '-addr', `127.0.0.1:${port}`, '-fps', '30'], env);
    const lines = stampLines(agent);
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 15000, 'the agent\'s address');
    const page = await browser.newPage();
    if (o.warm) {
      await page.goto(url);
      await page.click('#connect');
      await until(() => page.evaluate(() => window.fp.frameCallback !== undefined), 20000, 'the first picture');
      await page.click('#connect');  // disconnect
      await until(() => /session \d+: ended/.test(agent.out), 10000, 'the session\'s end');
      lines.length = 0;
      await page.goto('about:blank');
    }
    await page.goto(url);
    await sleep(300);  // the page has settled; the agent idles
    await page.click('#connect');
    await until(() => page.evaluate(() => window.fp.frameCallback !== undefined), 20000, 'the first picture');
    const fp = await page.evaluate(() => window.fp);
    const a = {
      answerSent: firstLine(lines, /viewer .* connecting/),
      captureOpened: firstLine(lines, /: capturing /),
      encoderMade: firstLine(lines, /encoding H\.264/),
      agentConnected: firstLine(lines, /session \d+: connected/),
      firstSent: firstLine(lines, /first picture sent/),
    };
    await page.click('#connect');  // disconnect
    await until(() => /session \d+: ended/.test(agent.out), 10000, 'the session\'s end').catch(() => {});
    const t0 = fp.click;
    const rel = {};
    for (const [k, v] of Object.entries({ ...fp, ...a })) if (v !== undefined && k !== 'click') rel[k] = v - t0;
    if (o.log) for (const [t, l] of lines) process.stderr.write(`  ${String(t - t0).padStart(6)} ms  ${l}\n`);
    return { rel, load: os.loadavg()[0] };
  } catch (e) {
    if (agent) console.error('--- agent output\n' + agent.out);
    throw e;
  } finally {
    if (agent) { agent.kill(); await agent.done; }
    drawer.kill('SIGTERM');
    await drawer.done;
    xvfb.kill();
  }
}

// The timeline's rows, in the order of the path: [key, label, who].
const ROWS = [
  ['offerMade', 'offer made', 'page'],
  ['firstCandidate', 'first own candidate', 'page'],
  ['gathered', 'own candidates gathered', 'page'],
  ['offerPosted', 'offer posted (received)', 'page'],
  ['answerSent', 'answer sent', 'agent'],
  ['answerReceived', 'answer received', 'page'],
  ['captureOpened', 'capture opened', 'agent'],
  ['encoderMade', 'encoder made', 'agent'],
  ['iceConnected', 'ICE connected', 'page'],
  ['dtlsConnected', 'DTLS connected', 'page'],
  ['agentConnected', 'connected', 'agent'],
  ['firstSent', 'first RTP sent', 'agent'],
  ['frameReceived', 'first frame received', 'page'],
  ['frameDecoded', 'first frame decoded', 'page'],
  ['frameShown', 'first frame shown', 'page'],
];

const median = (a) => { const s = [...a].sort((x, y) => x - y); const n = s.length; return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN; };

(async () => {
  const o = parseArgs(process.argv.slice(2));
  const runs = [];
  const browser = await launch({ viewport: { width: Math.min(o.W, 1920), height: Math.min(o.H, 1080) + 60 } });
  try {
    await browser.context.addInitScript(pageProbe);
    for (let i = 0; i < o.runs; i++) {
      const r = await oneRun(o, browser, o.port + i);
      runs.push(r);
      process.stderr.write(`run ${i + 1}: first frame shown ${r.rel.frameShown.toFixed(0)} ms after the click (load ${r.load.toFixed(1)})\n`);
    }
  } finally {
    await browser.close();
  }
  const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');
  console.log(`\nConnect → first picture, LAN page, ${o.size}, ${runs.length} runs, ${os.cpus().length} CPUs` +
    ` (${os.cpus()[0].model.trim()}); ms after the click`);
  console.log('event                       who     median     min     max   runs');
  for (const [k, label, who] of ROWS) {
    const v = runs.map((r) => r.rel[k]).filter((x) => x !== undefined);
    if (!v.length) continue;
    console.log(`${label.padEnd(27)} ${who.padEnd(6)} ${f(median(v)).padStart(7)} ${f(Math.min(...v)).padStart(7)}` +
      ` ${f(Math.max(...v)).padStart(7)}   ${v.map(f).join(' ')}`);
  }
  const shown = runs.map((r) => r.rel.frameShown);
  const loads = runs.map((r) => r.load);
  console.log(`first picture: median ${f(median(shown))} ms (spread ${f(Math.min(...shown))}–${f(Math.max(...shown))}),` +
    ` goal ≤ ${GOAL_MS} ms: ${median(shown) <= GOAL_MS ? 'met' : 'not met'}; load average ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`);
  if (o.json) fs.writeFileSync(o.json, JSON.stringify({ size: o.size, runs }, null, 2));
  process.exit(0);
})().catch((e) => {
  console.error('firstpicture: ' + (e && e.stack ? e.stack : e));
  process.exit(2);
});
