// The LAN page's transport: the complete offer (all candidates gathered, at most 3 s) is posted
// to the agent's /api/offer with the run's access key, and the answer comes back in the response.
'use strict';
(() => {
  function lanTransport(key) {
    return {
      async open() { return { iceServers: [] }; },
      async negotiate(pc) {
        await pc.setLocalDescription(await pc.createOffer());
        await gathered(pc, 3000);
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

  function gathered(pc, limit) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, limit);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') { clearTimeout(timer); resolve(); }
      });
    });
  }

  window.KestrelvaneViewer.lanTransport = lanTransport;
})();
