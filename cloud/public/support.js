'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  window.kv.header();
  $('supportForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const code = $('supportCode').value.replace(/[\s-]+/g, '');
    if (!/^\d{9}$/.test(code)) {
      $('supportMsg').textContent = 'A support code has nine digits.';
      $('supportMsg').hidden = false;
      return;
    }
    const p = [['sControl', 'control'], ['sClipboard', 'clipboard']].filter(([id]) => $(id).checked).map(([, k]) => k);
    location.href = '/viewer?' + new URLSearchParams({ support: code, p: p.join(',') }).toString();
  });
})();
