'use strict';
(() => {
  const { api, el, header, message, ask } = window.kv;
  const $ = (id) => document.getElementById(id);
  let pending = '';

  function show(account) {
    $('setupNote').hidden = account.stage !== 'setup';
    $('pwCard').hidden = $('sessCard').hidden = account.stage !== 'full';
    $('tfState').textContent = account.twoFactor
      ? `On: you sign in with your password and a code from your authenticator app. ${account.recoveryLeft} recovery codes left.`
      : 'Off: your password alone signs you in.';
    $('tfOff').hidden = account.twoFactor;
    $('tfOn').hidden = !account.twoFactor;
  }
  function codes(list) {
    $('tfCodeList').replaceChildren(...list.map((c) => el('span', { textContent: c })));
    $('tfCodes').hidden = false;
  }

  // Set up, or (with the password, while one is on) replaced.
  async function begin(body) {
    try {
      const s = await api('/api/account/2fa/begin', body);
      pending = s.pending;
      $('tfQr').src = s.qr;
      $('tfKey').textContent = s.secret.replace(/(.{4})/g, '$1 ').trim();
      $('tfSetup').hidden = false;
      $('tfOff').hidden = true;
      $('tfOn').hidden = true;
      $('tfMsg').hidden = true;
      $('tfCode').focus();
    } catch (e) { message($('tfMsg'), e.message, 'bad'); }
  }
  $('tfBegin').addEventListener('click', () => begin({}));
  $('tfReplace').addEventListener('click', () => {
    begin({ password: $('tfPassword').value });
    $('tfPassword').value = '';
  });
  $('tfConfirm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const r = await api('/api/account/2fa/confirm', { pending, code: $('tfCode').value.trim() });
      $('tfSetup').hidden = true;
      codes(r.recoveryCodes);
      message($('tfMsg'), 'Two-factor sign-in is on.', 'ok');
      show(await header());
    } catch (e) { message($('tfMsg'), e.message, 'bad'); }
  });
  $('tfManage').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      codes((await api('/api/account/2fa/recovery', { password: $('tfPassword').value })).recoveryCodes);
      $('tfPassword').value = '';
      message($('tfMsg'), 'New recovery codes; the old ones no longer work.', 'ok');
      show(await header());
    } catch (e) { message($('tfMsg'), e.message, 'bad'); }
  });
  $('tfDisable').addEventListener('click', async () => {
    try {
      await api('/api/account/2fa/off', { password: $('tfPassword').value });
      $('tfPassword').value = '';
      $('tfCodes').hidden = true;
      message($('tfMsg'), 'Two-factor sign-in is off.', '');
      show(await header());
    } catch (e) { message($('tfMsg'), e.message, 'bad'); }
  });
  $('pwForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await api('/api/account/password', { current: $('pwCurrent').value, password: $('pwNew').value });
      $('pwCurrent').value = $('pwNew').value = '';
      message($('pwMsg'), 'Password changed. Other browsers were signed out.', 'ok');
    } catch (e) { message($('pwMsg'), e.message, 'bad'); }
  });
  $('signoutAll').addEventListener('click', async () => {
    if (!(await ask({ title: 'Sign out everywhere?', text: 'Every browser signed in as you, this one too, signs out.', ok: 'Sign out', danger: true }))) return;
    await api('/api/account/signout-all', {}).catch(() => {});
    location.href = '/signin';
  });
  header().then(show);
})();
