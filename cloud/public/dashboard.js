'use strict';
(() => {
  const { api, el, when } = window.kv;
  const $ = (id) => document.getElementById(id);
  let pendingCode = '';

  function message(text, kind) {
    const m = $('addMsg');
    m.textContent = text;
    m.className = 'msg ' + (kind || '');
    m.hidden = !text;
  }

  // ---- devices ----
  async function loadDevices() {
    const { devices } = await api('/api/account/devices');
    const body = $('devices').querySelector('tbody');
    body.replaceChildren();
    $('noDevices').hidden = devices.length > 0;
    for (const d of devices) {
      const status = el('span', { className: 'pill' + (d.online ? ' ok' : ''), textContent: d.online ? 'Online' : 'Offline' });
      const connect = el('button', { className: 'primary', textContent: 'Connect', disabled: !d.online });
      connect.addEventListener('click', () => openConnect(d));
      const rename = el('button', { textContent: 'Rename' });
      rename.addEventListener('click', async () => {
        const name = prompt('New name for ' + d.name, d.name);
        if (name && name.trim()) { await api('/api/account/devices/rename', { id: d.id, name: name.trim() }); loadDevices(); }
      });
      const remove = el('button', { className: 'danger', textContent: 'Remove' });
      remove.addEventListener('click', async () => {
        if (!confirm('Remove ' + d.name + '? It will have to be added again with a new code.')) return;
        await api('/api/account/devices/remove', { id: d.id });
        loadDevices();
      });
      const row = el('tr', {}, el('td', { textContent: d.name }), el('td', { textContent: d.platform || '' }),
        el('td', { textContent: d.version || '' }), el('td', {}, status),
        el('td', { textContent: d.online ? 'now' : when(d.lastSeen) }), el('td', { className: 'actions' }, connect, rename, remove));
      row.dataset.id = d.id;
      body.append(row);
    }
  }

  // ---- adding by code ----
  $('addForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    message('');
    $('addConfirm').hidden = true;
    try {
      const c = await api('/api/account/link/check', { code: $('addCode').value });
      pendingCode = $('addCode').value;
      $('addWhat').textContent = `Add “${c.name}”${c.platform ? ' (' + c.platform + ')' : ''} to your account?`;
      $('addConfirm').hidden = false;
    } catch (e) {
      message(e.message, 'bad');
    }
  });
  $('addYes').addEventListener('click', async () => {
    $('addConfirm').hidden = true;
    try {
      const d = await api('/api/account/link', { code: pendingCode, accept: true });
      message(`“${d.name}” was added. It comes online in a few seconds.`, 'ok');
      $('addCode').value = '';
      history.replaceState(null, '', '/dashboard');
      loadDevices();
    } catch (e) {
      message(e.message, 'bad');
    }
  });
  $('addNo').addEventListener('click', async () => {
    $('addConfirm').hidden = true;
    try {
      await api('/api/account/link', { code: pendingCode, accept: false });
      message('The computer was told that you declined.', '');
      $('addCode').value = '';
      history.replaceState(null, '', '/dashboard');
    } catch (e) {
      message(e.message, 'bad');
    }
  });

  // ---- team keys ----
  async function loadKeys() {
    const { keys } = await api('/api/account/teamkeys');
    const body = $('keys').querySelector('tbody');
    body.replaceChildren();
    for (const k of keys) {
      const revoke = el('button', { className: 'danger', textContent: 'Revoke' });
      revoke.addEventListener('click', async () => {
        if (!confirm('Revoke the key ' + k.name + '? Computers installed with it stay linked.')) return;
        await api('/api/account/teamkeys/revoke', { id: k.id });
        loadKeys();
      });
      body.append(el('tr', {}, el('td', { textContent: k.name }), el('td', { textContent: new Date(k.created).toLocaleString() }),
        el('td', { className: 'actions' }, revoke)));
    }
  }
  $('keyForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const name = $('keyName').value.trim();
    if (!name) return;
    const k = await api('/api/account/teamkeys/create', { name });
    $('newKeyText').textContent = k.key;
    $('newKey').hidden = false;
    $('keyName').value = '';
    loadKeys();
  });

  // ---- connect dialog ----
  let target = null;
  const dialog = $('connectDialog');
  function openConnect(d) {
    target = d;
    $('connectName').textContent = d.name;
    $('appsMsg').textContent = '';
    $('appsList').replaceChildren();
    dialog.showModal();
  }
  $('pApps').addEventListener('change', () => { $('appsBox').hidden = !$('pApps').checked; });
  $('connectCancel').addEventListener('click', () => dialog.close());
  $('appsLoad').addEventListener('click', async () => {
    $('appsMsg').textContent = 'Asking the computer…';
    try {
      const { apps } = await api('/api/account/devices/apps', { id: target.id });
      $('appsMsg').textContent = apps.length ? '' : 'No applications are open.';
      const list = $('appsList');
      list.replaceChildren();
      const seen = new Set();
      for (const a of apps) {
        if (seen.has(a.exe.toLowerCase())) continue;
        seen.add(a.exe.toLowerCase());
        const box = el('input', { type: 'checkbox', value: a.exe });
        box.addEventListener('change', () => {
          const names = new Set(appNames());
          if (box.checked) names.add(a.exe); else names.delete(a.exe);
          $('appsText').value = [...names].join(', ');
        });
        list.append(el('label', {}, box, el('span', { textContent: a.exe + (a.title ? ' — ' + a.title : '') })));
      }
    } catch (e) {
      $('appsMsg').textContent = e.message;
    }
  });
  const appNames = () => $('appsText').value.split(',').map((s) => s.trim()).filter(Boolean);

  // The viewer's address for the chosen permissions.
  function viewerURL() {
    const flags = [['pControl', 'control'], ['pClipboard', 'clipboard'], ['pUpload', 'upload'], ['pDownload', 'download'],
      ['pSystem', 'system'], ['pApproval', 'approval']].filter(([id]) => $(id).checked).map(([, k]) => k);
    const q = new URLSearchParams({ device: target.id, p: flags.join(',') });
    if ($('pApps').checked && appNames().length) q.set('apps', appNames().join(','));
    return '/viewer?' + q.toString();
  }
  $('connectOpen').addEventListener('click', () => {
    window.open(viewerURL(), '_blank');
    dialog.close();
  });

  // ---- start ----
  const add = new URLSearchParams(location.search).get('add');
  if (add) { $('addCode').value = add; $('addCode').focus(); }
  window.kv.header();
  loadDevices();
  loadKeys();
  setInterval(loadDevices, 10000);
})();
