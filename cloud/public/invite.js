'use strict';
(() => {
  if (window.KestrelvaneViewer) window.KestrelvaneViewer.decorate(document);
  const $ = (id) => document.getElementById(id);
  const token = location.hash.slice(1);
  const ROLES = { owner: 'an owner', admin: 'an admin', member: 'a member', viewer: 'a viewer' };
  async function post(body) {
    const res = await fetch('/api/invite', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token, ...body }) });
    const out = await res.json().catch(() => ({}));
    if (!res.ok) { $('msg').textContent = out.error || 'That didn\'t work.'; $('msg').hidden = false; return null; }
    $('msg').hidden = true;
    return out;
  }
  (async () => {
    const i = token && await post({ password: '' });
    if (!i) { if (!token) { $('msg').textContent = 'This link has no invitation in it.'; $('msg').hidden = false; } return; }
    $('org').textContent = i.org;
    $('what').textContent = `You're invited as ${ROLES[i.role] || i.role}.`;
    $('email').value = i.email;
    $('accept').hidden = false;
    $('password').focus();
  })();
  $('accept').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = await post({ password: $('password').value });
    if (out) location.href = out.stage === 'second' ? '/signin' : out.stage === 'setup' ? '/account' : '/dashboard';
  });
})();
