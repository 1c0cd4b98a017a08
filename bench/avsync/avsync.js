// Audio/video sync of the LAN mode: at the computer a flasher turns the screen white and plays a
// click into the sound server at the same instant; in the viewer page the flash's presentation
// (video frame callbacks) and the click's onset in the received audio track (an AudioWorklet on
// the track) are timed on the page's clock, and their difference is the sync offset.
//   node avsync.js --agent <kestrelvane-agent> --flasher <avsync-flasher> [--events 25]
//                  [--interval 1200] [--size 1280x720] [--fps 30] [--latency-msec 20] [--json FILE]
//                  [--no-playout-delay]   (the offer leaves out the playout-delay header extension)
//                  [--muted]   (the viewer mutes the sound: pictures are shown without waiting for it)
//   node avsync.js --control [--events 25] [--interval 1200]   (Chromium sending to itself)
// Runs inside tests/e2e/netns-run.sh (see run.sh, which builds what is needed and does that).
'use strict';

const fs = require('fs');
const os = require('os');
const { spawn, execFileSync } = require('child_process');
const { launch } = require('../../tests/e2e/lib/browser');
const { sleep, until, start, startXvfb } = require('../../tests/e2e/lib/procs');
const { startPulse } = require('../../tests/e2e/lib/pulse');

const GOAL_MS = 40;

function parseArgs(argv) {
  const o = { noPlayoutDelay: false, muted: false, events: 25, interval: 1200, size: '1280x720', fps: 30, latencyMsec: 20, json: '', port: 18520 };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i].replace(/^--?/, '');
    const v = argv[++i];
    switch (k) {
      case 'agent': o.agent = v; break;
      case 'flasher': o.flasher = v; break;
      case 'events': o.events = +v; break;
      case 'interval': o.interval = +v; break;
      case 'size': o.size = v; break;
      case 'fps': o.fps = +v; break;
      case 'latency-msec': o.latencyMsec = +v; break;
      case 'json': o.json = v; break;
      case 'no-playout-delay': o.noPlayoutDelay = true; i--; break;
      case 'muted': o.muted = true; i--; break;
      case 'control': o.control = true; i--; break;
      default: throw new Error('unknown argument ' + argv[i - 1]);
    }
  }
  if (!o.control && (!o.agent || !o.flasher)) {
    throw new Error('usage: node avsync.js --agent PATH --flasher PATH [--events N] [--interval MS] [--size WxH] [--fps N]' +
      ' [--latency-msec MS] [--json FILE]');
  }
  [o.W, o.H] = o.size.split('x').map(Number);
  return o;
}

