// The Kestrelvane viewer: video, pointer and keys, full screen with keyboard lock, statistics,
// view only and clipboard, over a WebRTC peer connection that a transport negotiates. Two
// transports exist: the LAN page's single offer POST (lan.js) and the service's WebSocket relay
// with trickled candidates (relay.js). Both pages mount this same code:
//   KestrelvaneViewer.mount({ transport, hint, autoConnect, clipboard, cad })
// clipboard and cad offer those controls when the agent's "info" allows them; the LAN page keeps
// to pointer, wheel and keys. The file panel (files.js, loaded after this file) shows whenever
// "info" says the agent serves files to this viewer.
'use strict';
(() => {
  const MARKUP = `
<header class="kv-bar">
  <span class="brand">Kestrelvane</span>
  <span id="name" class="kv-name" hidden></span>
  <span id="status" class="pill">Not connected</span>
  <span class="spacer"></span>
  <button id="cad" hidden>Ctrl+Alt+Del</button>
  <button id="clip" hidden>Clipboard</button>
  <button id="files" hidden>Files</button>
  <label><input type="checkbox" id="viewOnly"> View only</label>
  <button id="full" disabled>Full screen</button>
  <button id="connect" class="primary">Connect</button>
</header>
<div id="stage">
  <video id="video" autoplay playsinline muted tabindex="0"></video>
  <div id="hint"></div>
  <div id="stats"></div>
  <div id="notice" hidden></div>
  <div id="clipPanel" hidden>
    <textarea id="clipText" spellcheck="false" placeholder="Text copied on the computer shows here. Type or paste here to send it."></textarea>
    <div class="row"><button id="clipSend">Send to the computer</button><span class="spacer"></span><button id="clipClose">Close</button></div>
  </div>
</div>`;

  const CLIP_MAX = 16384;  // characters, as the agent accepts

  // Texts of the ways a session ends, by the reason the service gives.
  const ENDINGS = {
    declined: ['Declined', 'The person at the computer declined.'],
    offline: ['Ended', 'The computer is offline.'],
    'not-found': ['Ended', 'That computer or code wasn\'t found.'],
    busy: ['Ended', 'Too many viewers are connected to that computer.'],
    'too-many-attempts': ['Ended', 'Too many wrong codes. Try again in a few minutes.'],
  };

  function mount(opts) {
    document.body.classList.add('kv-viewer');
    document.body.insertAdjacentHTML('afterbegin', MARKUP);
    const $ = (id) => document.getElementById(id);
    const video = $('video'), stage = $('stage'), hint = $('hint'), statsEl = $('stats'), noticeEl = $('notice');
    const statusEl = $('status'), connectBtn = $('connect'), fullBtn = $('full'), viewOnly = $('viewOnly');
    const cadBtn = $('cad'), clipBtn = $('clip'), clipPanel = $('clipPanel'), clipText = $('clipText');
    const transport = opts.transport;
    const hintHTML = opts.hint || 'Click&nbsp;<b>Connect</b>&nbsp;to view and control this computer.';
    hint.innerHTML = hintHTML;

    let pc = null, dc = null, fdc = null, files = null, statsTimer = null, noticeTimer = null, lastBytes = 0, lastTime = 0, pendingMove = null;
    let attempt = 0, active = false;  // active: from Connect until the teardown
    const held = new Set();
    const state = { framesDecoded: 0 };
    window.kestrelvane = state;  // read by tests

    function setStatus(text, kind) {
      statusEl.textContent = text;
      statusEl.className = 'pill' + (kind ? ' ' + kind : '');
      state.status = text;
    }

    function send(msg) {
      if (viewOnly.checked || !dc || dc.readyState !== 'open') return;
      dc.send(JSON.stringify(msg));
    }

    function notice(text) {
      noticeEl.textContent = text;
      noticeEl.hidden = false;
      clearTimeout(noticeTimer);
      noticeTimer = setTimeout(() => { noticeEl.hidden = true; }, 5000);
    }

    // What the transport tells the page while it signals.
    const ui = {
      status: (text, kind) => { if (active) setStatus(text, kind); },
      hint: (text) => { if (active) hint.textContent = text; },
      name: (text) => { const n = $('name'); n.textContent = text; n.hidden = !text; if (text) document.title = text + ' · Kestrelvane'; },
      // The other side or the service ended the session.
      ended: (reason) => {
        if (!active) return;
        teardown();
        const [pill, text] = ENDINGS[reason] || ['Ended', 'The session ended.'];
        setStatus(pill, 'bad');
        hint.textContent = text;
      },
    };

    async function connect() {
      const mine = ++attempt;
      active = true;
      connectBtn.disabled = true;
      setStatus('Connecting…');
      try {
        const { iceServers } = await transport.open(ui);
        if (mine !== attempt) return;
        connectBtn.textContent = 'Disconnect';
        connectBtn.classList.remove('primary');
        connectBtn.disabled = false;
        pc = new RTCPeerConnection({ iceServers: iceServers || [] });
        state.pc = pc;
        const tr = pc.addTransceiver('video', { direction: 'recvonly' });
        if (tr.setCodecPreferences && RTCRtpReceiver.getCapabilities) {
          const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
          const h264 = codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264');
          tr.setCodecPreferences(h264.concat(codecs.filter((c) => c.mimeType.toLowerCase() !== 'video/h264')));
        }
        dc = pc.createDataChannel('input', { ordered: true });
        state.dc = dc;
        dc.addEventListener('message', onControl);
        // The file channel; the agent closes it when this viewer may not move files.
        fdc = pc.createDataChannel('files', { ordered: true });
        state.fdc = fdc;
        pc.ontrack = (ev) => {
          if ('playoutDelayHint' in ev.receiver) ev.receiver.playoutDelayHint = 0;
          if ('jitterBufferTarget' in ev.receiver) ev.receiver.jitterBufferTarget = 0;
          video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
        };
        pc.onconnectionstatechange = onState;
        await transport.negotiate(pc);
      } catch (err) {
        if (mine !== attempt) return;
        teardown();
        setStatus('Could not connect', 'bad');
        hint.textContent = 'Could not connect: ' + (err && err.message ? err.message : err);
      }
    }

    function onState() {
      if (!pc) return;
      switch (pc.connectionState) {
        case 'connected':
          setStatus('Connected', 'ok');
          hint.style.display = 'none';
          fullBtn.disabled = false;
          connectBtn.textContent = 'Disconnect';
          connectBtn.classList.remove('primary');
          connectBtn.disabled = false;
          startStats();
          video.focus();
          break;
        case 'failed':
          teardown();
          setStatus('Connection failed', 'bad');
          break;
        case 'closed':
          teardown();
          setStatus('Disconnected');
          break;
        case 'disconnected':
          setStatus('Disconnected');
          break;
      }
    }

    // Messages of the agent on the control channel.
    function onControl(ev) {
      let m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'info') {
        state.info = m;
        cadBtn.hidden = !(opts.cad && m.cad);
        clipBtn.hidden = !(opts.clipboard && m.clipboard);
        if (m.files && !files && fdc && fdc.readyState !== 'closed' && window.KestrelvaneViewer.filePanel) {
          const perms = m.perms || {};
          files = window.KestrelvaneViewer.filePanel({
            channel: fdc, host: stage, button: $('files'), dropTarget: video, notice,
            perms: { upload: !!perms.upload, download: !!perms.download },
          });
          state.files = files.api;
        }
      } else if (m.t === 'clip' && typeof m.s === 'string') {
        clipText.value = m.s;
        if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(m.s).catch(() => {});
      } else if (m.t === 'notice' && typeof m.s === 'string') {
        notice(m.s);
      }
    }

    // Ends the connection and puts the page back as it was before Connect.
    function teardown() {
      attempt++;
      active = false;
      if (dc && dc.readyState === 'open' && !viewOnly.checked) dc.send(JSON.stringify({ t: 'r' }));
      held.clear();
      if (dc) dc.close();
      if (files) files.close();
      if (fdc) fdc.close();
      if (pc) { pc.onconnectionstatechange = null; pc.close(); }
      dc = pc = fdc = files = null;
      state.pc = state.dc = state.fdc = state.files = null;
      transport.close();
      if (statsTimer) clearInterval(statsTimer);
      statsTimer = null;
      statsEl.style.display = 'none';
      video.srcObject = null;
      hint.innerHTML = hintHTML;
      hint.style.display = '';
      connectBtn.textContent = 'Connect';
      connectBtn.classList.add('primary');
      connectBtn.disabled = false;
      fullBtn.disabled = true;
      cadBtn.hidden = clipBtn.hidden = clipPanel.hidden = true;
    }

    connectBtn.addEventListener('click', () => {
      if (active) { teardown(); setStatus('Disconnected'); } else { connect(); }
    });

    // Statistics overlay.
    function startStats() {
      if (statsTimer) return;
      lastBytes = 0; lastTime = 0;
      statsEl.style.display = 'block';
      statsTimer = setInterval(async () => {
        if (!pc) return;
        const report = await pc.getStats();
        let inbound = null, pair = null;
        report.forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
          if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
        });
        if (!inbound) return;
        state.framesDecoded = inbound.framesDecoded || 0;
        state.frameWidth = inbound.frameWidth || 0;
        state.frameHeight = inbound.frameHeight || 0;
        const now = inbound.timestamp, bytes = inbound.bytesReceived || 0;
        const mbps = lastTime ? ((bytes - lastBytes) * 8) / ((now - lastTime) / 1000) / 1e6 : 0;
        lastBytes = bytes; lastTime = now;
        const rtt = pair && pair.currentRoundTripTime !== undefined ? Math.round(pair.currentRoundTripTime * 1000) : 0;
        statsEl.textContent = (inbound.frameWidth || 0) + '×' + (inbound.frameHeight || 0) + ' · ' +
          Math.round(inbound.framesPerSecond || 0) + ' fps · ' + mbps.toFixed(2) + ' Mbps · RTT ' + rtt + ' ms';
      }, 1000);
    }

    // Pointer position on the remote picture (0 to 1), or null outside it (letterboxing).
    function mapPoint(ev) {
      const r = video.getBoundingClientRect();
      const vw = video.videoWidth, vh = video.videoHeight;
      if (!vw || !vh || !r.width || !r.height) return null;
      const s = Math.min(r.width / vw, r.height / vh);
      const w = vw * s, h = vh * s, left = r.left + (r.width - w) / 2, top = r.top + (r.height - h) / 2;
      const x = (ev.clientX - left) / w, y = (ev.clientY - top) / h;
      if (x < 0 || x > 1 || y < 0 || y > 1) return null;
      return { x, y };
    }

    function flushMove() {
      if (pendingMove) send({ t: 'm', x: pendingMove.x, y: pendingMove.y });
      pendingMove = null;
    }

    video.addEventListener('pointermove', (ev) => {
      const p = mapPoint(ev);
      if (!p) return;
      if (!pendingMove) requestAnimationFrame(flushMove);
      pendingMove = p;
    });
    video.addEventListener('pointerdown', (ev) => {
      video.focus();
      const p = mapPoint(ev);
      if (!p) return;
      pendingMove = null;
      send({ t: 'm', x: p.x, y: p.y });
      send({ t: 'b', b: ev.button, d: true });
      video.setPointerCapture(ev.pointerId);
      ev.preventDefault();
    });
    video.addEventListener('pointerup', (ev) => {
      const p = mapPoint(ev);
      if (p) { pendingMove = null; send({ t: 'm', x: p.x, y: p.y }); }
      send({ t: 'b', b: ev.button, d: false });
      ev.preventDefault();
    });
    video.addEventListener('contextmenu', (ev) => ev.preventDefault());
    video.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      const unit = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 800 : 1;
      const dx = Math.round(ev.deltaX * unit * 1.2), dy = Math.round(-ev.deltaY * unit * 1.2);
      if (dx || dy) send({ t: 'w', dx, dy });
    }, { passive: false });

    function onKey(ev, down) {
      if (document.activeElement !== video) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (!ev.code) return;
      if (down) held.add(ev.code); else held.delete(ev.code);
      send({ t: 'k', c: ev.code, d: down });
    }
    video.addEventListener('keydown', (ev) => onKey(ev, true));
    video.addEventListener('keyup', (ev) => onKey(ev, false));
    function releaseAll() { held.clear(); send({ t: 'r' }); }
    video.addEventListener('blur', releaseAll);
    window.addEventListener('blur', releaseAll);

    fullBtn.addEventListener('click', async () => {
      if (document.fullscreenElement) { await document.exitFullscreen(); return; }
      try {
        await stage.requestFullscreen();
        if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock();
      } catch (_) { /* the browser said no */ }
      video.focus();
    });
    document.addEventListener('fullscreenchange', () => {
      fullBtn.textContent = document.fullscreenElement ? 'Exit full screen' : 'Full screen';
      if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    });

    // Ctrl+Alt+Del and the clipboard, where the agent offers them.
    cadBtn.addEventListener('click', () => { send({ t: 'cad' }); video.focus(); });
    clipBtn.addEventListener('click', () => {
      clipPanel.hidden = !clipPanel.hidden;
      // Changes on the computer are sent from now on.
      if (!clipPanel.hidden) send({ t: 'clipsync', on: true });
    });
    $('clipClose').addEventListener('click', () => { clipPanel.hidden = true; video.focus(); });
    $('clipSend').addEventListener('click', () => {
      const s = Array.from(clipText.value).slice(0, CLIP_MAX).join('');
      if (s) send({ t: 'clip', s });
      video.focus();
    });
    clipText.addEventListener('keydown', (ev) => ev.stopPropagation());

    if (opts.autoConnect) connect();
    return { connect, teardown, state };
  }

  window.KestrelvaneViewer = { mount };
})();
