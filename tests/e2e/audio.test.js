// The computer's sound in the LAN page, against the real agent and a sound server of the test's
// own (lib/pulse.js).
//   node audio.test.js <kestrelvane-agent> <artefacts folder> tone   (inside netns-run.sh)
//     a 440 Hz tone played at the computer peaks at 440 Hz in the viewer's received audio track
//     (Web Audio's AnalyserNode in the page), then 880 Hz; muting in the viewer stops nothing at
//     the computer; capture runs only while a viewer with sound is connected; the sender reports
//     map both streams' RTP time to the computer's clock (the browser's playout estimates).
//   node audio.test.js <kestrelvane-agent> <artefacts folder> none
//     with no sound server the session still streams video and says once why there is no
//     sound; an agent whose viewers may not hear it (-no-audio) sends no audio track.
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { launch } = require('./lib/browser');
const { check, fail, finish } = require('./lib/checks');
const { until, start, startXvfb, sleep } = require('./lib/procs');
const { startPulse } = require('./lib/pulse');

const agentPath = process.argv[2];
const ART = process.argv[3] || path.join(process.cwd(), 'audio-e2e');
const MODE = process.argv[4] || 'tone';
fs.mkdirSync(ART, { recursive: true });

// The browser plays nothing into the test's sound server (no echo back into the capture); its
// Web Audio runs on a silent output.
const BROWSER = { viewport: { width: 1280, height: 800 }, args: ['--disable-audio-output'] };