// Installed in the viewer page. Video: at each presented frame the mean luma of a patch in the
// middle of the picture; a dark → light step is a flash, timed at the frame's expected display
// time. Audio: an AudioWorklet on the received track reports the first sample above a threshold
// after at least 300 ms of quiet, as a frame of the audio context; getOutputTimestamp() maps it
// to the page's clock (the moment that sample is played out).
async function installProbe() {
  const st = window.kestrelvane;
  const v = document.getElementById('video');
  const p = window.avsync = { video: [], audio: [], frames: 0, err: '', path: '', wallOff: Date.now() - performance.now() };
  const S = 32;
  let dark = true;
  const luma = async () => {
    const rect = { x: ((v.videoWidth - S) >> 2) * 2, y: ((v.videoHeight - S) >> 2) * 2, width: S, height: S };
    if (typeof VideoFrame === 'function') {
      const f = new VideoFrame(v);
      try {
        if (['I420', 'I420A', 'NV12', 'I422', 'I444'].includes(f.format)) {
          const buf = new Uint8Array(f.allocationSize({ rect }));
          await f.copyTo(buf, { rect });  // luma plane first
          let s = 0;
          for (let i = 0; i < S * S; i++) s += buf[i];
          p.path = 'luma plane (' + f.format + ')';
          return s / (S * S);
        }
      } finally {
        f.close();
      }
    }
    const c = p.canvas || (p.canvas = Object.assign(document.createElement('canvas'), { width: S, height: S }));
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, rect.x, rect.y, S, S, 0, 0, S, S);
    const d = g.getImageData(0, 0, S, S).data;
    let s = 0;
    for (let i = 0; i < d.length; i += 4) s += d[i] * 0.299 + d[i + 1] * 0.587 + d[i + 2] * 0.114;
    p.path = 'canvas';
    return s / (S * S);
  };
  const cb = async (now, md) => {
    v.requestVideoFrameCallback(cb);
    try {
      const y = await luma();
      p.frames++;
      if (dark && y > 128) {
        p.video.push({ t: md.expectedDisplayTime, presented: md.presentationTime, received: md.receiveTime, rtp: md.rtpTimestamp, now });
      }
      if (y > 128) dark = false; else if (y < 64) dark = true;
    } catch (e) {
      p.err = String(e);
    }
  };
  v.requestVideoFrameCallback(cb);

  const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  const code = `
    class Onset extends AudioWorkletProcessor {
      constructor() { super(); this.quiet = 0; }
      process(inputs) {
        const ch = inputs[0] && inputs[0][0];
        if (!ch) return true;
        for (let i = 0; i < ch.length; i++) {
          if (Math.abs(ch[i]) > 0.1) {
            if (this.quiet >= 0.3 * sampleRate) this.port.postMessage({ frame: currentFrame + i, peak: ch[i] });
            this.quiet = 0;
          } else {
            this.quiet++;
          }
        }
        return true;
      }
    }
    registerProcessor('kv-onset', Onset);`;
  await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
  const src = ctx.createMediaStreamSource(new MediaStream([st.audioTrack]));
  const node = new AudioWorkletNode(ctx, 'kv-onset');
  const mute = ctx.createGain();
  mute.gain.value = 0;
  src.connect(node).connect(mute).connect(ctx.destination);
  node.port.onmessage = (ev) => {
    const ts = ctx.getOutputTimestamp();
    const at = ev.data.frame / ctx.sampleRate;
    p.audio.push({
      t: ts.performanceTime + (at - ts.contextTime) * 1000,
      // The same from the context's current time and its stated output latency, as a cross-check.
      // When the worklet had the sample (no output latency), as a cross-check.
      t2: performance.now() + (at - ctx.currentTime) * 1000,
      frame: ev.data.frame,
    });
  };
  await ctx.resume();
  // The receiver's audio buffers over time: NetEq's jitter buffer and, where the browser has it,
  // the playout path after it (media-playout stats), each as a mean over the last second.
  p.series = [];
  let last = null;
  setInterval(async () => {
    const s = { t: performance.now(), jbDelay: 0, jbEmitted: 0, playDelay: 0, playSamples: 0 };
    (await st.pc.getStats()).forEach((x) => {
      if (x.type === 'inbound-rtp' && x.kind === 'audio') { s.jbDelay = x.jitterBufferDelay || 0; s.jbEmitted = x.jitterBufferEmittedCount || 0; }
      if (x.type === 'media-playout') { s.playDelay = x.totalPlayoutDelay || 0; s.playSamples = x.totalSamplesCount || 0; }
    });
    if (last && s.jbEmitted > last.jbEmitted) {
      p.series.push({ t: s.t, jb: (s.jbDelay - last.jbDelay) / (s.jbEmitted - last.jbEmitted) * 1000,
        playout: s.playSamples > last.playSamples ? (s.playDelay - last.playDelay) / (s.playSamples - last.playSamples) * 1000 : NaN });
    }
    last = s;
  }, 1000);
  p.baseLatencyMs = ctx.baseLatency * 1000;
  p.outputLatencyMs = (ctx.outputLatency || 0) * 1000;
  p.ctxState = ctx.state;
}

