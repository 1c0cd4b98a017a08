// A browser viewer for tests of the agent's WebRTC side, driven over JSON lines.
// Input (one object per line):
//   {op:"offer", trickle}                 make the offer: recvonly video, channels "input", "files"
//                                         (a new connection; the previous one is closed)
//   {op:"answer", sdp}                    the agent's answer
//   {op:"candidate", candidate, sdpMid, sdpMLineIndex}
//   {op:"send", channel, text | base64}   a text or binary message
//   {op:"stats", id}                      reply {ev:"stats", id, framesDecoded, keyFramesDecoded, ...}
//   {op:"close-pc"}                       pc.close()
//   {op:"close-browser"}                  closes Chromium (the process stays for further input)
//   {op:"quit"}                           closes Chromium and ends
// Output: {ev:"ready"}, {ev:"offer", sdp}, {ev:"candidate", ...}, {ev:"state", state},
//   {ev:"open"|"close", channel}, {ev:"message", channel, text | base64}, {ev:"error", error}
'use strict';

const { launch } = require('./lib/browser');
const { emit, serve } = require('./lib/lines');

// Runs inside the page.
function pageSide() {
  const kv = (window.kv = { pc: null, channels: {} });
  const b64 = (buf) => {
    let s = '';
    const bytes = new Uint8Array(buf);
    for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  };
  kv.offer = async (trickle) => {
    if (kv.pc) kv.pc.close();  // a new offer starts a new connection
    const pc = new RTCPeerConnection({ iceServers: [] });
    kv.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    for (const label of ['input', 'files']) {
      const ch = pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      kv.channels[label] = ch;
      ch.onopen = () => window.kvEmit({ ev: 'open', channel: label });
      ch.onclose = () => window.kvEmit({ ev: 'close', channel: label });
      ch.onmessage = (e) =>
        window.kvEmit(
          typeof e.data === 'string'
            ? { ev: 'message', channel: label, text: e.data }
            : { ev: 'message', channel: label, base64: b64(e.data) },
        );
    }
    pc.onconnectionstatechange = () => window.kvEmit({ ev: 'state', state: pc.connectionState });
    pc.ontrack = (e) => {
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
      v.play().catch(() => {});
    };
    if (trickle) {
      pc.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate)
          window.kvEmit({
            ev: 'candidate',
            candidate: e.candidate.candidate,
            sdpMid: e.candidate.sdpMid,
            sdpMLineIndex: e.candidate.sdpMLineIndex,
          });
      };
    }
    await pc.setLocalDescription(await pc.createOffer());
    if (!trickle && pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') resolve();
        });
        setTimeout(resolve, 5000);
      });
    }
    return pc.localDescription.sdp;
  };
  kv.answer = (sdp) => kv.pc.setRemoteDescription({ type: 'answer', sdp });
  kv.candidate = (c) => kv.pc.addIceCandidate(c);
  kv.send = (label, text, base64) => {
    const ch = kv.channels[label];
    if (text !== undefined && text !== null) ch.send(text);
    else ch.send(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
  };
  kv.stats = async () => {
    const out = { framesDecoded: 0, keyFramesDecoded: 0, frameWidth: 0, frameHeight: 0, pliCount: 0, firCount: 0 };
    if (!kv.pc) return out;
    const report = await kv.pc.getStats();
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        for (const k of Object.keys(out)) if (typeof s[k] === 'number') out[k] = s[k];
        out.codecId = s.codecId;
      }
    });
    if (out.codecId && report.get(out.codecId)) out.codec = report.get(out.codecId).sdpFmtpLine || '';
    return out;
  };
  kv.close = () => kv.pc && kv.pc.close();
}

async function main() {
  const browser = await launch();
  const page = await browser.newPage();
  await page.exposeFunction('kvEmit', (obj) => emit(obj));
  await page.evaluate(pageSide);
  let browserOpen = true;
  const closeBrowser = async () => {
    if (!browserOpen) return;
    browserOpen = false;
    await browser.close();
  };
  serve(
    async (msg) => {
      switch (msg.op) {
        case 'offer':
          emit({ ev: 'offer', sdp: await page.evaluate((t) => window.kv.offer(t), !!msg.trickle) });
          break;
        case 'answer':
          await page.evaluate((sdp) => window.kv.answer(sdp), msg.sdp);
          break;
        case 'candidate':
          await page.evaluate((c) => window.kv.candidate(c), {
            candidate: msg.candidate,
            sdpMid: msg.sdpMid,
            sdpMLineIndex: msg.sdpMLineIndex,
          });
          break;
        case 'send':
          await page.evaluate((m) => window.kv.send(m.channel, m.text, m.base64), msg);
          break;
        case 'stats':
          emit(Object.assign({ ev: 'stats', id: msg.id }, await page.evaluate(() => window.kv.stats())));
          break;
        case 'close-pc':
          await page.evaluate(() => window.kv.close());
          break;
        case 'close-browser':
          await closeBrowser();
          emit({ ev: 'browser-closed' });
          break;
        case 'quit':
          await closeBrowser();
          process.exit(0);
          break;
        default:
          throw new Error('unknown op ' + msg.op);
      }
    },
    async () => {
      await closeBrowser();
      process.exit(0);
    },
  );
  emit({ ev: 'ready' });
}

main().catch((e) => {
  emit({ ev: 'error', error: String((e && e.stack) || e) });
  process.exit(1);
});