// In the page: the dominant frequency of the received audio track, from an AnalyserNode.
const ANALYSE = () => {
  const st = window.kestrelvane;
  if (!st.audioTrack) return null;
  if (!st.analyser || st.analysedTrack !== st.audioTrack) {
    const ctx = st.audioCtx || (st.audioCtx = new AudioContext({ sampleRate: 48000 }));
    const src = ctx.createMediaStreamSource(new MediaStream([st.audioTrack]));
    const an = ctx.createAnalyser();
    an.fftSize = 8192;
    an.smoothingTimeConstant = 0;
    src.connect(an);
    st.analyser = an;
    st.analysedTrack = st.audioTrack;
    ctx.resume();
  }
  const an = st.analyser, bins = new Float32Array(an.frequencyBinCount);
  an.getFloatFrequencyData(bins);
  let best = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  return { hz: (best * an.context.sampleRate) / an.fftSize, db: bins[best] };
};
const peakNear = async (page, hz) => {
  const p = await page.evaluate(ANALYSE);
  return p && p.db > -70 && Math.abs(p.hz - hz) < 15 ? p : null;
};
const audioBytes = (page) => page.evaluate(async () => {
  const pc = window.kestrelvane.pc;
  if (!pc) return 0;
  let n = 0;
  (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') n += r.bytesReceived || 0; });
  return n;
});

async function connect(browser, url) {
  const page = await browser.newPage(url);
  await page.click('#connect');
  await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
  await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  return page;
}
const info = (page) => page.evaluate(() => (window.kestrelvane.info || {}).audio || null);

async function tone(xvfb) {
  const pulse = await startPulse();
  const agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18095'], { DISPLAY: xvfb.display, ...pulse.env });
  let browser;
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    pulse.play(440);
    await sleep(500);
    check(pulse.recorders().length === 0, 'nothing records the computer\'s sound before a viewer connects');
    browser = await launch(BROWSER);
    const page = await connect(browser, url);
    await until(() => page.evaluate(() => !!window.kestrelvane.audioTrack), 10000, 'the audio track');
    const p1 = await until(() => peakNear(page, 440), 15000, 'a peak at 440 Hz');
    check(true, `the received sound peaks at 440 Hz (${p1.hz.toFixed(1)} Hz, ${p1.db.toFixed(0)} dB)`);
    const a = await until(() => info(page).then((v) => v && v.state === 'on' && v), 10000, '"info" with the sound on');
    check(a.on === true, '"info" says the sound is on');
    check(pulse.recorders().length === 1 && /Kestrelvane/.test(pulse.recorders()[0]), 'the agent records the default output\'s monitor');
    check(await page.isVisible('#mute') && await page.isVisible('#volume') && !(await page.isVisible('#noSound')),
      'the toolbar shows mute and volume, no "No sound"');
    await page.screenshot({ path: path.join(ART, 'desktop-sound.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#more');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(ART, 'phone-sound.png') });
    await page.click('#more');
    await page.setViewportSize({ width: 1280, height: 800 });

    pulse.play(880);
    const p2 = await until(() => peakNear(page, 880), 15000, 'a peak at 880 Hz');
    check(true, `the second tone arrives at 880 Hz (${p2.hz.toFixed(1)} Hz)`);

    // Sender reports tie both streams' RTP time to the computer's clock, which is what lets the
    // browser line sound up with picture: its estimate of when the sample or frame now playing
    // was captured, taken from those reports, matches the page's own clock (same machine). A
    // report computed from an unknown time puts it seconds off, or gives none.
    const skew = await until(() => page.evaluate(async () => {
      const out = {};
      (await window.kestrelvane.pc.getStats()).forEach((r) => {
        // An NTP time in milliseconds (from 1900).
        if (r.type === 'inbound-rtp' && r.estimatedPlayoutTimestamp) out[r.kind] = r.estimatedPlayoutTimestamp - 2208988800000 - Date.now();
      });
      return out.audio !== undefined && out.video !== undefined ? out : null;
    }), 30000, 'playout estimates from the sender reports').catch(() => ({}));
    check(Math.abs(skew.audio) < 1000 && Math.abs(skew.video) < 1000,
      `the sender reports map both streams to the computer's clock (playout estimate − now: audio ${Math.round(skew.audio)} ms, video ${Math.round(skew.video)} ms)`);

    // Muting is the page's own: the computer keeps capturing and sending.
    await page.click('#mute');
    check(await page.evaluate(() => document.getElementById('sound').muted), 'the mute button mutes the audio element');
    const b0 = await audioBytes(page);
    await until(async () => (await audioBytes(page)) > b0 + 4000, 10000, 'sound still arriving while muted');
    check(pulse.recorders().length === 1, 'muting in the viewer stops nothing at the computer (still recording, still sending)');
    check(!!(await until(() => peakNear(page, 880), 10000, 'the tone while muted')), 'the muted track still carries the tone');
    await page.fill('#volume', '40').catch(() => {});
    await page.click('#mute');
    check(!(await page.evaluate(() => document.getElementById('sound').muted)), 'unmuted again');

    // The viewer leaves: the capture ends with its session.
    await page.click('#connect');
    await until(() => pulse.recorders().length === 0, 10000, 'the capture to end');
    check(true, 'the capture ends when the viewer disconnects');
    check(/session \d+: sound from the default output's monitor/.test(agent.out), 'the agent logs where the sound comes from');
  } catch (e) {
    fail(e);
    console.log('--- agent output\n' + agent.out);
    console.log('--- sound server\n' + pulse.proc.out.slice(-2000));
  } finally {
    if (browser) await browser.close();
    agent.kill();
    await agent.done;
    pulse.kill();
  }
}

async function none(xvfb) {
  // No sound server at all: the socket the agent is told about does not exist.
  const gone = { PULSE_SERVER: 'unix:/nonexistent/kv-no-sound', XDG_RUNTIME_DIR: '/nonexistent' };
  let agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18096'], { DISPLAY: xvfb.display, ...gone });
  let browser;
  try {
    let url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    browser = await launch(BROWSER);
    let page = await connect(browser, url);
    check(true, 'with no sound server the picture still streams');
    const a = await until(() => info(page).then((v) => v && v.state === 'unavailable' && v), 15000, '"info" saying there is no sound');
    check(a.on === false && /no sound/i.test(a.why), `"info" says why: "${a.why}"`);
    check(await page.isVisible('#noSound') && !(await page.isVisible('#mute')), 'the toolbar shows "No sound" and no sound controls');
    await page.screenshot({ path: path.join(ART, 'desktop-no-sound.png') });
    const f0 = await page.evaluate(() => window.kestrelvane.framesDecoded);
    for (const colour of ['#a03060', '#30a060', '#3060a0']) {
      execFileSync('xsetroot', ['-solid', colour], { env: { ...process.env, DISPLAY: xvfb.display } });
      await sleep(300);
    }
    await until(async () => (await page.evaluate(() => window.kestrelvane.framesDecoded)) > f0 + 2, 10000, 'more frames');
    check(true, 'frames keep coming after the sound failed');
    check((agent.out.match(/no sound \(/g) || []).length === 1, 'the agent says once that the session goes on without sound');
    await page.click('#connect');
    await browser.close();
    browser = null;
    agent.kill();
    await agent.done;

    // An agent whose viewers may not hear it: no audio track at all, nothing records.
    const pulse = await startPulse();
    try {
      agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18097', '-no-audio'], { DISPLAY: xvfb.display, ...pulse.env });
      url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
      pulse.play(440);
      browser = await launch(BROWSER);
      page = await connect(browser, url);
      const b = await until(() => info(page).then((v) => v && v), 10000, '"info"');
      check(b.on === false && b.state === 'disabled', `a viewer without sound is told so ("${b.why}")`);
      await sleep(1500);
      check(!(await page.evaluate(() => !!window.kestrelvane.audioTrack)), 'a viewer without sound gets no audio track');
      const sdp = await page.evaluate(() => window.kestrelvane.pc.remoteDescription.sdp);
      const audioSection = (sdp.split(/\r?\nm=/).find((s) => s.startsWith('audio')) || '');
      check(!/a=(sendonly|sendrecv)/.test(audioSection), 'the answer sends no audio');
      check((await audioBytes(page)) === 0, 'no audio packets arrive');
      check(pulse.recorders().length === 0, 'nothing records the computer\'s sound for that viewer');
    } finally {
      pulse.kill();
    }
  } catch (e) {
    fail(e);
    console.log('--- agent output\n' + agent.out);
  } finally {
    if (browser) await browser.close();
    agent.kill();
  }
}

(async () => {
  const xvfb = await startXvfb(1280, 720);
  try {
    if (MODE === 'none') await none(xvfb);
    else await tone(xvfb);
  } catch (e) {
    fail(e);
  } finally {
    xvfb.kill();
  }
  finish();
})();