async function rtpStats(page) {
  return page.evaluate(async () => {
    const out = {};
    (await window.kestrelvane.pc.getStats()).forEach((x) => {
      if (x.type === 'inbound-rtp') {
        out[x.kind] = {
          jbDelay: x.jitterBufferDelay || 0, jbEmitted: x.jitterBufferEmittedCount || 0,
          jbTarget: x.jitterBufferTargetDelay || 0, packets: x.packetsReceived || 0, lost: x.packetsLost || 0,
          concealed: x.concealedSamples || 0, samples: x.totalSamplesReceived || 0, frames: x.framesDecoded || 0,
        };
      }
      if (x.type === 'remote-outbound-rtp') out['sr-' + x.kind] = { reports: x.reportsSent || 0, remoteTimestamp: x.remoteTimestamp || 0 };
    });
    return out;
  });
}

const pct = (arr, q) => {
  if (!arr.length) return NaN;
  const s = [...arr].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};

// "Buffer Latency" + "Sink/Source Latency" of the sound server's streams, in ms, by client name.
function streamLatency(pulse, kind, client) {
  try {
    const blocks = pulse.pactl('list', kind).split(/\n(?=(?:Sink Input|Source Output) #)/);
    const b = blocks.find((x) => x.includes(`application.name = "${client}"`));
    if (!b) return null;
    const us = (re) => { const m = b.match(re); return m ? +m[1] / 1000 : NaN; };
    return { buffer: us(/Buffer Latency: (\d+) usec/), device: us(/(?:Sink|Source) Latency: (\d+) usec/) };
  } catch (_) {
    return null;
  }
}

// The stats sample nearest to page time t.
function nearest(series, t, key) {
  let best = null;
  for (const s of series || []) if (!best || Math.abs(s.t - t) < Math.abs(best.t - t)) best = s;
  return best && Number.isFinite(t) ? best[key] : NaN;
}

// Records the default output's monitor at the computer (parec, 5 ms latency) and keeps the wall
// time of each click onset: the first sample above a threshold after 300 ms of quiet, its time
// taken as the arrival of the block it came in minus the samples after it.
function watchMonitor(env) {
  const rec = spawn('parec', ['--raw', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=5',
    '--client-name=kv-watch', '-d', 'kvnull.monitor'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
  const w = { onsets: [], kill: () => rec.kill() };
  let quiet = 0, carry = Buffer.alloc(0);
  rec.stdout.on('data', (d) => {
    const now = Date.now();
    const b = carry.length ? Buffer.concat([carry, d]) : d;
    const n = b.length >> 1;
    carry = b.subarray(n * 2);
    for (let i = 0; i < n; i++) {
      if (Math.abs(b.readInt16LE(i * 2)) > 3277) {
        if (quiet >= 14400) w.onsets.push(now - (n - i) / 48);
        quiet = 0;
      } else {
        quiet++;
      }
    }
  });
  return w;
}

async function measure(o) {
  const xvfb = await startXvfb(o.W, o.H);
  const pulse = await startPulse();
  const env = { DISPLAY: xvfb.display, ...pulse.env };
  let agent = null, browser = null, flasher = null, pacat = null;
  try {
    agent = start(o.agent, ['-lan', '-addr', `127.0.0.1:${o.port}`, '-fps', String(o.fps)], env);
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 15000, 'the agent\'s address');
    // The page's own sound goes nowhere (not back into the computer's sound server).
    browser = await launch({ viewport: { width: Math.min(o.W, 1920), height: Math.min(o.H, 1080) + 60 }, args: ['--disable-audio-output'] });
    if (o.noPlayoutDelay) {
      // For comparison: the offer leaves out the playout-delay header extension, so the agent
      // does not send it.
      await browser.context.addInitScript(() => {
        const create = RTCPeerConnection.prototype.createOffer;
        RTCPeerConnection.prototype.createOffer = async function (...a) {
          const d = await create.apply(this, a);
          return { type: d.type, sdp: d.sdp.replace(/a=extmap:\d+ http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r\n/g, '') };
        };
      });
    }
    const page = await browser.newPage(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 60000, '"Connected"');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 5 && !!window.kestrelvane.audioTrack), 30000,
      'decoded frames and the audio track');
    // Muted, the viewer tells the computer it does not listen; the track still arrives, and the
    // probe below reads the track, not the page's player.
    if (o.muted) await page.evaluate(() => document.getElementById('mute').click());
    const sdp = await page.evaluate(() => window.kestrelvane.pc.remoteDescription.sdp);
    await page.evaluate(installProbe);

    // The flasher's sound into the sound server through a low-latency playback stream.
    pacat = spawn('pacat', ['--playback', '--raw', '--format=s16le', '--rate=48000', '--channels=2',
      `--latency-msec=${o.latencyMsec}`, '--client-name=kv-click', '--stream-name=click'],
    { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'pipe'] });
    // The sound server's own view: the click in the null sink's monitor, which the agent records.
    const monitor = watchMonitor(env);
    let pacatErr = '';
    pacat.stderr.on('data', (d) => (pacatErr += d));
    const lead = 3000;  // settle: the stream starts, rate control and jitter buffers find their level
    flasher = spawn(o.flasher, [String(o.events), String(o.interval), '200', '20', String(lead)],
      { env: { ...process.env, ...env }, stdio: ['ignore', pacat.stdin, 'pipe'] });
    let fout = '';
    flasher.stderr.on('data', (d) => (fout += d));
    const flasherDone = new Promise((r) => flasher.on('exit', r));
    const load0 = os.loadavg();
    const uptime0 = execFileSync('uptime').toString().trim();
    await sleep(lead + o.interval / 2);
    const st0 = await rtpStats(page);
    const lat = { click: streamLatency(pulse, 'sink-inputs', 'kv-click'), agent: streamLatency(pulse, 'source-outputs', 'Kestrelvane') };
    await flasherDone;
    await sleep(1500);  // the last event's way to the page
    const st1 = await rtpStats(page);
    const load1 = os.loadavg();
    const uptime1 = execFileSync('uptime').toString().trim();
    const probe = await page.evaluate(() => window.avsync);
    await page.screenshot({ path: o.screenshot }).catch(() => {});

    monitor.kill();
    const events = [...fout.matchAll(/event (\d+) drawn_ms ([\d.]+) written_ms ([\d.]+) piped_bytes (\d+)/g)]
      .map((m) => ({ n: +m[1], drawn: +m[2], written: +m[3], piped: +m[4] }));
    // Pair each event with the first flash and the first click the page saw after it (page
    // times to wall time through the page's Date.now() − performance.now()).
    const W = (t) => t + probe.wallOff;
    const pairs = [];
    for (const e of events) {
      const vid = probe.video.find((x) => W(x.t) > e.drawn && W(x.t) < e.drawn + o.interval * 0.8);
      const aud = probe.audio.find((x) => W(x.t) > e.written && W(x.t) < e.written + o.interval * 0.8);
      pairs.push({
        ...e, video: vid ? W(vid.t) - e.drawn : NaN, audio: aud ? W(aud.t) - e.written : NaN,
        offset: vid && aud ? aud.t - vid.t : NaN, offset2: vid && aud ? aud.t2 - vid.t : NaN,
        monitor: (monitor.onsets.find((t) => t > e.written && t < e.written + o.interval * 0.8) || NaN) - e.written,
        jb: nearest(probe.series, vid ? vid.t : NaN, 'jb'), playout: nearest(probe.series, vid ? vid.t : NaN, 'playout'),
        received: vid && vid.received !== undefined ? W(vid.received) - e.drawn : NaN,
      });
    }
    const jb = (k) => (st1[k] && st0[k] && st1[k].jbEmitted > st0[k].jbEmitted
      ? (st1[k].jbDelay - st0[k].jbDelay) / (st1[k].jbEmitted - st0[k].jbEmitted) * 1000 : NaN);
    return {
      size: o.size, events: events.length, pairs, probe: { video: probe.video.length, audio: probe.audio.length, frames: probe.frames, path: probe.path, err: probe.err,
        baseLatencyMs: probe.baseLatencyMs, outputLatencyMs: probe.outputLatencyMs, ctxState: probe.ctxState },
      jitterBufferMs: { audio: jb('audio'), video: jb('video') }, rtp: st1,
      msid: sdp.split(/\r?\n/).filter((l) => /^a=(msid|ssrc:\d+ msid|mid)|^m=/.test(l)),
      latency: lat, pacat: pacatErr.trim(), flasher: (fout.match(/flasher: .*/) || [''])[0],
      load: [load0[0], load1[0]], uptime: [uptime0, uptime1], agentLog: agent.out.slice(-20000),
    };
  } catch (e) {
    if (agent) console.error('--- agent output\n' + agent.out.slice(-3000));
    throw e;
  } finally {
    if (flasher && flasher.exitCode === null) flasher.kill();
    if (pacat) pacat.kill();
    if (browser) await browser.close().catch(() => {});
    if (agent) { agent.kill(); await agent.done; }
    pulse.kill();
    xvfb.kill();
  }
}

