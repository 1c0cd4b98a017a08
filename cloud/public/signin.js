'use strict';
if (window.KestrelvaneViewer) window.KestrelvaneViewer.decorate(document);
const $ = (id) => document.getElementById(id);
// Back to where the visitor was going, on this site only.
function onward(stage) {
  if (stage === 'setup') { location.href = '/account'; return; }
  const next = new URLSearchParams(location.search).get('next') || '';
  location.href = next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/\\') ? next : '/dashboard';
}
async function post(path, body, msg) {
  msg.hidden = true;
  const res = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const out = await res.json().catch(() => ({}));
  if (!res.ok) {
    msg.textContent = out.error || 'Sign-in failed.';
    msg.hidden = false;
    return null;
  }
  return out;
}
$('signin').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const out = await post('/api/signin', { email: $('email').value, password: $('password').value }, $('msg'));
  if (!out) return;
  if (out.stage !== 'second') return onward(out.stage);
  // The password was right; now the second factor.
  $('signin').hidden = true;
  $('second').hidden = false;
  $('code').focus();
});
let recovery = false;
$('useRecovery').addEventListener('click', () => {
  recovery = !recovery;
  $('codeLabel').textContent = recovery ? 'Recovery code' : 'Code';
  $('code').inputMode = recovery ? 'text' : 'numeric';
  $('code').value = '';
  $('useRecovery').textContent = recovery ? 'Use a code from the app instead' : 'Use a recovery code instead';
  $('code').focus();
});
$('second').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const v = $('code').value.trim();
  const out = await post('/api/signin/second', recovery ? { recovery: v } : { code: v }, $('msg2'));
  if (out) onward(out.stage);
});
