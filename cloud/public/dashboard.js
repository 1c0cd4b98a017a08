'use strict';
(() => {
  const { api, el, when, button, ask, tagList } = window.kv;
  const $ = (id) => document.getElementById(id);
  let pendingCode = '';
  let me = { can: {} };

  function message(text, kind) {
    const m = $('addMsg');
    m.textContent = text;
    m.className = 'msg ' + (kind || '');
    m.hidden = !text;
  }

  // ---- devices ----
  // Text cut with an ellipsis where there is no room, shown whole on hover.
  const cell = (text, className) => {
    const td = el('td', { className: className || '' });
    td.append(el('span', { className: 'ellipsis', textContent: text, title: text }));
    return td;
  };
  // The system as the agent names it ("Ubuntu 24.04.1 LTS"), or the platform it was built for.
  const system = (d) => d.os || d.platform || '';
  let shown = '';  // the last list drawn, to redraw only on a change
  let all = [];
  // The list as searched and sorted.
  function visible() {
    const words = $('search').value.toLowerCase().split(/\s+/).filter(Boolean);
    const text = (d) => [d.name, d.platform, d.os, d.version, ...d.tags].join(' ').toLowerCase();
    const list = all.filter((d) => words.every((w) => text(d).includes(w)));
    const by = $('sort').value;
    const seen = (d) => (d.online ? Infinity : Date.parse(d.lastSeen || 0) || 0);
    const cmp = {
      name: (a, b) => a.name.localeCompare(b.name),
      online: (a, b) => (b.online - a.online) || a.name.localeCompare(b.name),
      seen: (a, b) => seen(b) - seen(a) || a.name.localeCompare(b.name),
      platform: (a, b) => system(a).localeCompare(system(b)) || a.name.localeCompare(b.name),
      version: (a, b) => b.version.localeCompare(a.version, undefined, { numeric: true }) || a.name.localeCompare(b.name),
    }[by];
    return list.sort(cmp);
  }
  async function loadDevices(force) {
    const { devices } = await api('/api/account/devices');
    all = devices;
    const shownList = visible();
    const key = JSON.stringify([$('search').value, $('sort').value, shownList.map((d) => [d.id, d.name, d.platform, d.os, d.version, d.tags, d.online, d.online ? '' : when(d.lastSeen)])]);
    if (key === shown && !force) return devices;
    shown = key;
    const body = $('devices').querySelector('tbody');
    body.replaceChildren();
    $('noDevices').hidden = devices.length > 0;
    $('noMatch').hidden = !devices.length || shownList.length > 0;
    for (const d of shownList) {
      const status = el('span', { className: 'pill' + (d.online ? ' ok' : ''), textContent: d.online ? 'Online' : 'Offline' });
      const connect = button('Connect', 'connect', 'primary');
      connect.disabled = !d.online;
      connect.setAttribute('aria-label', 'Connect to ' + d.name);
      connect.addEventListener('click', () => openConnect(d));
      const rename = button('Rename', 'edit');
      rename.setAttribute('aria-label', 'Rename ' + d.name);
      rename.addEventListener('click', async () => {
        const name = await ask({ title: 'Rename ' + d.name, value: d.name, label: 'New name', ok: 'Rename' });
        if (name) { await api('/api/account/devices/rename', { id: d.id, name }); loadDevices(); }
      });
      const remove = button('Remove', 'trash', 'danger');
      remove.setAttribute('aria-label', 'Remove ' + d.name);
      remove.addEventListener('click', async () => {
        const yes = await ask({ title: 'Remove ' + d.name + '?', text: 'It will have to be added again with a new code.', ok: 'Remove', danger: true });
        if (!yes) return;
        await api('/api/account/devices/remove', { id: d.id });
        loadDevices();
      });
      const tags = button('Tags', 'edit');
      tags.setAttribute('aria-label', 'Tags of ' + d.name);
      tags.addEventListener('click', async () => {
        const text = await ask({ title: 'Tags of ' + d.name, value: d.tags.join(', '), label: 'Tags, separated by commas', ok: 'Save', empty: true, max: 800 });
        if (text === null) return;
        try { await api('/api/account/devices/tags', { id: d.id, tags: tagList(text) }); } catch (e) { message(e.message, 'bad'); }
        loadDevices();
      });
      const actions = el('td', { className: 'actions' }, connect);
      if (me.can['devices.tags']) actions.append(tags);
      if (me.can['devices.rename']) actions.append(rename);
      if (me.can['devices.remove']) actions.append(remove);
      const history = button('History', 'file');
      history.setAttribute('aria-label', 'History of ' + d.name);
      history.addEventListener('click', () => openHistory(d));
      actions.append(history);
      const name = cell(d.name, 'name');
      if (d.tags.length) name.append(el('span', { className: 'tags' }, ...d.tags.map((t) => el('span', { className: 'tag', textContent: t }))));
      const sys = cell(system(d), 'platform');
      sys.title = d.platform || '';
      const row = el('tr', {}, name, sys,
        el('td', { className: 'version', textContent: d.version || '' }), el('td', { className: 'status' }, status),
        el('td', { className: 'seen', textContent: d.online ? 'now' : when(d.lastSeen) }), actions);
      row.dataset.id = d.id;
      body.append(row);
    }
    // The connect dialog follows its computer going off line.
    if (target && dialog.open) {
      const now = devices.find((x) => x.id === target.id);
      $('connectOpen').disabled = !now || !now.online;
    }
    return devices;
  }

  // The service pushes "devices" and "sessions" when something changes; besides, the list is
  // asked for every few seconds while the page is seen (every second for a while after a
  // device was added) and at once when the page comes back into view.
  let fastUntil = 0, pollTimer = null;
  function poll() {
    clearTimeout(pollTimer);
    if (document.visibilityState === 'hidden') return;
    const next = Date.now() < fastUntil ? 1000 : 5000;
    pollTimer = setTimeout(() => { Promise.all([loadDevices(), loadLive()]).catch(() => {}).finally(poll); }, next);
  }
  $('search').addEventListener('input', () => loadDevices());
  $('sort').addEventListener('change', () => loadDevices());

  // ---- a device's recent sessions ----
  const historyDialog = $('historyDialog');
  const ANSWERS = { accepted: 'accepted at the computer', declined: 'declined at the computer', 'no answer': 'no answer at the computer', 'not asked': 'not asked' };
  const BY = { viewer: 'the viewer', computer: 'the computer', service: 'the service' };
  const rightsText = (list) => (list || []).filter((r) => !r.startsWith('apps:')).map((r) => RIGHTS[r] || r).join(', ') || 'view only';
  const duration = (s) => (s < 60 ? s + ' s' : s < 3600 ? Math.floor(s / 60) + ' min ' + (s % 60) + ' s' : Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min');
  function sessionItem(who, where, lines) {
    const head = el('div', { className: 'who' }, el('strong', { textContent: who }));
    if (where) head.append(el('span', { className: 'muted', textContent: ' from ' + where }));
    return el('li', {}, head, ...lines.map((l) => el('div', { className: 'muted', textContent: l })));
  }
  async function openHistory(d) {
    $('historyName').textContent = d.name;
    $('historyMsg').hidden = true;
    $('historyList').replaceChildren();
    $('historyAll').hidden = !me.can['audit.read'];
    $('historyAll').href = '/activity?device=' + encodeURIComponent(d.id);
    $('historyNote').textContent = me.can['sessions.end'] ? 'Everybody\'s sessions, newest first.' : 'Your sessions, newest first.';
    if (!historyDialog.open) historyDialog.showModal();
    try {
      const h = await api('/api/account/devices/sessions?id=' + encodeURIComponent(d.id));
      const items = [
        ...h.live.map((s) => sessionItem(s.email, '', [`Connected now, since ${new Date(s.since).toLocaleString()}`, `${rightsText(s.rights)} · ${ANSWERS[s.answer] || s.answer}`])),
        ...h.sessions.map((s) => sessionItem(s.email, s.address, [
          `${new Date(s.start).toLocaleString()} · ${duration(s.seconds)}`,
          `${rightsText(s.granted)} · ${ANSWERS[s.answer] || s.answer} · ended by ${BY[s.endedBy] || s.endedBy}` + (s.reason && s.reason !== 'left' && s.reason !== 'ended' ? ` (${s.reason})` : ''),
        ])),
      ];
      $('historyList').replaceChildren(...items);
      $('historyEmpty').hidden = items.length > 0;
    } catch (e) {
      window.kv.message($('historyMsg'), e.message, 'bad');
    }
  }
  $('historyClose').addEventListener('click', () => historyDialog.close());

  // ---- who is connected now ----
  const RIGHTS = { control: 'control', clipboard: 'clipboard', upload: 'upload', download: 'download', system: 'secure desktops', audio: 'sound', approval: 'asked first' };
  let liveShown = '';
  async function loadLive() {
    const { sessions } = await api('/api/account/sessions');
    const key = JSON.stringify(sessions);
    if (key === liveShown) return;
    liveShown = key;
    const body = $('live').querySelector('tbody');
    body.replaceChildren();
    $('noLive').hidden = sessions.length > 0;
    $('live').hidden = !sessions.length;
    for (const s of sessions) {
      const actions = el('td', { className: 'actions' });
      if (me.can['sessions.end']) {
        const end = button('End', 'close', 'danger');
        end.setAttribute('aria-label', `End ${s.email}'s session on ${s.deviceName}`);
        end.addEventListener('click', async () => {
          if (!(await ask({ title: `End ${s.email}'s session?`, text: `The session on ${s.deviceName} ends at once.`, ok: 'End', danger: true }))) return;
          await api('/api/account/sessions/end', { sid: s.sid }).catch(() => {});
          loadLive();
        });
        actions.append(end);
      }
      const row = el('tr', {}, cell(s.deviceName, 'name'), cell(s.email, 'who'), el('td', { className: 'since', textContent: new Date(s.since).toLocaleTimeString() }),
        el('td', { className: 'rights', textContent: s.rights.filter((r) => !r.startsWith('apps:')).map((r) => RIGHTS[r] || r).join(', ') || 'view only' }), actions);
      row.dataset.sid = s.sid;
      body.append(row);
    }
  }
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') loadDevices().catch(() => {}).finally(poll); });

  // ---- adding by code ----
  $('addForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    message('');
    $('addConfirm').hidden = true;
    try {
      const c = await api('/api/account/link/check', { code: $('addCode').value });
      pendingCode = $('addCode').value;
      $('addWhat').textContent = `Add “${c.name}”${c.os || c.platform ? ' (' + (c.os || c.platform) + ')' : ''} to your account?`;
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
      fastUntil = Date.now() + 30000;
      loadDevices().catch(() => {}).finally(poll);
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
      const revoke = button('Revoke', 'trash', 'danger');
      revoke.setAttribute('aria-label', 'Revoke ' + k.name);
      revoke.addEventListener('click', async () => {
        const yes = await ask({ title: 'Revoke the key ' + k.name + '?', text: 'Computers installed with it stay linked.', ok: 'Revoke', danger: true });
        if (!yes) return;
        await api('/api/account/teamkeys/revoke', { id: k.id });
        loadKeys();
      });
      body.append(el('tr', {}, cell(k.name, 'name'), el('td', { textContent: new Date(k.created).toLocaleString() }),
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
    $('connectMsg').hidden = true;
    $('connectOpen').disabled = false;
    $('appsText').placeholder = /linux/i.test(d.platform || '') ? 'firefox, gedit' : 'notepad.exe, excel.exe';
    // What the person's role never gets is shown off (the service cuts it anyway).
    const denied = { member: ['pSystem'], viewer: ['pControl', 'pClipboard', 'pUpload', 'pDownload', 'pSystem'] }[me.role] || [];
    for (const id of ['pControl', 'pClipboard', 'pUpload', 'pDownload', 'pSystem']) {
      const off = denied.includes(id);
      if (off) $(id).checked = false;
      $(id).disabled = off;
    }
    dialog.showModal();
  }
  $('pApps').addEventListener('change', () => { $('appsBox').hidden = !$('pApps').checked; $('connectMsg').hidden = true; });
  $('appsText').addEventListener('input', () => { $('connectMsg').hidden = true; });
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
          $('connectMsg').hidden = true;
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
      ['pAudio', 'audio'], ['pSystem', 'system'], ['pApproval', 'approval']].filter(([id]) => $(id).checked).map(([, k]) => k);
    const q = new URLSearchParams({ device: target.id, p: flags.join(',') });
    if ($('pApps').checked) q.set('apps', appNames().join(','));
    return '/viewer?' + q.toString();
  }
  $('connectOpen').addEventListener('click', () => {
    // A limit to applications that names none would be no limit at all: refused, never
    // widened to the whole desktop.
    if ($('pApps').checked && !appNames().length) {
      $('connectMsg').textContent = 'Choose at least one application, or untick “Limit to applications”.';
      $('connectMsg').hidden = false;
      $('appsText').focus();
      return;
    }
    window.open(viewerURL(), '_blank');
    dialog.close();
  });

  // ---- start ----
  const add = new URLSearchParams(location.search).get('add');
  if (add) { $('addCode').value = add; $('addCode').focus(); }
  window.kv.header().then((account) => {
    me = account;
    $('addCard').hidden = !account.can['devices.link'];
    $('keysCard').hidden = !account.can['teamkeys.manage'];
    loadDevices(true).catch(() => {}).finally(poll);
    loadLive().catch(() => {});
    if (account.can['teamkeys.manage']) loadKeys();
    const events = new EventSource('/api/account/events');
    events.addEventListener('devices', () => loadDevices().catch(() => {}));
    events.addEventListener('sessions', () => loadLive().catch(() => {}));
  });
})();
