// The computer's part in the browser tests of the service's pages: a page whose peer connection
// answers the viewer's offer with a moving canvas as video and speaks the control channel as
// the agent does ("info" first, then whatever the test sends), and the relay messages of one
// session played over a device socket.
import { until } from '../test/helpers.js';

// The computer's side of WebRTC: a page that answers offers with a moving canvas as video.
export async function answeringPage(browser, info = {}) {
  const p = await browser.context.newPage();
  await p.setContent('<!doctype html><title>agent</title><canvas id=c width=320 height=240></canvas>');
  await p.evaluate((extra) => {
    window.infoExtra = extra;
    const c = document.getElementById('c'), g = c.getContext('2d');
    let n = 0;
    setInterval(() => { g.fillStyle = n++ % 2 ? '#2050ff' : '#1040e0'; g.fillRect(0, 0, 320, 240); }, 50);
    window.answer = async (offer, iceOut) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      // The control channel as the agent speaks it: "info" first, then whatever the test sends.
      window.got = [];
      pc.ondatachannel = (e) => {
        const ch = e.channel;
        // As the agent does: the control channel is "input"; this stand-in serves no files.
        if (ch.label !== 'input') { ch.onopen = () => ch.close(); return; }
        window.ctl = ch;
        ch.onopen = () => ch.send(JSON.stringify({ t: 'info', version: '1.0.2', cad: true, clipboard: true, files: false, ...window.infoExtra }));
        ch.onmessage = (m) => window.got.push(JSON.parse(m.data));
      };
      pc.onicecandidate = (e) => { if (e.candidate) iceOut(JSON.stringify(e.candidate.toJSON())); };
      await pc.setRemoteDescription(offer);
      const track = c.captureStream(20).getVideoTracks()[0];
      const tr = pc.getTransceivers().find((x) => x.receiver.track.kind === 'video');
      await tr.sender.replaceTrack(track);
      tr.direction = 'sendonly';
      await pc.setLocalDescription(await pc.createAnswer());
      return { type: 'answer', sdp: pc.localDescription.sdp };
    };
    window.addIce = (c) => window.pc.addIceCandidate(c);
  }, info);
  return p;
}

// Plays the computer's part of one session over the relay: approve, answer, trickle candidates
// both ways until the viewer shows "Connected".
export async function serveSession(agent, answerer, viewer) {
  const join = await agent.kind('viewer-join', 10000);
  const sid = join.sid;
  agent.sendJSON({ t: 'approved', sid });
  const offer = await agent.kind('offer', 10000);
  await answerer.exposeFunction('iceOut', (c) => agent.sendJSON({ t: 'ice', sid, candidate: JSON.parse(c) })).catch(() => {});
  const answer = await answerer.evaluate((o) => window.answer(o, window.iceOut), offer.sdp);
  agent.sendJSON({ t: 'answer', sid, sdp: answer });
  let relaying = true;
  const relayIce = (async () => {
    while (relaying) {
      const m = await agent.next((x) => x.t === 'ice', 200).catch(() => null);
      if (m) await answerer.evaluate((c) => window.addIce(c), m.candidate).catch(() => {});
    }
  })();
  await until(async () => (await viewer.textContent('#status')) === 'Connected', 30000, 'connected');
  relaying = false;
  await relayIce;
  return { join, sid };
}
