'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  window.kv.header();
  const msg = (text) => { $('supportMsg').textContent = text; $('supportMsg').hidden = !text; };
  // Back from the viewer with a code that did not work.
  const q = new URLSearchParams(location.search);
  const ERRORS = new Map([
    ['not-found', 'That code wasn\'t found or has expired. Check the nine digits with the person and try again.'],
    ['too-many-attempts', 'Too many wrong codes. Try again in a few minutes.'],
  ]);
  if (ERRORS.has(q.get('error'))) {
    msg(ERRORS.get(q.get('error')));
    const code = (q.get('code') || '').replace(/\D/g, '').slice(0, 9);
    $('supportCode').value = code.replace(/^(\d{3})(\d{3})(\d{3})$/, '$1 $2 $3');
    $('supportCode').setAttribute('aria-invalid', 'true');
    $('supportCode').focus();
    history.replaceState(null, '', '/support');
  }
  $('supportForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const code = $('supportCode').value.replace(/[\s-]+/g, '');
    if (!/^\d{9}$/.test(code)) {
      msg('A support code has nine digits.');
      $('supportCode').setAttribute('aria-invalid', 'true');
      return;
    }
    const p = [['sControl', 'control'], ['sClipboard', 'clipboard']].filter(([id]) => $(id).checked).map(([, k]) => k);
    location.href = '/viewer?' + new URLSearchParams({ support: code, p: p.join(',') }).toString();
  });
})();
