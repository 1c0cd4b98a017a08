'use strict';
(() => {
  const { api, el, button, header, ask, roleName, tagList, message } = window.kv;
  const $ = (id) => document.getElementById(id);
  let me = null;
  const accessText = (a) => (a === '*' ? 'All devices' : 'Tagged ' + a.join(', '));
  // Roles this person may give (an admin: member and viewer only).
  const givable = () => (me.role === 'owner' ? ['owner', 'admin', 'member', 'viewer'] : ['member', 'viewer']);

  async function load() {
    const { members, invites } = await api('/api/org/members');
    const body = $('members').querySelector('tbody');
    body.replaceChildren();
    for (const m of members) {
      const actions = el('td', { className: 'actions' });
      const mine = m.email === me.email;
      if (!mine && givable().includes(m.role)) {
        const change = button('Change', 'edit');
        change.setAttribute('aria-label', 'Change ' + m.email);
        change.addEventListener('click', () => edit(m));
        const remove = button('Remove', 'trash', 'danger');
        remove.setAttribute('aria-label', 'Remove ' + m.email);
        remove.addEventListener('click', async () => {
          if (!(await ask({ title: 'Remove ' + m.email + '?', text: 'Their account is deleted and their sessions end.', ok: 'Remove', danger: true }))) return;
          await api('/api/org/members/remove', { id: m.id }).catch((e) => message($('memMsg'), e.message, 'bad'));
          load();
        });
        const out = button('Sign out', 'signout');
        out.setAttribute('aria-label', 'Sign out ' + m.email + ' everywhere');
        out.addEventListener('click', async () => {
          const r = await api('/api/org/members/signout', { id: m.id }).catch((e) => message($('memMsg'), e.message, 'bad'));
          if (r) message($('memMsg'), `${m.email} was signed out of ${r.sessions} browser${r.sessions === 1 ? '' : 's'}.`, 'ok');
        });
        actions.append(change, out, remove);
      }
      const row = el('tr', {}, el('td', { className: 'name' }, el('span', { className: 'ellipsis', textContent: m.email + (mine ? ' (you)' : ''), title: m.email })),
        el('td', { className: 'role', textContent: roleName(m.role) }), el('td', { className: 'access', textContent: accessText(m.access) }),
        el('td', { className: 'two', textContent: m.twoFactor ? 'On' : 'Off' }), actions);
      row.dataset.email = m.email;
      body.append(row);
    }
    const ib = $('invites').querySelector('tbody');
    ib.replaceChildren();
    $('noInvites').hidden = invites.length > 0;
    $('invites').hidden = !invites.length;
    for (const i of invites) {
      const revoke = button('Revoke', 'trash', 'danger');
      revoke.setAttribute('aria-label', 'Revoke the invitation of ' + i.email);
      revoke.addEventListener('click', async () => { await api('/api/org/invites/revoke', { id: i.id }); load(); });
      ib.append(el('tr', {}, el('td', { className: 'name' }, el('span', { className: 'ellipsis', textContent: i.email, title: i.email })),
        el('td', { className: 'role', textContent: roleName(i.role) }), el('td', { textContent: new Date(i.expires).toLocaleDateString() }),
        el('td', { className: 'actions' }, revoke)));
    }
  }

  // Changing a role and the devices a member reaches, in the page's own dialog.
  function edit(m) {
    const d = el('dialog', { id: 'memberDialog' });
    d.setAttribute('aria-labelledby', 'mdTitle');
    const form = el('form', { method: 'dialog' });
    const role = el('select', { id: 'mdRole' }, ...givable().map((r) => el('option', { value: r, textContent: roleName(r), selected: r === m.role })));
    const access = el('input', { type: 'text', id: 'mdAccess', value: m.access === '*' ? '' : m.access.join(', '), placeholder: 'Empty: all devices' });
    const err = el('div', { className: 'msg bad', hidden: true });
    err.setAttribute('role', 'alert');
    const cancel = el('button', { type: 'button', textContent: 'Cancel' });
    form.append(el('h3', { id: 'mdTitle', textContent: m.email }),
      el('label', { className: 'kv-field', htmlFor: 'mdRole', textContent: 'Role' }), role,
      el('label', { className: 'kv-field', htmlFor: 'mdAccess', textContent: 'Devices with these tags (members and viewers)' }), access,
      err, el('div', { className: 'buttons' }, cancel, el('button', { type: 'submit', className: 'primary', textContent: 'Save' })));
    d.append(form);
    document.body.append(d);
    cancel.addEventListener('click', () => d.close());
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const tags = tagList(access.value);
      try {
        await api('/api/org/members/set', { id: m.id, role: role.value, access: tags.length ? tags : '*' });
        d.close();
        load();
      } catch (e) { err.textContent = e.message; err.hidden = false; }
    });
    d.addEventListener('close', () => d.remove());
    d.showModal();
  }

  $('invForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    message($('invMsg'), '');
    const tags = tagList($('invAccess').value);
    try {
      const r = await api('/api/org/invite', { email: $('invEmail').value, role: $('invRole').value, access: tags.length ? tags : '*' });
      $('invWho').textContent = $('invEmail').value;
      $('invMailed').textContent = r.mailed === true ? 'An invitation mail with this link went to them.'
        : r.mailed === false ? 'The invitation mail could not be sent: pass the link on yourself.' : '';
      $('invMailed').hidden = r.mailed === undefined;
      $('invLinkText').textContent = r.link;
      $('invLink').hidden = false;
      $('invEmail').value = $('invAccess').value = '';
      load();
    } catch (e) { message($('invMsg'), e.message, 'bad'); }
  });
  $('orgForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await api('/api/org/settings', { name: $('orgName').value, require2fa: $('orgTwo').value });
      message($('orgMsg'), 'Saved.', 'ok');
    } catch (e) { message($('orgMsg'), e.message, 'bad'); }
  });

  header().then((account) => {
    me = account;
    for (const o of $('invRole').options) o.hidden = o.disabled = !givable().includes(o.value);
    if (account.can['org.settings']) {
      $('orgCard').hidden = false;
      $('orgName').value = account.org.name;
      $('orgTwo').value = account.org.require2fa;
    }
    load();
  });
})();
