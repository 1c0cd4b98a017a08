'use strict';
(() => {
  const { api, el, header } = window.kv;
  const $ = (id) => document.getElementById(id);
  const KINDS = {
    'session.start': 'Session started', 'session.end': 'Session ended', 'signin.ok': 'Signed in', 'signin.fail': 'Wrong password',
    'signin.second': 'Second factor', 'signin.second-fail': 'Wrong second factor', 'signin.recovery': 'Recovery code used',
    'signout.all': 'Signed out everywhere', 'password.change': 'Password changed', '2fa.on': 'Second factor on', '2fa.off': 'Second factor off',
    'device.link': 'Device added', 'device.rename': 'Device renamed', 'device.remove': 'Device removed', 'device.tags': 'Tags changed',
    'teamkey.create': 'Team key made', 'teamkey.revoke': 'Team key revoked', 'member.invite': 'Invited', 'member.join': 'Joined',
    'member.change': 'Member changed', 'member.remove': 'Member removed', 'invite.revoke': 'Invitation revoked', 'org.settings': 'Settings changed',
  };
  const RIGHTS = { control: 'control', clipboard: 'clipboard', upload: 'upload', download: 'download', system: 'secure desktops', audio: 'sound', approval: 'ask first' };
  const rights = (list) => (list || []).map((r) => (r.startsWith('apps:') ? 'only ' + r.slice(5).split('|').join(', ') : RIGHTS[r] || r)).join(', ') || 'none';
  function details(r) {
    const d = r.detail || {};
    if (r.kind === 'session.end') {
      const m = Math.floor(d.seconds / 60), s = d.seconds % 60;
      return `${m} min ${s} s · answer: ${d.answer} · granted: ${rights(d.granted)} · ended by ${d.endedBy}` + (d.reason && d.reason !== 'left' ? ` (${d.reason})` : '');
    }
    if (r.kind === 'session.start') return `asked: ${rights(d.asked)} · granted: ${rights(d.granted)}`;
    const parts = [];
    if (d.email) parts.push(d.email);
    if (d.to?.role) parts.push('role ' + d.to.role);
    if (d.role && !d.to) parts.push('role ' + d.role);
    if (d.from && typeof d.from === 'string') parts.push('was ' + d.from);
    if (d.to && Array.isArray(d.to)) parts.push('tags ' + (d.to.join(', ') || 'none'));
    if (d.name) parts.push(d.name);
    if (r.kind === 'device.link' && d.os) parts.push(d.os);
    if (d.replaced) parts.push('a new authenticator app');
    return parts.join(' · ');
  }
  function query() {
    const q = new URLSearchParams();
    if ($('fDevice').value) q.set('device', $('fDevice').value);
    if ($('fPerson').value.trim()) q.set('person', $('fPerson').value.trim());
    if ($('fKind').value) q.set('kind', $('fKind').value);
    if ($('fSince').value) q.set('since', new Date($('fSince').value + 'T00:00:00').toISOString());
    if ($('fUntil').value) q.set('until', new Date(new Date($('fUntil').value + 'T00:00:00').getTime() + 864e5).toISOString());
    return q;
  }
  let cursor = null;
  async function load(more) {
    const q = query();
    $('csv').href = '/api/account/audit?' + new URLSearchParams([...q, ['format', 'csv']]).toString();
    q.set('order', 'newest');
    q.set('limit', '50');
    if (more && cursor) { q.delete('order'); q.set('before', cursor); }
    const { records, next } = await api('/api/account/audit?' + q.toString());
    const body = $('records').querySelector('tbody');
    if (!more) body.replaceChildren();
    for (const r of records) {
      const row = el('tr', {}, el('td', { className: 'time', textContent: new Date(r.at).toLocaleString() }),
        el('td', { className: 'kind', textContent: KINDS[r.kind] || r.kind }),
        el('td', { className: 'who' }, el('span', { className: 'ellipsis', textContent: r.actor, title: r.actor })),
        el('td', { className: 'address' }, el('span', { className: 'ellipsis', textContent: r.address, title: r.address })),
        el('td', { className: 'device' }, el('span', { className: 'ellipsis', textContent: r.deviceName, title: r.deviceName })),
        el('td', { className: 'detail', textContent: details(r) }));
      row.dataset.kind = r.kind;
      body.append(row);
    }
    $('noRecords').hidden = body.children.length > 0;
    cursor = next;
    $('more').hidden = !next;
  }
  $('filters').addEventListener('submit', (ev) => { ev.preventDefault(); load(false); });
  $('more').addEventListener('click', () => load(true));
  header().then(async () => {
    const p = new URLSearchParams(location.search);
    const { devices } = await api('/api/account/devices');
    for (const d of devices) $('fDevice').append(el('option', { value: d.id, textContent: d.name }));
    if (p.get('device')) $('fDevice').value = p.get('device');
    if (p.get('kind')) $('fKind').value = p.get('kind');
    load(false);
  });
})();
