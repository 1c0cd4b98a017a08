// The Kestrelvane viewer: video, pointer and keys, touch, full screen with keyboard lock,
// statistics, view only, clipboard, the remote pointer, display and quality choices and
// reconnecting, over a WebRTC peer connection that a transport negotiates. Two transports exist:
// the LAN page's single offer POST (lan.js) and the service's WebSocket relay with trickled
// candidates (relay.js). Both pages mount this same code (icons.js first, files.js after):
//   KestrelvaneViewer.mount({ transport, hint, autoConnect, clipboard, cad, endedHint, onEnded })
// clipboard and cad offer those controls when the agent's "info" allows them; the LAN page keeps
// to pointer, wheel and keys. The file panel (files.js) shows whenever "info" says the agent
// serves files to this viewer. onEnded(reason) may take over an ending (return true). The
// computer's sound (audio.js, loaded before this file's mount runs) asks for an audio track too.
'use strict';
(() => {
  const MARKUP = `
<div id="kv" class="kv-root">
<header class="kv-bar" id="bar">
  <span class="brand" data-icon="logo"><span class="brand-text">Kestrelvane</span></span>
  <span id="name" class="kv-name" hidden></span>
  <span id="status" class="pill" role="status" aria-live="polite">Not connected</span>
  <span id="viewOnlyBadge" class="pill wait" data-icon="eye" hidden><span class="lbl">View only</span></span>
  <span class="spacer"></span>
  <div id="tools" class="kv-tools">
    <button id="cad" hidden>Ctrl+Alt+Del</button>
    <div class="kv-menuwrap" id="keysWrap" hidden>
      <button id="keys" data-icon="keys" title="Key combinations" aria-haspopup="true" aria-expanded="false"><span class="lbl">Keys</span></button>
      <div id="keysMenu" class="kv-menu" role="menu" hidden>
        <button role="menuitem" data-combo="cad">Ctrl+Alt+Del</button>
        <button role="menuitem" data-combo="MetaLeft">Windows key</button>
        <button role="menuitem" data-combo="AltLeft+Tab">Alt+Tab</button>
        <button role="menuitem" data-combo="ControlLeft+ShiftLeft+Escape">Ctrl+Shift+Esc</button>
        <button role="menuitem" data-combo="PrintScreen">Print Screen</button>
        <button role="menuitem" data-combo="MetaLeft+KeyL">Lock (Windows+L)</button>
      </div>
    </div>
    <button id="clip" data-icon="clipboard" title="Clipboard" hidden><span class="lbl">Clipboard</span></button>
    <button id="files" data-icon="files" title="Files" hidden><span class="lbl">Files</span></button>
    <label class="kv-select" id="displayWrap" hidden><span class="sr">Display</span><select id="display" aria-label="Display"></select></label>
    <label class="kv-select" id="qualityWrap" hidden><span class="sr">Quality</span><select id="quality" aria-label="Quality">
      <option value="auto">Auto quality</option><option value="best">Best quality</option>
      <option value="balanced">Balanced</option><option value="fast">Fast</option></select></label>
    <button id="scale" data-icon="fit" aria-pressed="false" title="Show the picture pixel for pixel (scroll to move)"><span class="lbl">1:1</span></button>
    <button id="statsBtn" data-icon="stats" title="Statistics" aria-pressed="true"><span class="lbl">Statistics</span></button>
    <button id="kbd" data-icon="keys" hidden><span class="lbl">Keyboard</span></button>
    <label class="kv-check"><input type="checkbox" id="viewOnly"> View only</label>
    <button id="full" data-icon="full" title="Full screen" disabled><span class="lbl">Full screen</span></button>
  </div>
  <button id="more" class="kv-more" data-icon="more" aria-expanded="false" aria-controls="tools"><span class="lbl">More</span></button>
  <button id="connect" class="primary">Connect</button>
</header>
<button id="barHandle" class="kv-handle" hidden aria-label="Show the toolbar">▾</button>
<div id="stage">
  <video id="video" autoplay playsinline muted tabindex="0" aria-label="The remote screen"></video>
  <canvas id="lastFrame" hidden></canvas>
  <img id="cursor" alt="" hidden>
  <div id="hint"></div>
  <div id="stats" aria-hidden="true"></div>
  <div id="notice" role="status" hidden></div>
  <div id="clipPanel" hidden>
    <label for="clipText" class="kv-label">Clipboard of the computer</label>
    <textarea id="clipText" spellcheck="false" placeholder="Text copied on the computer shows here. Type or paste here to send it."></textarea>
    <div class="row"><button id="clipSend" class="primary">Send to the computer</button><span class="spacer"></span><button id="clipClose">Close</button></div>
  </div>
</div>
<textarea id="kbdInput" aria-label="On-screen keyboard input" autocapitalize="off" autocomplete="off" spellcheck="false"></textarea>
</div>`;

  const CLIP_MAX = 16384;  // characters, as the agent accepts
  const MAX_SHAPES = 64;   // remote pointer shapes kept
  const RETRY_MAX = 8;     // reconnect attempts before giving up

  // Texts of the ways a session ends, by the reason the service (or, just before it closes the
  // session, the agent) gives: [pill, hint, retry].
  const ENDINGS = new Map([
    ['declined', ['Declined', 'The person at the computer declined.']],
    ['no-answer', ['No answer', 'No answer at the computer. Nobody accepted in time.']],
    ['local', ['Ended', 'The person at the computer ended the session.']],
    ['replaced', ['Ended', 'Another viewer took over this computer.']],
    ['removed', ['Ended', 'This computer was removed from the account.']],
    ['revoked', ['Ended', 'This computer was removed from the account.']],
    ['offline', ['Ended', 'The computer is offline.', true]],
    ['not-found', ['Ended', 'That computer or code wasn\'t found.']],
    ['busy', ['Ended', 'Too many viewers are connected to that computer.']],
    ['too-many-attempts', ['Ended', 'Too many wrong codes. Try again in a few minutes.']],
  ]);
  const ending = (reason) => (typeof reason === 'string' && ENDINGS.get(reason)) || ['Ended', 'The session ended.'];

  function mount(opts) {
    document.body.classList.add('kv-viewer');
    document.body.insertAdjacentHTML('afterbegin', MARKUP);
    if (window.KestrelvaneViewer.decorate) window.KestrelvaneViewer.decorate(document.getElementById('kv'));
    const $ = (id) => document.getElementById(id);
    const root = $('kv'), bar = $('bar'), video = $('video'), stage = $('stage'), hint = $('hint'), statsEl = $('stats');
    const noticeEl = $('notice'), statusEl = $('status'), connectBtn = $('connect'), fullBtn = $('full'), viewOnly = $('viewOnly');
    const cadBtn = $('cad'), clipBtn = $('clip'), clipPanel = $('clipPanel'), clipText = $('clipText'), lastFrame = $('lastFrame');
    const cursorEl = $('cursor'), displaySel = $('display'), qualitySel = $('quality'), scaleBtn = $('scale'), statsBtn = $('statsBtn');
    const moreBtn = $('more'), tools = $('tools'), keysBtn = $('keys'), keysMenu = $('keysMenu'), kbdBtn = $('kbd'), kbdInput = $('kbdInput');
    const transport = opts.transport;
    const hintHTML = opts.hint || 'Click&nbsp;<b>Connect</b>&nbsp;to view and control this computer.';
    hint.innerHTML = '<span>' + hintHTML + '</span>';

    let pc = null, dc = null, fdc = null, files = null, statsTimer = null, noticeTimer = null, lastBytes = 0, lastTime = 0, pendingMove = null;
    let attempt = 0, active = false;  // active: from Connect until the teardown
    let remoteEndTimer = null, dropTimer = null, retryTimer = null, retries = 0;
    let retryWhy = 'lost';     // what the reconnecting waits out: 'lost' (the connection) or 'offline'
    let agentReason = null;    // why the agent said it ends the session, before it closed it
    let controlAllowed = true;  // the viewer's rights include control
    let forcedViewOnly = false;  // "View only" ticked because of the rights
    const held = new Set();
    const state = { framesDecoded: 0, cursor: { shapes: 0, id: 0, x: 0, y: 0, v: false, overlay: false, css: '' } };
    window.kestrelvane = state;  // read by tests
    // While the sound is heard, the computer lets each picture wait for the sound played with it.
    const sound = window.KestrelvaneViewer.sound
      ? window.KestrelvaneViewer.sound({ tools, before: scaleBtn, onListen: (on) => sendCtl({ t: 'listen', on }) })
      : null;
    state.sound = sound;

    const setLabel = (btn, text) => {
      const lbl = btn.querySelector('.lbl');
      if (lbl) { lbl.textContent = text; if (btn.title) btn.title = text; return; }
      for (const n of [...btn.childNodes]) if (n.nodeType === Node.TEXT_NODE) n.remove();
      btn.append(text);
    };

    function setStatus(text, kind) {
      statusEl.textContent = text;
      statusEl.className = 'pill' + (kind ? ' ' + kind : '');
      state.status = text;
    }
    function setHint(text) {
      hint.textContent = text;
      hint.style.display = text ? '' : 'none';
    }

    const inputBlocked = () => viewOnly.checked || !controlAllowed;
    // Input (pointer, keys, text, clipboard): nothing at all while "View only" is ticked.
    function send(msg) {
      if (viewOnly.checked || !dc || dc.readyState !== 'open') return;
      dc.send(JSON.stringify(msg));
    }
    // Choices about the picture (display, quality) and what this viewer understands.
    function sendCtl(msg) {
      if (dc && dc.readyState === 'open') dc.send(JSON.stringify(msg));
    }

    function notice(text, ms) {
      noticeEl.textContent = text;
      noticeEl.hidden = false;
      clearTimeout(noticeTimer);
      noticeTimer = setTimeout(() => { noticeEl.hidden = true; }, ms || 5000);
    }

    // ---- the last picture, dimmed while the connection is away
    function keepLastFrame() {
      if (!video.videoWidth || !lastFrame.hidden) return;
      try {
        lastFrame.width = video.videoWidth;
        lastFrame.height = video.videoHeight;
        lastFrame.getContext('2d').drawImage(video, 0, 0);
        lastFrame.hidden = false;
      } catch (_) { /* no picture yet */ }
    }
    function dropLastFrame() { lastFrame.hidden = true; lastFrame.width = 0; }
    video.addEventListener('playing', () => { if (pc && pc.connectionState === 'connected') dropLastFrame(); });

    // What the transport tells the page while it signals.
    const ui = {
      status: (text, kind) => { if (active) setStatus(text, kind); },
      hint: (text) => { if (active) setHint(text); },
      name: (text) => {
        const n = $('name');
        n.textContent = text;
        n.title = text;
        n.hidden = !text;
        if (text) document.title = text + ' · Kestrelvane';
      },
      // The other side or the service ended the session. A computer that went offline (its
      // agent restarting, or gone for a while) is tried again with the same back-off as a lost
      // connection, where the transport can reach it again (not a quick-support code: its run
      // ends for good).
      ended: (reason) => {
        if (!active && !retryTimer) return;
        const [pill, text, retry] = ending(reason);
        if (retry && transport.retryOffline !== false) {
          keepLastFrame();
          teardown();
          scheduleRetry('offline');
          return;
        }
        teardown();
        stopRetrying();
        dropLastFrame();
        if (opts.onEnded && opts.onEnded(reason)) return;
        setStatus(pill, 'bad');
        setHint(text);
      },
    };

    async function connect() {
      const mine = ++attempt;
      active = true;
      clearTimeout(retryTimer);
      retryTimer = null;
      connectBtn.disabled = true;
      if (retries) setStatus('Reconnecting… attempt ' + retries, 'wait');
      else setStatus('Connecting…');
      setHint(!retries ? 'Connecting to the computer…'
        : retryWhy === 'offline' ? 'The computer is offline. Trying again…' : 'The connection was lost. Reconnecting…');
      try {
        const { iceServers } = await transport.open(ui);
        if (mine !== attempt) return;
        setLabel(connectBtn, 'Disconnect');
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
        if (sound) pc.addTransceiver('audio', { direction: 'recvonly' });
        dc = pc.createDataChannel('input', { ordered: true });
        state.dc = dc;
        const myDc = dc;
        dc.addEventListener('message', onControl);
        // First: the viewer draws the remote pointer.
        dc.addEventListener('open', () => {
          myDc.send(JSON.stringify({ t: 'caps', cursor: true }));
          if (sound && sound.listening()) myDc.send(JSON.stringify({ t: 'listen', on: true }));
        });
        // 'closing' comes as soon as the agent asks to close; 'close' only when both sides have
        // (a busy or already stopped agent may never answer).
        dc.addEventListener('closing', () => { if (myDc === dc) remoteClosed(); });
        dc.addEventListener('close', () => { if (myDc === dc) remoteClosed(); });
        // The file channel; the agent closes it when this viewer may not move files.
        fdc = pc.createDataChannel('files', { ordered: true });
        state.fdc = fdc;
        pc.ontrack = (ev) => {
          if (ev.track.kind === 'audio') { state.audioTrack = ev.track; if (sound) sound.track(ev); return; }
          if ('playoutDelayHint' in ev.receiver) ev.receiver.playoutDelayHint = 0;
          if ('jitterBufferTarget' in ev.receiver) ev.receiver.jitterBufferTarget = 0;
          video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
        };
        pc.onconnectionstatechange = onState;
        await transport.negotiate(pc);
      } catch (err) {
        if (mine !== attempt) return;
        const msg = err && err.message ? err.message : String(err);
        teardown();
        if (retries && retries < RETRY_MAX) { scheduleRetry(); return; }
        stopRetrying();
        dropLastFrame();
        setStatus('Could not connect', 'bad');
        setHint('Could not connect: ' + msg);
      }
    }

    // ---- reconnecting with back-off: 1, 2, 4, 8, 15, 15… seconds; why: 'lost' or 'offline'
    // (kept from the attempt before when not given)
    function scheduleRetry(why) {
      if (why) retryWhy = why;
      if (retries >= RETRY_MAX) {
        const offline = retryWhy === 'offline';
        stopRetrying();
        dropLastFrame();
        setStatus(offline ? 'Offline' : 'Connection lost', 'bad');
        setHint(offline ? 'The computer is still offline. Click Connect to try again.'
          : 'The connection was lost and could not be made again. Click Connect to try once more.');
        return;
      }
      retries++;
      const delay = Math.min(15000, 1000 * 2 ** (retries - 1));
      setStatus('Reconnecting… attempt ' + retries, 'wait');
      setHint((retryWhy === 'offline' ? 'The computer is offline.' : 'The connection was lost.') +
        ' Trying again in ' + Math.round(delay / 1000) + ' s…');
      setLabel(connectBtn, 'Disconnect');
      connectBtn.classList.remove('primary');
      connectBtn.disabled = false;
      retryTimer = setTimeout(connect, delay);
    }
    function stopRetrying() {
      clearTimeout(retryTimer);
      retryTimer = null;
      retries = 0;
      retryWhy = 'lost';
    }
    // The connection dropped (not ended by either side): keep the picture dimmed and try again.
    function dropped() {
      if (!active) return;
      // The agent closed the channel first: it ended the session; the ending says so.
      if (remoteEndTimer) return;
      keepLastFrame();
      teardown();
      scheduleRetry('lost');
    }

    // The agent closed the control channel: the session was ended there (at the computer, or
    // another viewer took over). The service's "end" with its reason usually follows at once;
    // without a service (the LAN page) the agent's own last word says which it was.
    function remoteClosed() {
      if (!active || remoteEndTimer) return;
      clearTimeout(dropTimer);
      remoteEndTimer = setTimeout(() => {
        remoteEndTimer = null;
        if (!active) return;
        if (agentReason) { ui.ended(agentReason); return; }
        teardown();
        stopRetrying();
        dropLastFrame();
        setStatus('Disconnected');
        setHint(opts.endedHint || 'The session was ended at the computer, or another viewer took over.');
      }, 1500);
    }

    function onState() {
      if (!pc) return;
      clearTimeout(dropTimer);
      dropTimer = null;
      switch (pc.connectionState) {
        case 'connected':
          stopRetrying();
          setStatus('Connected', 'ok');
          setHint('');
          fullBtn.disabled = false;
          setLabel(connectBtn, 'Disconnect');
          connectBtn.classList.remove('primary');
          connectBtn.disabled = false;
          if (!video.paused) dropLastFrame();
          startStats();
          video.focus();
          break;
        case 'failed':
          dropped();
          break;
        case 'closed':
          teardown();
          setStatus('Disconnected');
          break;
        case 'disconnected':
          // It may come back by itself; after a few seconds it is taken as lost.
          setStatus('Disconnected');
          keepLastFrame();
          dropTimer = setTimeout(() => { if (pc && pc.connectionState === 'disconnected' && !remoteEndTimer) dropped(); }, 6000);
          break;
      }
    }

    // ---- messages of the agent on the control channel
    function onControl(ev) {
      let m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'info') {
        onInfo(m);
      } else if (m.t === 'enc') {
        if (typeof m.q === 'string') qualitySel.value = m.q;
        state.enc = m;
      } else if (m.t === 'clip' && typeof m.s === 'string') {
        fromComputer(m.s);
      } else if (m.t === 'notice' && typeof m.s === 'string') {
        notice(m.s);
      } else if (m.t === 'cursor') {
        addShape(m);
      } else if (m.t === 'cpos') {
        remotePointer(m);
      } else if (m.t === 'end' && (m.reason === 'local' || m.reason === 'replaced')) {
        // The agent ends the session and says why; its channels close next.
        agentReason = m.reason;
      }
    }

    function onInfo(m) {
      state.info = m;
      const perms = m.perms || {};
      controlAllowed = perms.control !== false;
      cadBtn.hidden = !(opts.cad && m.cad);
      keysMenu.querySelector('[data-combo="cad"]').hidden = !(opts.cad && m.cad);
      $('keysWrap').hidden = !controlAllowed;
      clipBtn.hidden = !(opts.clipboard && m.clipboard);
      if (sound) sound.info(m.audio);
      qualitySel.parentElement.hidden = false;
      // Displays to choose from.
      const displays = Array.isArray(m.displays) ? m.displays : [];
      displaySel.replaceChildren();
      displays.forEach((d, i) => {
        const o = document.createElement('option');
        o.value = d.name;
        o.textContent = 'Display ' + (i + 1) + (d.primary ? ' (main)' : '');
        o.title = d.w + '×' + d.h;
        displaySel.append(o);
      });
      displaySel.value = m.display || '';
      $('displayWrap').hidden = displays.length < 2;
      updateViewOnly();
      if (!controlAllowed) notice('View only: you can watch this computer but not control it.', 7000);
      // The computer's clipboard changes come to this page from now on.
      if (opts.clipboard && m.clipboard) send({ t: 'clipsync', on: true });
      if (m.files && !files && fdc && fdc.readyState !== 'closed' && window.KestrelvaneViewer.filePanel) {
        files = window.KestrelvaneViewer.filePanel({
          channel: fdc, host: stage, button: $('files'), dropTarget: video, notice,
          perms: { upload: !!perms.upload, download: !!perms.download },
        });
        state.files = files.api;
      }
    }

    // ---- view only: ticked by the person here, or given so by the rights
    function updateViewOnly() {
      if (!controlAllowed && !viewOnly.disabled) {
        forcedViewOnly = !viewOnly.checked;
        viewOnly.checked = true;
        viewOnly.disabled = true;
      } else if (controlAllowed && viewOnly.disabled) {
        viewOnly.disabled = false;
        if (forcedViewOnly) viewOnly.checked = false;
        forcedViewOnly = false;
      }
      $('viewOnlyBadge').hidden = !inputBlocked() || !active;
      root.classList.toggle('kv-viewonly', inputBlocked());
      paintPointer();
    }
    viewOnly.addEventListener('change', () => { if (viewOnly.checked) releaseAll(true); updateViewOnly(); });

    // ---- clipboard: the Async Clipboard API where the browser allows it, the panel otherwise
    let lastShared = null, pendingLocal = null, toldFallback = false;
    const clipAllowed = () => opts.clipboard && state.info && state.info.clipboard && !inputBlocked();
    function fromComputer(s) {
      clipText.value = s;
      lastShared = s;
      if (document.hasFocus()) writeLocal(s); else pendingLocal = s;
    }
    function writeLocal(s) {
      pendingLocal = null;
      if (!navigator.clipboard || !navigator.clipboard.writeText) { fallback(); return; }
      navigator.clipboard.writeText(s).catch(fallback);
    }
    function fallback() {
      if (toldFallback || !clipPanel.hidden) return;
      toldFallback = true;
      notice('This browser keeps its clipboard to itself: copied text is in the Clipboard panel.', 7000);
    }
    // Local text goes to the computer when the page gets the focus and before a paste.
    async function toComputer() {
      if (!clipAllowed() || !navigator.clipboard || !navigator.clipboard.readText) return;
      let s;
      try { s = await navigator.clipboard.readText(); } catch (_) { return; }
      if (!s || s === lastShared) return;
      s = Array.from(s).slice(0, CLIP_MAX).join('');
      lastShared = s;
      send({ t: 'clip', s });
    }
    window.addEventListener('focus', () => {
      if (pendingLocal !== null) writeLocal(pendingLocal);
      toComputer();
    });

    // Ends the connection and puts the page back as it was before Connect.
    function teardown() {
      attempt++;
      active = false;
      clearTimeout(remoteEndTimer);
      clearTimeout(dropTimer);
      remoteEndTimer = dropTimer = null;
      agentReason = null;
      if (dc && dc.readyState === 'open' && !viewOnly.checked) dc.send(JSON.stringify({ t: 'r' }));
      held.clear();
      const oldDc = dc;
      dc = null;
      if (oldDc) oldDc.close();
      if (files) files.close();
      if (fdc) fdc.close();
      if (pc) { pc.onconnectionstatechange = null; pc.close(); }
      pc = fdc = files = null;
      state.pc = state.dc = state.fdc = state.files = null;
      transport.close();
      if (statsTimer) clearInterval(statsTimer);
      statsTimer = null;
      statsEl.style.display = 'none';
      video.srcObject = null;
      if (sound) sound.reset();
      state.audioTrack = null;
      hint.innerHTML = '<span>' + hintHTML + '</span>';
      hint.style.display = '';
      setLabel(connectBtn, 'Connect');
      connectBtn.classList.add('primary');
      connectBtn.disabled = false;
      fullBtn.disabled = true;
      cadBtn.hidden = clipBtn.hidden = clipPanel.hidden = true;
      $('keysWrap').hidden = $('displayWrap').hidden = qualitySel.parentElement.hidden = true;
      shapes.clear();
      Object.assign(state.cursor, { shapes: 0, id: 0, v: false });
      controlAllowed = true;
      updateViewOnly();
    }

    connectBtn.addEventListener('click', () => {
      if (active || retryTimer) { teardown(); stopRetrying(); dropLastFrame(); setStatus('Disconnected'); setHint(''); hint.innerHTML = '<span>' + hintHTML + '</span>'; }
      else { if (sound) sound.unlock(); connect(); }
    });

    // ---- statistics overlay (shown or not; always counted)
    let statsShown = true;
    statsBtn.addEventListener('click', () => {
      statsShown = !statsShown;
      statsBtn.setAttribute('aria-pressed', String(statsShown));
      if (statsTimer) statsEl.style.display = statsShown ? 'block' : 'none';
    });
    function startStats() {
      if (statsTimer) return;
      lastBytes = 0; lastTime = 0;
      statsEl.style.display = statsShown ? 'block' : 'none';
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

    // ---- the picture's place on the page: fit (letterboxed), 1:1 (scrolling), zoom (touch)
    let oneToOne = false, zoom = 1, panX = 0, panY = 0;
    function applyScale() {
      root.classList.toggle('kv-one', oneToOne);
      if (oneToOne && video.videoWidth) {
        video.style.width = video.videoWidth + 'px';
        video.style.height = video.videoHeight + 'px';
      } else {
        video.style.width = video.style.height = '';
      }
      video.style.transform = zoom > 1 ? `translate(${panX}px, ${panY}px) scale(${zoom})` : '';
      paintPointer();
    }
    scaleBtn.addEventListener('click', () => {
      oneToOne = !oneToOne;
      zoom = 1; panX = panY = 0;
      scaleBtn.setAttribute('aria-pressed', String(oneToOne));
      setLabel(scaleBtn, oneToOne ? 'Fit' : '1:1');
      scaleBtn.title = oneToOne ? 'Fit the picture to the window' : 'Show the picture pixel for pixel (scroll to move)';
      applyScale();
    });
    video.addEventListener('resize', applyScale);
    window.addEventListener('resize', paintPointer);
    stage.addEventListener('scroll', paintPointer);

    // The shown picture: its rectangle on the page and the scale from remote pixels.
    function picture() {
      const r = video.getBoundingClientRect();
      const vw = video.videoWidth, vh = video.videoHeight;
      if (!vw || !vh || !r.width || !r.height) return null;
      const s = Math.min(r.width / vw, r.height / vh);
      const w = vw * s, h = vh * s;
      return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, w, h, s };
    }
    // Pointer position on the remote picture (0 to 1), or null outside it (letterboxing).
    function mapPoint(ev) {
      const p = picture();
      if (!p) return null;
      const x = (ev.clientX - p.left) / p.w, y = (ev.clientY - p.top) / p.h;
      if (x < 0 || x > 1 || y < 0 || y > 1) return null;
      return { x, y };
    }

    // ---- the remote pointer: its shape as the local pointer while in control, drawn over
    // the picture in view only or when it moves at the computer
    const shapes = new Map();  // id → { url, hx, hy, w, h }
    let remote = null, movedThere = false, pointerInside = false;
    const sentRecently = [];  // where this page put the pointer in the last second: { x, y, t }
    function noteSent(p) {
      const now = performance.now();
      sentRecently.push({ x: p.x, y: p.y, t: now });
      while (sentRecently.length > 64 || (sentRecently.length && now - sentRecently[0].t > 1000)) sentRecently.shift();
    }
    function addShape(m) {
      const w = m.w | 0, h = m.h | 0;
      if (typeof m.rgba !== 'string' || w <= 0 || h <= 0 || w > 256 || h > 256) return;
      let bytes;
      try { bytes = Uint8ClampedArray.from(atob(m.rgba), (c) => c.charCodeAt(0)); } catch (_) { return; }
      if (bytes.length !== w * h * 4) return;
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      c.getContext('2d').putImageData(new ImageData(bytes, w, h), 0, 0);
      if (shapes.size >= MAX_SHAPES) shapes.delete(shapes.keys().next().value);
      shapes.set(m.id, { url: c.toDataURL('image/png'), hx: Math.min(m.hx | 0, w - 1), hy: Math.min(m.hy | 0, h - 1), w, h });
      state.cursor.shapes = shapes.size;
      paintPointer();
    }
    function remotePointer(m) {
      if (typeof m.x !== 'number' || typeof m.y !== 'number') return;
      remote = { id: m.id, x: m.x, y: m.y, v: !!m.v };
      // Moved at the computer: not where this page last put it.
      const p = picture();
      if (remote.v && p) {
        const near = (q) => Math.abs(q.x - m.x) * p.w / p.s <= 3 && Math.abs(q.y - m.y) * p.h / p.s <= 3;
        if (!sentRecently.some(near)) movedThere = true;
      }
      Object.assign(state.cursor, { id: m.id, x: m.x, y: m.y, v: remote.v });
      paintPointer();
    }
    function paintPointer() {
      const shape = remote && shapes.get(remote.id);
      const controlling = !inputBlocked() && !!dc;
      const css = shape && controlling ? `url(${shape.url}) ${shape.hx} ${shape.hy}, default` : '';
      if (video.style.cursor !== css) video.style.cursor = css;
      state.cursor.css = css;
      const p = picture();
      const overlay = !!(shape && remote.v && p && (inputBlocked() || movedThere || !pointerInside));
      state.cursor.overlay = overlay;
      if (!overlay) { cursorEl.hidden = true; return; }
      const sr = stage.getBoundingClientRect();
      if (cursorEl.getAttribute('src') !== shape.url) cursorEl.src = shape.url;
      const w = shape.w * p.s + 'px', h = shape.h * p.s + 'px';
      if (cursorEl.style.width !== w) cursorEl.style.width = w;
      if (cursorEl.style.height !== h) cursorEl.style.height = h;
      // Moved by the compositor alone (a transform on a layer of its own): no layout and no
      // repaint of the picture under it at each position.
      const x = p.left - sr.left + stage.scrollLeft + remote.x * p.w - shape.hx * p.s;
      const y = p.top - sr.top + stage.scrollTop + remote.y * p.h - shape.hy * p.s;
      cursorEl.style.transform = `translate(${x}px, ${y}px)`;
      cursorEl.hidden = false;
    }

    // ---- mouse and pen
    function flushMove() {
      if (pendingMove && !inputBlocked()) { noteSent(pendingMove); send({ t: 'm', x: pendingMove.x, y: pendingMove.y }); }
      pendingMove = null;
    }
    function moveTo(p) {
      pendingMove = null;
      if (!inputBlocked()) noteSent(p);
      send({ t: 'm', x: p.x, y: p.y });
    }
    video.addEventListener('pointerenter', () => { pointerInside = true; paintPointer(); });
    video.addEventListener('pointerleave', () => { pointerInside = false; paintPointer(); });
    video.addEventListener('pointermove', (ev) => {
      if (ev.pointerType === 'touch') { touchMove(ev); return; }
      const p = mapPoint(ev);
      if (!p) return;
      pointerInside = true;
      if (!inputBlocked() && movedThere) { movedThere = false; paintPointer(); }
      if (!pendingMove) requestAnimationFrame(flushMove);
      pendingMove = p;
    });
    video.addEventListener('pointerdown', (ev) => {
      video.focus();
      if (ev.pointerType === 'touch') { touchDown(ev); return; }
      const p = mapPoint(ev);
      if (!p) return;
      moveTo(p);
      send({ t: 'b', b: ev.button, d: true });
      video.setPointerCapture(ev.pointerId);
      ev.preventDefault();
    });
    video.addEventListener('pointerup', (ev) => {
      if (ev.pointerType === 'touch') { touchUp(ev); return; }
      const p = mapPoint(ev);
      if (p) moveTo(p);
      send({ t: 'b', b: ev.button, d: false });
      ev.preventDefault();
    });
    video.addEventListener('pointercancel', (ev) => { if (ev.pointerType === 'touch') touchUp(ev, true); });
    video.addEventListener('contextmenu', (ev) => ev.preventDefault());
    video.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      const unit = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 800 : 1;
      const dx = Math.round(ev.deltaX * unit * 1.2), dy = Math.round(-ev.deltaY * unit * 1.2);
      if (dx || dy) send({ t: 'w', dx, dy });
    }, { passive: false });

    // ---- touch: tap = click, long press = right click, one finger drag = drag, two fingers:
    // drag = scroll, pinch = zoom with pan (here, not on the computer)
    const touches = new Map();
    let gesture = null;
    const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
    const mid = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });
    function touchDown(ev) {
      ev.preventDefault();
      touches.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
      if (touches.size === 1) {
        const start = { x: ev.clientX, y: ev.clientY, p: mapPoint(ev), moved: false, dragging: false };
        start.timer = setTimeout(() => {
          if (!start.moved && start.p && gesture === start) {
            moveTo(start.p);
            send({ t: 'b', b: 2, d: true });
            send({ t: 'b', b: 2, d: false });
            start.done = true;
          }
        }, 600);
        gesture = start;
      } else if (touches.size === 2) {
        if (gesture && gesture.timer) clearTimeout(gesture.timer);
        if (gesture && gesture.dragging) send({ t: 'b', b: 0, d: false });
        const [a, b] = [...touches.values()];
        gesture = { two: true, d0: dist(a, b), m0: mid(a, b), z0: zoom, px0: panX, py0: panY, mode: null, last: mid(a, b) };
      }
    }
    function touchMove(ev) {
      if (!touches.has(ev.pointerId)) return;
      touches.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
      const g = gesture;
      if (!g) return;
      if (!g.two) {
        if (!g.moved && Math.hypot(ev.clientX - g.x, ev.clientY - g.y) > 10) {
          g.moved = true;
          clearTimeout(g.timer);
          if (g.p) { moveTo(g.p); send({ t: 'b', b: 0, d: true }); g.dragging = true; }
        }
        const p = mapPoint(ev);
        if (g.dragging && p) moveTo(p);
        return;
      }
      if (touches.size < 2) return;
      const [a, b] = [...touches.values()];
      const m = mid(a, b), d = dist(a, b);
      if (!g.mode) {
        if (Math.abs(d - g.d0) > g.d0 * 0.12) g.mode = 'pinch';
        else if (dist(m, g.m0) > 12) g.mode = 'scroll';
      }
      if (g.mode === 'pinch') {
        zoom = Math.max(1, Math.min(5, g.z0 * d / g.d0));
        panX = g.px0 + (m.x - g.m0.x);
        panY = g.py0 + (m.y - g.m0.y);
        if (zoom === 1) panX = panY = 0;
        applyScale();
      } else if (g.mode === 'scroll') {
        const dy = Math.round((m.y - g.last.y) * 3), dx = Math.round((g.last.x - m.x) * 3);
        if (dx || dy) send({ t: 'w', dx, dy });
        g.last = m;
      }
    }
    function touchUp(ev, cancelled) {
      touches.delete(ev.pointerId);
      const g = gesture;
      if (!g) return;
      if (!g.two) {
        clearTimeout(g.timer);
        if (g.dragging) { const p = mapPoint(ev); if (p) moveTo(p); send({ t: 'b', b: 0, d: false }); }
        else if (!g.moved && !g.done && !cancelled && g.p) {
          moveTo(g.p);
          send({ t: 'b', b: 0, d: true });
          send({ t: 'b', b: 0, d: false });
        }
        gesture = null;
      } else if (touches.size === 0) {
        gesture = null;
      }
    }

    // ---- keys, sent in order (a paste first sends the local clipboard)
    let keyChain = Promise.resolve();
    function onKey(ev, down) {
      if (document.activeElement !== video) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (!ev.code) return;
      if (down) held.add(ev.code); else held.delete(ev.code);
      const msg = { t: 'k', c: ev.code, d: down };
      if (down && ev.code === 'KeyV' && (ev.ctrlKey || ev.metaKey)) {
        keyChain = keyChain.then(toComputer).then(() => new Promise((r) => setTimeout(r, 60))).then(() => send(msg));
      } else {
        keyChain = keyChain.then(() => send(msg));
      }
    }
    video.addEventListener('keydown', (ev) => onKey(ev, true));
    video.addEventListener('keyup', (ev) => onKey(ev, false));
    function releaseAll(force) {
      held.clear();
      if (force && dc && dc.readyState === 'open') { dc.send(JSON.stringify({ t: 'r' })); return; }
      send({ t: 'r' });
    }
    video.addEventListener('blur', () => releaseAll());
    window.addEventListener('blur', () => releaseAll());
    video.addEventListener('focus', () => toComputer());

    // ---- key combinations
    function combo(keysText) {
      if (keysText === 'cad') { send({ t: 'cad' }); return; }
      const keys = keysText.split('+');
      for (const k of keys) send({ t: 'k', c: k, d: true });
      for (const k of keys.reverse()) send({ t: 'k', c: k, d: false });
    }
    function closeMenus() {
      keysMenu.hidden = true;
      keysBtn.setAttribute('aria-expanded', 'false');
    }
    keysBtn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      keysMenu.hidden = !keysMenu.hidden;
      keysBtn.setAttribute('aria-expanded', String(!keysMenu.hidden));
      if (!keysMenu.hidden) keysMenu.querySelector('button:not([hidden])').focus();
    });
    keysMenu.addEventListener('click', (ev) => {
      const b = ev.target.closest('[data-combo]');
      if (!b) return;
      combo(b.dataset.combo);
      closeMenus();
      video.focus();
    });
    keysMenu.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { closeMenus(); keysBtn.focus(); } });
    document.addEventListener('click', (ev) => {
      if (!keysMenu.hidden && !keysMenu.contains(ev.target)) closeMenus();
      if (root.classList.contains('kv-tools-open') && !tools.contains(ev.target) && ev.target !== moreBtn && !moreBtn.contains(ev.target)) toggleTools(false);
    });

    // ---- the tools behind "More" on narrow screens
    function toggleTools(open) {
      root.classList.toggle('kv-tools-open', open);
      moreBtn.setAttribute('aria-expanded', String(open));
    }
    moreBtn.addEventListener('click', (ev) => { ev.stopPropagation(); toggleTools(!root.classList.contains('kv-tools-open')); });

    // ---- display and quality
    displaySel.addEventListener('change', () => { sendCtl({ t: 'display', name: displaySel.value }); video.focus(); });
    qualitySel.addEventListener('change', () => { sendCtl({ t: 'quality', q: qualitySel.value }); video.focus(); });

    // ---- the on-screen keyboard (touch screens)
    const coarse = window.matchMedia && window.matchMedia('(pointer: coarse)').matches;
    kbdBtn.hidden = !coarse;
    window.addEventListener('touchstart', () => { kbdBtn.hidden = false; }, { once: true, passive: true });
    kbdBtn.addEventListener('click', () => { toggleTools(false); kbdInput.value = ''; kbdInput.focus(); });
    kbdInput.addEventListener('input', (ev) => {
      if (ev.inputType === 'deleteContentBackward') combo('Backspace');
      else if (ev.inputType === 'insertLineBreak') combo('Enter');
      else if (ev.data) send({ t: 'x', s: ev.data });
      kbdInput.value = '';
    });
    kbdInput.addEventListener('keydown', (ev) => {
      const special = { Enter: 'Enter', Backspace: 'Backspace', Tab: 'Tab', Escape: 'Escape', ArrowLeft: 'ArrowLeft',
        ArrowRight: 'ArrowRight', ArrowUp: 'ArrowUp', ArrowDown: 'ArrowDown', Delete: 'Delete' };
      if (Object.prototype.hasOwnProperty.call(special, ev.key) && !kbdInput.value) {
        ev.preventDefault();
        combo(special[ev.key]);
      }
    });

    // ---- full screen: the whole viewer, the keyboard locked where the browser allows it, the
    // toolbar over the picture and out of the way until the pointer comes near the top
    let barTimer = null;
    function showBar() {
      bar.classList.remove('away');
      $('barHandle').hidden = true;
      clearTimeout(barTimer);
      if (document.fullscreenElement) barTimer = setTimeout(hideBar, 2500);
    }
    function hideBar() {
      if (!document.fullscreenElement || bar.matches(':hover') || bar.contains(document.activeElement) && document.activeElement !== connectBtn) return;
      bar.classList.add('away');
      $('barHandle').hidden = false;
    }
    root.addEventListener('pointermove', (ev) => { if (document.fullscreenElement && ev.clientY < 56) showBar(); });
    $('barHandle').addEventListener('click', showBar);
    fullBtn.addEventListener('click', async () => {
      toggleTools(false);
      if (document.fullscreenElement) { await document.exitFullscreen(); return; }
      try {
        await root.requestFullscreen();
        if (navigator.keyboard && navigator.keyboard.lock) {
          await navigator.keyboard.lock();
          notice('Full screen: hold Esc to leave it.', 4000);
        }
      } catch (_) { /* the browser said no */ }
      video.focus();
    });
    document.addEventListener('fullscreenchange', () => {
      const fs = !!document.fullscreenElement;
      setLabel(fullBtn, fs ? 'Exit full screen' : 'Full screen');
      root.classList.toggle('kv-fs', fs);
      if (fs) showBar(); else { bar.classList.remove('away'); $('barHandle').hidden = true; clearTimeout(barTimer); }
      if (!fs && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
      paintPointer();
    });

    // ---- Ctrl+Alt+Del and the clipboard panel, where the agent offers them
    cadBtn.addEventListener('click', () => { send({ t: 'cad' }); video.focus(); });
    clipBtn.addEventListener('click', () => {
      clipPanel.hidden = !clipPanel.hidden;
      // Changes on the computer are sent from now on.
      if (!clipPanel.hidden) { send({ t: 'clipsync', on: true }); clipText.focus(); }
    });
    $('clipClose').addEventListener('click', () => { clipPanel.hidden = true; video.focus(); });
    $('clipSend').addEventListener('click', () => {
      const s = Array.from(clipText.value).slice(0, CLIP_MAX).join('');
      if (s) { lastShared = s; send({ t: 'clip', s }); }
      video.focus();
    });
    clipText.addEventListener('keydown', (ev) => ev.stopPropagation());

    if (opts.autoConnect) connect();
    return { connect, teardown, state };
  }

  window.KestrelvaneViewer = Object.assign(window.KestrelvaneViewer || {}, { mount });
})();
