// The service's transport: a WebSocket to /ws/viewer that joins one computer (a device of the
// signed-in account, or a quick-support code), then trickles the offer, the answer and the ICE
// candidates through the service's relay.
//   relayTransport({ device, perms })  or  relayTransport({ support, perms })
'use strict';
(() => {
  function relayTransport(target) {
    let ws = null, ui = null, pc = null, answered = false;
    let joined = null, answer = null;
    const early = [];  // the agent's candidates that came before its answer

    function fail(reason) {
      if (joined) joined.reject(new Error(reason));
      if (answer) answer.reject(new Error(reason));
      joined = answer = null;
    }

    function onMessage(ev) {
      let m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      switch (m.t) {
        case 'joined':
          ui.name(m.name || '');
          if (m.approval) {
            ui.status('Waiting for the person at the computer…', 'wait');
            ui.hint('The person at the computer is asked to accept you.');
          }
          if (joined) joined.resolve({ iceServers: Array.isArray(m.iceServers) ? m.iceServers : [] });
          joined = null;
          break;
        case 'approved':
          ui.status('Connecting…');
          ui.hint('Accepted. Connecting…');
          break;
        case 'answer':
          if (answer) answer.resolve(m.sdp);
          answer = null;
          break;
        case 'ice':
          if (!m.candidate) break;
          if (pc && answered) pc.addIceCandidate(m.candidate).catch(() => {});
          else early.push(m.candidate);
          break;
        case 'end':
          fail(m.reason || 'ended');
          close();
          ui.ended(m.reason || 'ended');
          break;
      }
    }

    function sendMsg(m) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(m));
    }

    function close() {
      if (ws) {
        ws.onmessage = ws.onclose = null;
        if (ws.readyState === WebSocket.OPEN) sendMsg({ t: 'leave' });
        ws.close();
      }
      ws = pc = null;
      answered = false;
      early.length = 0;
    }

    return {
      open(viewerUI) {
        ui = viewerUI;
        close();
        return new Promise((resolve, reject) => {
          joined = { resolve, reject };
          const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
          ws = new WebSocket(scheme + '//' + location.host + '/ws/viewer');
          ws.onopen = () => {
            const join = { t: 'join', perms: target.perms || {} };
            if (target.support) join.support = target.support; else join.device = target.device;
            sendMsg(join);
          };
          ws.onmessage = onMessage;
          // Losing the service before the answer fails the attempt; after it, the peer
          // connection goes on by itself (the computer keeps its session through a restart of
          // the service) and its own state ends the session.
          ws.onclose = () => {
            const waiting = joined || answer;
            fail('the connection to Kestrelvane was lost');
            ws = null;
            if (!waiting && !answered) ui.ended('ended');
          };
        });
      },
      async negotiate(peer) {
        pc = peer;
        pc.onicecandidate = (ev) => { if (ev.candidate) sendMsg({ t: 'ice', candidate: ev.candidate.toJSON() }); };
        const got = new Promise((resolve, reject) => { answer = { resolve, reject }; });
        await pc.setLocalDescription(await pc.createOffer());
        sendMsg({ t: 'offer', sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
        const sdp = await got;
        await pc.setRemoteDescription(sdp);
        answered = true;
        for (const c of early.splice(0)) pc.addIceCandidate(c).catch(() => {});
      },
      close,
      // A device that went offline comes back under the same id; a quick-support run does not.
      retryOffline: !target.support,
    };
  }

  window.KestrelvaneViewer.relayTransport = relayTransport;
})();