// The control: the same probe on a call from Chromium to itself in one page, with no agent. The
// sender's stream holds a canvas (dark, a square moving all the time, white for 200 ms at each
// event) and a Web Audio oscillator whose gain opens for 20 ms at the same moment; both tracks
// in one MediaStream, so the receiving side synchronises them as it does for any sender. Tells
// what the browser's own synchronisation achieves here, to compare the agent's figure with.
function controlPage(o) {
  return async ({ events, interval }) => {
    const ctx = new AudioContext({ sampleRate: 48000 });
    const osc = ctx.createOscillator();
    osc.frequency.value = 1000;
    const gain = ctx.createGain();
    gain.gain.value = 0;
    const dest = ctx.createMediaStreamDestination();
    osc.connect(gain).connect(dest);
    osc.start();
    await ctx.resume();
    const c = Object.assign(document.createElement('canvas'), { width: 640, height: 360 });
    document.body.append(c);
    const g = c.getContext('2d');
    let flash = false, x = 0;
    const paint = () => {
      g.fillStyle = flash ? '#fff' : '#202020';
      g.fillRect(0, 0, 640, 360);
      g.fillStyle = flash ? '#202020' : '#fff';
      g.fillRect(x = (x + 32) % 640, 0, 32, 32);
    };
    setInterval(paint, 20);
    const stream = new MediaStream([c.captureStream(30).getVideoTracks()[0], dest.stream.getAudioTracks()[0]]);
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    for (const t of stream.getTracks()) a.addTrack(t, stream);
    const v = Object.assign(document.createElement('video'), { id: 'video', autoplay: true, muted: true });
    const au = Object.assign(document.createElement('audio'), { autoplay: true });
    document.body.append(v, au);
    window.kestrelvane = { pc: b };
    b.ontrack = (e) => {
      if (e.track.kind === 'audio') { window.kestrelvane.audioTrack = e.track; au.srcObject = new MediaStream([e.track]); } else v.srcObject = e.streams[0];
    };
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    window.kvControl = {
      sent: [],
      async run() {
        for (let i = 0; i < events; i++) {
          await new Promise((r) => setTimeout(r, interval));
          flash = true;
          paint();
          gain.gain.setValueAtTime(0.6, ctx.currentTime);
          gain.gain.setValueAtTime(0, ctx.currentTime + 0.02);
          this.sent.push(performance.now());
          setTimeout(() => { flash = false; paint(); }, 200);
        }
      },
    };
  };
}

