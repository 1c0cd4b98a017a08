// What every signed-in page of the service shares: requests, the header, icons and the page's
// own dialogs (instead of the browser's prompt and confirm).
'use strict';
window.kv = (() => {
  async function api(path, body) {
    const res = await fetch(path, body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if (res.status === 401) { location.href = '/signin?next=' + encodeURIComponent(location.pathname + location.search); throw new Error('signed out'); }
    const out = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(out.error || res.statusText);
    return out;
  }
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  }
  // A button with an icon before its text.
  function button(text, icon, className) {
    const b = el('button', { type: 'button', className: className || '' });
    if (icon && window.KestrelvaneViewer) b.append(window.KestrelvaneViewer.icon(icon));
    b.append(text);
    return b;
  }
  function when(iso) {
    if (!iso) return 'never';
    const s = (Date.now() - Date.parse(iso)) / 1000;
    if (s < 90) return 'just now';
    if (s < 5400) return Math.round(s / 60) + ' min ago';
    if (s < 129600) return Math.round(s / 3600) + ' h ago';
    return new Date(iso).toLocaleDateString();
  }

  // A modal question in the page's style. With value (a string) it asks for a text.
  //   ask({ title, text, ok, danger, value, label }) → true / the text, or null when cancelled
  function ask(o) {
    return new Promise((resolve) => {
      const d = el('dialog', { id: 'kvDialog', className: 'kv-dialog' });
      d.setAttribute('aria-labelledby', 'dlgTitle');
      const form = el('form', { method: 'dialog' });
      form.append(el('h3', { id: 'dlgTitle', textContent: o.title }));
      if (o.text) form.append(el('p', { className: 'muted', textContent: o.text }));
      let input = null;
      if (typeof o.value === 'string') {
        input = el('input', { type: 'text', id: 'dlgInput', value: o.value, maxLength: o.max || 100 });
        form.append(el('label', { className: 'kv-field', htmlFor: 'dlgInput', textContent: o.label || 'Name' }), input);
      }
      const err = el('div', { className: 'msg bad', id: 'dlgMsg', hidden: true });
      err.setAttribute('role', 'alert');
      const cancel = el('button', { type: 'button', id: 'dlgCancel', textContent: 'Cancel' });
      const ok = el('button', { type: 'submit', id: 'dlgOk', className: o.danger ? 'danger' : 'primary', textContent: o.ok || 'OK' });
      form.append(err, el('div', { className: 'buttons' }, cancel, ok));
      d.append(form);
      document.body.append(d);
      let answer = null;
      cancel.addEventListener('click', () => d.close());
      form.addEventListener('submit', (ev) => {
        if (input && !o.empty && !input.value.trim()) { ev.preventDefault(); err.textContent = 'Enter a name.'; err.hidden = false; input.focus(); return; }
        answer = input ? input.value.trim() : true;
      });
      d.addEventListener('close', () => { d.remove(); resolve(answer); });
      d.showModal();
      (input || ok).focus();
      if (input) input.select();
    });
  }

  // The header: who is signed in, the pages their role may see. Resolves to the account.
  async function header() {
    if (window.KestrelvaneViewer) window.KestrelvaneViewer.decorate(document);
    const out = document.getElementById('signout');
    if (out) out.addEventListener('click', async () => { await api('/api/signout', {}).catch(() => {}); location.href = '/signin'; });
    const account = await api('/api/account');
    const me = document.getElementById('me');
    if (me) { me.textContent = account.email; me.title = account.email + ' (' + roleName(account.role) + ')'; }
    for (const a of document.querySelectorAll('header nav a')) {
      const need = a.dataset.need;
      // While a required second factor is set up, only the account page is open.
      a.hidden = (account.stage !== 'full' && a.getAttribute('href') !== '/account') || (need && !account.can[need]);
    }
    return account;
  }
  const ROLE_NAMES = { owner: 'Owner', admin: 'Admin', member: 'Member', viewer: 'Viewer only' };
  const roleName = (r) => ROLE_NAMES[r] || r;
  // A text list of tags ("lab, office") as a list.
  const tagList = (text) => String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
  function message(node, text, kind) {
    node.textContent = text;
    node.className = 'msg ' + (kind || '');
    node.hidden = !text;
  }
  return { api, el, button, when, header, ask, roleName, tagList, message };
})();
