// The browser starts in the test network and two of its peer connections connect over
// loopback: the check that the end-to-end set-up itself works.
'use strict';

const { launch } = require('./lib/browser');

(async () => {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    const state = await page.evaluate(async () => {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const ch = a.createDataChannel('x');
      const got = new Promise((resolve) => (b.ondatachannel = (e) => (e.channel.onmessage = (m) => resolve(m.data))));
      ch.onopen = () => ch.send('hello');
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      const text = await Promise.race([got, new Promise((r) => setTimeout(() => r('timeout'), 10000))]);
      return text + ' ' + a.connectionState;
    });
    if (state !== 'hello connected') throw new Error('loopback peer connection: ' + state);
    console.log('ok');
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