async function measureControl(o) {
  // An origin of its own on 127.0.0.1: AudioWorklet needs a secure context, which about:blank is not.
  const server = require('http').createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><head><title>avsync control</title></head><body></body></html>');
  });
  await new Promise((r) => server.listen(o.port, '127.0.0.1', r));
  const browser = await launch({ args: ['--disable-audio-output'] });
  try {
    const page = await browser.newPage(`http://127.0.0.1:${o.port}/`);
    await page.evaluate(controlPage(o), { events: o.events, interval: o.interval });
    await until(() => page.evaluate(() => !!window.kestrelvane.audioTrack && document.getElementById('video').videoWidth > 0), 20000, 'the call to itself');
    // Muted, the viewer tells the computer it does not listen; the track still arrives, and the
    // probe below reads the track, not the page's player.
    if (o.muted) await page.evaluate(() => document.getElementById('mute').click());
    const sdp = await page.evaluate(() => window.kestrelvane.pc.remoteDescription.sdp);
    await page.evaluate(installProbe);
    const load0 = os.loadavg();
    const uptime0 = execFileSync('uptime').toString().trim();
    await sleep(3000);
    const st0 = await rtpStats(page);
    await page.evaluate(() => window.kvControl.run());
    await sleep(1500);
    const st1 = await rtpStats(page);
    const uptime1 = execFileSync('uptime').toString().trim();
    const probe = await page.evaluate(() => window.avsync);
    const sent = await page.evaluate(() => window.kvControl.sent);
    const W = (t) => t + probe.wallOff;
    const pairs = sent.map((t, n) => {
      const vid = probe.video.find((x) => x.t > t && x.t < t + o.interval * 0.8);
      const aud = probe.audio.find((x) => x.t > t && x.t < t + o.interval * 0.8);
      return {
        n, drawn: W(t), written: W(t), piped: 0, video: vid ? vid.t - t : NaN, audio: aud ? aud.t - t : NaN,
        offset: vid && aud ? aud.t - vid.t : NaN, offset2: vid && aud ? aud.t2 - vid.t : NaN, monitor: NaN,
        jb: nearest(probe.series, vid ? vid.t : NaN, 'jb'), playout: nearest(probe.series, vid ? vid.t : NaN, 'playout'),
        received: vid && vid.received !== undefined ? vid.received - t : NaN,
      };
    });
    const jb = (k) => (st1[k] && st0[k] && st1[k].jbEmitted > st0[k].jbEmitted
      ? (st1[k].jbDelay - st0[k].jbDelay) / (st1[k].jbEmitted - st0[k].jbEmitted) * 1000 : NaN);
    return {
      size: '640x360 canvas (control: Chromium to itself)', events: sent.length, pairs,
      probe: { video: probe.video.length, audio: probe.audio.length, frames: probe.frames, path: probe.path, err: probe.err,
        baseLatencyMs: probe.baseLatencyMs, outputLatencyMs: probe.outputLatencyMs },
      jitterBufferMs: { audio: jb('audio'), video: jb('video') }, rtp: st1,
      msid: sdp.split(/\r?\n/).filter((l) => /^a=(msid:|mid)|^m=/.test(l)),
      latency: {}, flasher: '', load: [load0[0], os.loadavg()[0]], uptime: [uptime0, uptime1],
    };
  } finally {
    await browser.close().catch(() => {});
    server.close();
  }
}

