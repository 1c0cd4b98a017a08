// The viewer's sound: the computer's audio track played through an <audio> element, a mute
// button and a volume control in the toolbar, and a note when the computer has no sound for
// this viewer. Muting and the volume are this page's own: they change nothing at the computer.
// The Connect click starts playback (browsers play sound only after a gesture on the page).
// onListen(on) is told whenever the page starts or stops playing the sound audibly, so that the
// computer lets pictures wait for their sound only while someone hears it.
//   KestrelvaneViewer.sound({ tools, before, onListen }) → { unlock, track, info, reset, listening, element }
'use strict';
(() => {
  const KEY = 'kestrelvane.sound';
  const load = () => {
    try { return JSON.parse(localStorage.getItem(KEY)) || {}; } catch (_) { return {}; }
  };
  const save = (v) => { try { localStorage.setItem(KEY, JSON.stringify(v)); } catch (_) { /* private mode */ } };

  function sound(opts) {
    const kv = window.KestrelvaneViewer;
    const saved = load();
    let muted = saved.muted === true;
    let volume = typeof saved.volume === 'number' && saved.volume >= 0 && saved.volume <= 1 ? saved.volume : 1;

    const audio = document.createElement('audio');
    audio.id = 'sound';
    audio.autoplay = true;
    audio.hidden = true;
    document.body.append(audio);

    const wrap = document.createElement('span');
    wrap.className = 'kv-sound';
    wrap.hidden = true;
    const muteBtn = document.createElement('button');
    muteBtn.id = 'mute';
    const lbl = document.createElement('span');
    lbl.className = 'lbl';
    muteBtn.append(lbl);
    const vol = document.createElement('input');
    vol.type = 'range';
    vol.id = 'volume';
    vol.min = '0'; vol.max = '100'; vol.step = '5';
    vol.setAttribute('aria-label', 'Volume');
    wrap.append(muteBtn, vol);

    const none = document.createElement('span');
    none.id = 'noSound';
    none.className = 'pill wait';
    none.setAttribute('role', 'note');
    none.hidden = true;
    const noneLbl = document.createElement('span');
    noneLbl.className = 'lbl';
    noneLbl.textContent = 'No sound';
    if (kv.icon) none.append(kv.icon('muted'));
    none.append(noneLbl);

    opts.tools.insertBefore(wrap, opts.before || null);
    opts.tools.insertBefore(none, wrap);

    // Heard: a track playing, not muted, volume above zero.
    let heard = false;
    const listening = () => !!audio.srcObject && !audio.paused && !muted && volume > 0;
    function tell() {
      const now = listening();
      if (now === heard) return;
      heard = now;
      if (opts.onListen) opts.onListen(now);
    }
    audio.addEventListener('playing', tell);
    audio.addEventListener('pause', tell);
    audio.addEventListener('emptied', tell);

    function render() {
      audio.muted = muted;
      audio.volume = volume;
      vol.value = String(Math.round(volume * 100));
      vol.disabled = muted;
      const text = muted ? 'Unmute the computer\'s sound' : 'Mute the computer\'s sound';
      muteBtn.title = text;
      lbl.textContent = muted ? 'Unmute' : 'Mute';
      muteBtn.setAttribute('aria-pressed', String(muted));
      muteBtn.setAttribute('aria-label', text);
      const old = muteBtn.querySelector('svg');
      if (old) old.remove();
      if (kv.icon) muteBtn.prepend(kv.icon(muted ? 'muted' : 'sound'));
      tell();
    }
    const play = () => { const p = audio.play(); if (p && p.catch) p.catch(() => { /* waits for a gesture */ }); };

    muteBtn.addEventListener('click', () => {
      muted = !muted;
      save({ muted, volume });
      render();
      if (!muted) play();
    });
    vol.addEventListener('input', () => {
      volume = Math.max(0, Math.min(1, Number(vol.value) / 100));
      save({ muted, volume });
      render();
    });
    render();
    // A page opened without a click on it (the dashboard's Connect opens a new one) may not
    // play yet: the first click or key on it starts the sound.
    const retry = () => { if (audio.srcObject && audio.paused) play(); };
    document.addEventListener('pointerdown', retry, true);
    document.addEventListener('keydown', retry, true);

    return {
      element: audio,
      listening,
      // In the Connect click: the gesture that lets the page play sound.
      unlock() { play(); },
      // The computer's audio track arrived.
      track(ev) {
        audio.srcObject = new MediaStream([ev.track]);
        wrap.hidden = false;
        none.hidden = true;
        render();
        play();
      },
      // The "audio" member of "info": {on, state, why}.
      info(a) {
        if (!a || typeof a !== 'object') { none.hidden = true; return; }
        const on = a.on === true;
        wrap.hidden = !on;
        none.hidden = on || a.state === 'unrequested';
        const why = typeof a.why === 'string' && a.why ? a.why : 'The computer has no sound for this session.';
        none.title = why;
        none.setAttribute('aria-label', 'No sound: ' + why);
        noneLbl.textContent = a.state === 'unavailable' ? 'No sound on the computer' : 'No sound';
      },
      reset() {
        audio.srcObject = null;
        wrap.hidden = true;
        none.hidden = true;
        tell();
      },
    };
  }

  window.KestrelvaneViewer = Object.assign(window.KestrelvaneViewer || {}, { sound });
})();
