'use strict';
if (window.KestrelvaneViewer) window.KestrelvaneViewer.decorate(document);
document.getElementById('signin').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const msg = document.getElementById('msg');
  msg.hidden = true;
  const res = await fetch('/api/signin', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: document.getElementById('email').value, password: document.getElementById('password').value }),
  });
  if (!res.ok) {
    msg.textContent = (await res.json().catch(() => ({}))).error || 'Sign-in failed.';
    msg.hidden = false;
    return;
  }
  // Back to where the visitor was going, on this site only.
  const next = new URLSearchParams(location.search).get('next') || '';
  location.href = next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/\\') ? next : '/dashboard';
});
