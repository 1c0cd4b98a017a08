// What every signed-in page of the service shares: requests and the header.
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
  function when(iso) {
    if (!iso) return 'never';
    const s = (Date.now() - Date.parse(iso)) / 1000;
    if (s < 90) return 'just now';
    if (s < 5400) return Math.round(s / 60) + ' min ago';
    if (s < 129600) return Math.round(s / 3600) + ' h ago';
    return new Date(iso).toLocaleDateString();
  }
  async function header() {
    const me = document.getElementById('me');
    if (me) me.textContent = (await api('/api/account')).email;
    const out = document.getElementById('signout');
    if (out) out.addEventListener('click', async () => { await api('/api/signout', {}).catch(() => {}); location.href = '/signin'; });
  }
  return { api, el, when, header };
})();
