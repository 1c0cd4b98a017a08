// The viewer's file panel over the data channel "files": browse from the agent's roots, take
// files (streamed to a file the person picks where the browser allows it, otherwise gathered in
// disk-backed blobs), send files by picker or drag and drop, with progress, speed, time left and
// cancel per transfer. Downloads run one at a time (their data carries no request number) and
// uploads one at a time (the agent takes one per channel).
//   KestrelvaneViewer.filePanel({ channel, host, button, perms, notice }) → { close, api }
'use strict';
(() => {
  const LOW = 1 << 20, HIGH = 4 << 20, PIECE = 64 * 1024;
  const GATHER = 64 << 20;  // memory gathered before it is handed to a blob

  // Decimal units: 40 MB is 40,000,000 bytes.
  const fmtSize = (n) => {
    if (n < 1000) return n + ' B';
    const u = ['kB', 'MB', 'GB', 'TB'];
    let i = -1;
    do { n /= 1000; i++; } while (n >= 999.5 && i < u.length - 1);
    return n.toFixed(n < 9.95 ? 1 : 0) + ' ' + u[i];
  };
  const icon = (name) => (window.KestrelvaneViewer.icon ? window.KestrelvaneViewer.icon(name) : document.createTextNode(''));
  const fmtTime = (s) => {
    if (!isFinite(s)) return '';
    s = Math.max(0, Math.round(s));
    return s >= 3600 ? Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min'
      : s >= 60 ? Math.floor(s / 60) + ' min ' + (s % 60) + ' s' : s + ' s';
  };
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  function filePanel(opts) {
    const ch = opts.channel, perms = opts.perms || {};
    ch.binaryType = 'arraybuffer';
    ch.bufferedAmountLowThreshold = LOW;
    let nextId = 1, closed = false, cwd = '';
    const waiting = new Map();  // id → handler of replies
    const downloads = [], uploads = [];
    let getting = null, putting = null;
    const state = { transfers: [], path: null, entries: [], error: '' };

    // ---- the panel
    const panel = el('div', 'kv-files');
    panel.id = 'filesPanel';
    panel.hidden = true;
    const head = el('div', 'row');
    const up = el('button', '', 'Up');
    up.prepend(icon('folderUp'));
    const where = el('span', 'kv-where', 'This computer');
    const sendBtn = el('button', '', 'Send files…');
    sendBtn.prepend(icon('up'));
    sendBtn.id = 'filesSend';
    const picker = el('input');
    picker.type = 'file';
    picker.multiple = true;
    picker.hidden = true;
    picker.id = 'filesPicker';
    const closeBtn = el('button', '', 'Close');
    head.append(up, where, sendBtn, picker, closeBtn);
    const err = el('div', 'kv-files-error');
    err.hidden = true;
    const list = el('div', 'kv-files-list');
    list.setAttribute('role', 'list');
    const drop = el('div', 'kv-files-drop', 'Drop files here to send them to the computer');
    const transfers = el('div', 'kv-files-transfers');
    panel.append(head, err, list, drop, transfers);
    opts.host.appendChild(panel);
    sendBtn.hidden = drop.hidden = !perms.upload;

    opts.button.hidden = false;
    opts.button.addEventListener('click', toggle);
    closeBtn.addEventListener('click', () => { panel.hidden = true; });
    up.addEventListener('click', () => browse(parentOf(cwd)));
    sendBtn.addEventListener('click', () => picker.click());
    picker.addEventListener('change', () => { for (const f of picker.files) sendFile(f); picker.value = ''; });
    panel.addEventListener('keydown', (ev) => ev.stopPropagation());
    // Drag and drop onto the panel or the picture.
    const dropTarget = opts.dropTarget || panel;
    for (const t of new Set([panel, dropTarget])) {
      t.addEventListener('dragover', (ev) => {
        if (!perms.upload || !ev.dataTransfer || !Array.from(ev.dataTransfer.types).includes('Files')) return;
        ev.preventDefault();
        panel.hidden = false;
        drop.classList.add('over');
      });
      t.addEventListener('dragleave', () => drop.classList.remove('over'));
      t.addEventListener('drop', (ev) => {
        if (!perms.upload || !ev.dataTransfer || !ev.dataTransfer.files.length) return;
        ev.preventDefault();
        drop.classList.remove('over');
        for (const f of ev.dataTransfer.files) sendFile(f);
      });
    }

    function toggle() {
      panel.hidden = !panel.hidden;
      if (!panel.hidden && state.path === null) browse('');
    }

    function showError(text) {
      state.error = text;
      err.textContent = text;
      err.hidden = !text;
    }

    // The folder above path in the agent's own notation; '' (the roots) above a root.
    function parentOf(path) {
      if (!path) return '';
      const win = /^[A-Za-z]:[\\/]/.test(path);
      const sep = win ? /[\\/]/ : /\//;
      const parts = path.split(sep).filter(Boolean);
      if (parts.length <= 1) return '';
      const rootEntry = state.roots && state.roots.find((r) => r.path === path);
      if (rootEntry) return '';
      parts.pop();
      return win ? parts[0] + '\\' + parts.slice(1).join('\\') : '/' + parts.join('/');
    }

    // ---- requests
    function request(msg, handler) {
      const id = nextId++;
      waiting.set(id, handler);
      ch.send(JSON.stringify(Object.assign({ id }, msg)));
      return id;
    }

    function browse(path) {
      return new Promise((resolve) => {
        request({ op: 'list', path }, (m) => {
          if (m.op === 'error') { showError(m.error); resolve(null); return true; }
          showError('');
          cwd = path;
          state.path = path;
          state.entries = m.entries || [];
          if (!path) state.roots = state.entries;
          render();
          resolve(state.entries);
          return true;
        });
      });
    }

    function render() {
      where.textContent = cwd || 'This computer';
      where.title = where.textContent;
      up.disabled = !cwd;
      list.replaceChildren();
      const head = el('div', 'kv-files-head');
      head.append(el('span', 'name', 'Name'), el('span', 'when', 'Modified'), el('span', 'size', 'Size'), el('span', '', ''));
      list.append(head);
      for (const e of state.entries) {
        const row = el('div', 'kv-entry' + (e.dir ? ' dir' : ''));
        row.setAttribute('role', 'listitem');
        const name = el('span', 'name');
        name.append(icon(e.dir ? 'files' : 'file'), el('span', '', e.name));
        name.title = e.name;
        if (e.dir) { row.tabIndex = 0; row.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') browse(e.path); }); }
        const size = el('span', 'size', e.dir ? '' : fmtSize(e.size || 0));
        const when = el('span', 'when', e.mtime ? new Date(e.mtime).toLocaleString() : '');
        row.append(name, when, size);
        if (e.dir) {
          row.addEventListener('click', () => browse(e.path));
        } else if (perms.download) {
          const b = el('button', '', 'Download');
          b.prepend(icon('down'));
          b.setAttribute('aria-label', 'Download ' + e.name);
          b.addEventListener('click', () => takeFile(e.path, e.name, e.size || 0));
          row.append(b);
        }
        list.append(row);
      }
      if (!state.entries.length) list.append(el('div', 'kv-empty', 'This folder is empty.'));
    }

    // ---- transfers: one row each
    function transferRow(kind, name, size) {
      const t = { kind, name, size, done: 0, started: 0, state: 'waiting', error: '' };
      const row = el('div', 'kv-transfer');
      const label = el('div', 'label', (kind === 'get' ? '⬇ ' : '⬆ ') + name);
      const bar = el('progress');
      bar.max = size || 1;
      bar.value = 0;
      const info = el('div', 'info', 'Waiting…');
      const cancel = el('button', '', 'Cancel');
      row.append(label, bar, info, cancel);
      transfers.prepend(row);
      state.transfers.push(t);
      t.cancelButton = cancel;
      t.update = () => {
        bar.max = t.size || 1;
        bar.value = t.state === 'done' ? bar.max : t.done;
        if (t.state === 'running') {
          const secs = (performance.now() - t.started) / 1000;
          const speed = secs > 0 ? t.done / secs : 0;
          info.textContent = fmtSize(t.done) + ' of ' + fmtSize(t.size) + ' · ' + fmtSize(speed) + '/s' +
            (speed > 0 ? ' · ' + fmtTime((t.size - t.done) / speed) + ' left' : '');
        } else if (t.state === 'done') {
          info.textContent = 'Done · ' + fmtSize(t.size) + (t.where ? ' · saved as ' + t.where : '');
        } else if (t.state === 'cancelled') {
          info.textContent = 'Cancelled';
        } else if (t.state === 'failed') {
          info.textContent = 'Failed: ' + t.error;
        }
        cancel.hidden = t.state === 'done' || t.state === 'cancelled' || t.state === 'failed';
        row.className = 'kv-transfer ' + t.state;
      };
      let last = 0;
      t.tick = () => { const now = performance.now(); if (now - last > 200) { last = now; t.update(); } };
      t.update();
      return t;
    }
    const finish = (t, st, error) => {
      t.state = st;
      t.error = error || '';
      t.update();
      if (t.resolve) t.resolve(t);
    };

    // Downloads: to a picked file where showSaveFilePicker exists, else to blobs.
    async function takeFile(path, name, size) {
      let writable = null;
      const test = window.kestrelvaneFileTest || {};  // set by the tests: no picker, keep the blob
      if (window.showSaveFilePicker && !test.noPicker) {
        try {
          const h = await window.showSaveFilePicker({ suggestedName: name });
          writable = await h.createWritable();
        } catch (e) {
          if (e && e.name === 'AbortError') return null;  // the person changed their mind
          writable = null;
        }
      }
      const t = transferRow('get', name, size);
      t.path = path;
      t.writable = writable;
      t.promise = new Promise((r) => { t.resolve = r; });
      t.cancelButton.addEventListener('click', () => cancelGet(t));
      downloads.push(t);
      nextGet();
      return t.promise;
    }

    function nextGet() {
      if (getting || closed) return;
      const t = downloads.shift();
      if (!t) return;
      getting = t;
      t.parts = []; t.blobs = []; t.gathered = 0; t.chain = Promise.resolve();
      t.id = request({ op: 'get', path: t.path }, (m) => {
        if (m.op === 'get-start') {
          t.size = m.size; t.name = m.name; t.state = 'running'; t.started = performance.now(); t.update();
          if (m.size === 0) return false;
          return false;
        }
        if (m.op === 'get-end') { endGet(t, true); return true; }
        if (m.op === 'error') { endGet(t, false, m.error); return true; }
        return false;
      });
    }

    function onGetData(buf) {
      const t = getting;
      if (!t || t.state !== 'running') return;
      const bytes = new Uint8Array(buf);
      t.done += bytes.byteLength;
      if (t.writable) {
        t.chain = t.chain.then(() => t.writable.write(bytes));
      } else {
        t.parts.push(bytes);
        t.gathered += bytes.byteLength;
        if (t.gathered >= GATHER) { t.blobs.push(new Blob(t.parts)); t.parts = []; t.gathered = 0; }
      }
      t.tick();
    }

    async function endGet(t, ok, error) {
      waiting.delete(t.id);
      if (getting === t) getting = null;
      if (ok && t.done !== t.size) { ok = false; error = 'the file arrived incomplete'; }
      if (ok) {
        if (t.writable) {
          try { await t.chain; await t.writable.close(); } catch (e) { ok = false; error = String(e && e.message || e); }
        } else {
          t.blobs.push(new Blob(t.parts));
          t.blob = new Blob(t.blobs, { type: 'application/octet-stream' });
          t.parts = t.blobs = [];
          if (!(window.kestrelvaneFileTest || {}).keepBlobs) {
            const a = el('a');
            a.href = URL.createObjectURL(t.blob);
            a.download = t.name;
            document.body.append(a);
            a.click();
            a.remove();
            setTimeout(() => URL.revokeObjectURL(a.href), 60000);
          }
        }
      } else if (t.writable) {
        t.chain.then(() => t.writable.abort()).catch(() => {});
      }
      t.parts = t.blobs = [];
      if (ok) finish(t, 'done'); else finish(t, 'failed', error);
      nextGet();
    }

    function cancelGet(t) {
      const i = downloads.indexOf(t);
      if (i >= 0) { downloads.splice(i, 1); finish(t, 'cancelled'); return; }
      if (getting !== t || t.state === 'cancelled') return;
      ch.send(JSON.stringify({ op: 'cancel', id: t.id }));
      t.state = 'cancelled';
      waiting.delete(t.id);
      if (t.writable) t.chain.then(() => t.writable.abort()).catch(() => {});
      t.parts = t.blobs = [];
      finish(t, 'cancelled');
      // Data of this download may still be on its way, and data carries no request number: the
      // next download starts only after the agent has answered a request sent after the cancel.
      request({ op: 'list', path: '' }, () => {
        if (getting === t) getting = null;
        nextGet();
        return true;
      });
    }

    // Uploads: one at a time, the file read piece by piece with the queue kept below 4 MiB.
    function sendFile(file) {
      const t = transferRow('put', file.name, file.size);
      t.file = file;
      t.promise = new Promise((r) => { t.resolve = r; });
      t.cancelButton.addEventListener('click', () => cancelPut(t));
      uploads.push(t);
      nextPut();
      return t.promise;
    }

    function nextPut() {
      if (putting || closed) return;
      const t = uploads.shift();
      if (!t) return;
      putting = t;
      // Into the open folder (the agent falls back to the Desktop where it may not write there).
      const put = { op: 'put', name: t.file.name, size: t.file.size };
      if (cwd) put.dir = cwd;
      t.id = request(put, (m) => {
        if (m.op === 'put-ready') { t.state = 'running'; t.started = performance.now(); t.update(); pump(t); return false; }
        if (m.op === 'put-done') { t.where = m.path; endPut(t, 'done'); return true; }
        if (m.op === 'error') { endPut(t, 'failed', m.error); return true; }
        return false;
      });
    }

    async function pump(t) {
      let offset = 0;
      while (offset < t.file.size && t.state === 'running' && !closed) {
        if (ch.bufferedAmount > HIGH) {
          await new Promise((r) => {
            const done = () => { ch.removeEventListener('bufferedamountlow', done); clearTimeout(timer); r(); };
            const timer = setTimeout(done, 1000);
            ch.addEventListener('bufferedamountlow', done);
          });
          continue;
        }
        const piece = await t.file.slice(offset, offset + PIECE * 16).arrayBuffer();
        for (let i = 0; i < piece.byteLength && t.state === 'running'; i += PIECE) {
          try { ch.send(piece.slice(i, i + PIECE)); } catch (e) { endPut(t, 'failed', 'the connection closed'); return; }
        }
        offset += piece.byteLength;
        t.done = offset;
        t.tick();
      }
    }

    function endPut(t, st, error) {
      waiting.delete(t.id);
      if (putting === t) putting = null;
      finish(t, st, error);
      nextPut();
    }

    function cancelPut(t) {
      const i = uploads.indexOf(t);
      if (i >= 0) { uploads.splice(i, 1); finish(t, 'cancelled'); return; }
      if (putting !== t) return;
      ch.send(JSON.stringify({ op: 'cancel', id: t.id }));
      endPut(t, 'cancelled');
    }

    // ---- the channel
    ch.addEventListener('message', (ev) => {
      if (typeof ev.data !== 'string') { onGetData(ev.data); return; }
      let m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      const h = waiting.get(m.id);
      if (h && h(m)) waiting.delete(m.id);
    });
    ch.addEventListener('close', close);

    function close() {
      if (closed) return;
      closed = true;
      for (const t of [...downloads, ...uploads]) finish(t, 'failed', 'the connection closed');
      downloads.length = uploads.length = 0;
      if (getting) { const t = getting; getting = null; if (t.writable) t.writable.abort().catch(() => {}); finish(t, 'failed', 'the connection closed'); }
      if (putting) { const t = putting; putting = null; finish(t, 'failed', 'the connection closed'); }
      panel.remove();
      opts.button.hidden = true;
      opts.button.removeEventListener('click', toggle);
    }

    // Used by the tests and the benchmark.
    const api = { browse, takeFile, sendFile, state, cancel: (t) => (t.kind === 'get' ? cancelGet(t) : cancelPut(t)) };
    return { close, api };
  }

  window.KestrelvaneViewer = window.KestrelvaneViewer || {};
  window.KestrelvaneViewer.filePanel = filePanel;
})();