function report(o, r) {
  const f = (x, d = 0) => (Number.isFinite(x) ? x.toFixed(d) : '-');
  const good = r.pairs.filter((p) => Number.isFinite(p.offset));
  const off = good.map((p) => p.offset);
  const row = (name, a) => console.log(`${name.padEnd(34)} ${f(pct(a, 0.5)).padStart(6)} ${f(pct(a, 0.1)).padStart(6)} ${f(pct(a, 0.9)).padStart(6)}` +
    ` ${f(pct(a, 0)).padStart(6)} ${f(pct(a, 1)).padStart(6)}`);
  console.log(o.control ? `\naudio/video sync, control: Chromium sending to itself, ${r.size}` :
    `\naudio/video sync, LAN mode, ${r.size} at ${o.fps} fps, click through pacat --latency-msec=${o.latencyMsec},` +
    ` ${os.cpus().length} CPUs (${os.cpus()[0].model.trim()})`);
  console.log(`${r.events} events, ${good.length} paired (flash seen and click heard); ${r.probe.video} flashes and ${r.probe.audio} clicks detected in the page`);
  console.log(`${''.padEnd(34)} ${'p50'.padStart(6)} ${'p10'.padStart(6)} ${'p90'.padStart(6)} ${'min'.padStart(6)} ${'max'.padStart(6)}   ms`);
  row('audio − video in the page', off);
  row('  (at the worklet, no output lat.)', good.map((p) => p.offset2));
  // What the computer itself puts between the two: the click reaches the sound server's monitor
  // (what the agent records, and what a speaker there would play) that long after the flash.
  row('  less the computer\'s own (monitor)', good.filter((p) => Number.isFinite(p.monitor)).map((p) => p.offset - p.monitor));
  row('flash: drawn → shown', r.pairs.map((p) => p.video).filter(Number.isFinite));
  row('flash: drawn → received', r.pairs.map((p) => p.received).filter(Number.isFinite));
  row('click: written → heard', r.pairs.map((p) => p.audio).filter(Number.isFinite));
  row('click: written → in the monitor', r.pairs.map((p) => p.monitor).filter(Number.isFinite));
  row('viewer: audio jitter buffer', r.pairs.map((p) => p.jb).filter(Number.isFinite));
  row('viewer: audio playout delay', r.pairs.map((p) => p.playout).filter(Number.isFinite));
  row('at the computer: written − drawn', r.pairs.map((p) => p.written - p.drawn));
  const own = good.filter((p) => Number.isFinite(p.monitor)).map((p) => p.offset - p.monitor);
  const within = off.filter((x) => Math.abs(x) <= GOAL_MS).length;
  console.log(`goal: audio − video within ±${GOAL_MS} ms: median ${Math.abs(pct(off, 0.5)) <= GOAL_MS ? 'met' : 'missed'},` +
    ` ${within} of ${off.length} events within (positive: the click is heard after the flash is shown);` +
    ` less the computer's own: median ${own.length ? (Math.abs(pct(own, 0.5)) <= GOAL_MS ? 'met' : 'missed') : '-'}`);
  const l = r.latency;
  console.log(`sound server: click stream ${l.click ? `buffer ${f(l.click.buffer, 1)} + sink ${f(l.click.device, 1)} ms` : '-'};` +
    ` agent's recording ${l.agent ? `buffer ${f(l.agent.buffer, 1)} + source ${f(l.agent.device, 1)} ms` : '-'};` +
    ` sound left in the pipe at a click ${f(pct(r.pairs.map((p) => p.piped), 1) / 192, 1)} ms at most`);
  console.log(`viewer: jitter buffer audio ${f(r.jitterBufferMs.audio, 1)} ms, video ${f(r.jitterBufferMs.video, 1)} ms per sample/frame;` +
    ` audio context base latency ${f(r.probe.baseLatencyMs, 1)} ms, output latency ${f(r.probe.outputLatencyMs, 1)} ms; flash read through ${r.probe.path}` +
    `${r.probe.err ? '; page error ' + r.probe.err : ''}`);
  console.log(`agent's answer: ${r.msid.join(' | ')}`);
  const sr = (k) => (r.rtp['sr-' + k] ? r.rtp['sr-' + k].reports : 0);
  console.log(`sender reports received: audio ${sr('audio')}, video ${sr('video')}; playout-delay extension ` +
    `${o.control ? 'not used (Chromium does not send it)' : o.noPlayoutDelay ? 'left out of the offer (--no-playout-delay)' : o.muted ? 'offered, viewer muted (--muted)' : 'offered'}`);
  console.log(`load: ${r.uptime[0].replace(/^.*load/, 'load')} → ${r.uptime[1].replace(/^.*load/, 'load')}; ${r.flasher}`);
}

(async () => {
  const o = parseArgs(process.argv.slice(2));
  o.screenshot = o.json ? o.json.replace(/\.json$/, '') + '.png' : require('path').join(os.tmpdir(), 'avsync.png');
  const r = o.control ? await measureControl(o) : await measure(o);
  report(o, r);
  if (o.json) fs.writeFileSync(o.json, JSON.stringify(r, null, 2));
  const paired = r.pairs.filter((p) => Number.isFinite(p.offset)).length;
  if (paired < Math.ceil(r.events / 2)) {
    console.log('too few events paired');
    process.exit(1);
  }
  process.exit(0);
})().catch((e) => {
  console.error('avsync: ' + (e && e.stack ? e.stack : e));
  process.exit(2);
});
