// The LAN page's transport: the offer is posted to the agent's /api/offer with the run's access
// key, and the answer comes back in the response. The offer goes once the browser's candidates
// are gathered, or a moment after its first one (host candidates of all interfaces come
// together; gathering then lingers on for a tenth of a second or more), at most 3 s. A candidate
// of the page that misses the offer costs nothing on a LAN: the browser reaches the agent's
// candidates, and the agent learns the browser's address from those checks.
'use strict';
(() => {
  function lanTransport(key) {
    return {
      async open() { return { iceServers: [] }; },
      async negotiate(pc) {
        await pc.setLocalDescription(await pc.createOffer());
        await gathered(pc, 3000, 10);
        const res = await fetch('/api/offer', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + key },
          body: JSON.stringify({ type: pc.localDescription.type, sdp: pc.localDescription.sdp }),
        });
        if (!res.ok) throw new Error((await res.text()).trim() || res.statusText);
        await pc.setRemoteDescription(await res.json());
      },
      close() {},
    };
  }

  // Resolves when gathering is complete, settle ms after the first candidate, or after limit ms.
  function gathered(pc, limit, settle) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, limit);
      const done = () => { clearTimeout(timer); resolve(); };
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') done();
      });
      pc.addEventListener('icecandidate', (ev) => {
        if (ev.candidate && ev.candidate.candidate) setTimeout(done, settle);
      });
    });
  }

  window.KestrelvaneViewer.lanTransport = lanTransport;
})();
