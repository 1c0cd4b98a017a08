// The service as a person uses it in Chromium: sign in from a dashboard link with ?add=, add the
// computer by its code, see it online, open the connect dialog, choose permissions, open the
// viewer; the viewer waits for the person at the computer, connects over the relay with trickled
// candidates, and shows "Declined" and "Ended". The computer is played by this test: a device
// socket that signs the challenge, and a second page whose peer connection answers with video.
// Screenshots go to KV_ARTIFACTS (default build/cloud-e2e).
//   node cloud/e2e/browser.test.js     (inside tests/e2e/netns-run.sh)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startService, keyPair, connectDevice, until } from '../test/helpers.js';
import { answeringPage as standIn, serveSession } from './standin.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(path.join(ROOT, 'tests', 'e2e', 'package.json'));
const { launch } = require('./lib/browser.js');
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'cloud-e2e');
fs.mkdirSync(ART, { recursive: true });

let t, browser, page;
const answeringPage = () => standIn(browser);
const EMAIL = 'helper@example.org', PASSWORD = 'a password for tests';
const t0 = Date.now();
const shot = (p, name) => {
  console.log(`# ${((Date.now() - t0) / 1000).toFixed(1)} s: ${name}.png`);
  return p.screenshot({ path: path.join(ART, name + '.png') });
};

before(async () => {
  t = await startService();
  await t.svc.addAccount(EMAIL, PASSWORD);
  browser = await launch({ viewport: { width: 1100, height: 760 } });
  page = await browser.newPage();
  page.on('dialog', (d) => d.accept());
});
after(async () => {
  await browser?.close();
  await t?.close();
});

test('sign-in from a ?add= link, add by code, connect dialog, viewer over the relay', async () => {
  // The computer asks for a link code, as the agent does.
  const keys = keyPair();
  const code = (await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keys.publicKey, name: 'Reception PC' })).body;

  // The agent opens the dashboard with the code; the browser is not signed in yet.
  await page.goto(`${t.base}/dashboard?add=${encodeURIComponent(code.userCode)}`);
  assert.equal(new URL(page.url()).pathname, '/signin');
  await shot(page, '1-signin');
  await page.fill('#email', EMAIL);
  await page.fill('#password', 'wrong password');
  await page.click('button[type=submit]');
  await page.waitForSelector('#msg:not([hidden])');
  assert.equal(await page.textContent('#msg'), 'That e-mail and password don\'t match an account.');
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(/\/dashboard\?add=/);
  assert.equal(await page.inputValue('#addCode'), code.userCode, 'the code is filled in');
  await page.waitForSelector('#noDevices:not([hidden])');
  await shot(page, '2-dashboard-add');

  await page.click('#addForm button[type=submit]');
  await page.waitForSelector('#addConfirm:not([hidden])');
  assert.equal(await page.textContent('#addWhat'), 'Add “Reception PC” (windows) to your account?');
  await shot(page, '3-add-confirm');
  await page.click('#addYes');
  await page.waitForSelector('#addMsg.ok');
  const tok = await t.req('POST', '/api/devices/token', { deviceCode: code.deviceCode });
  assert.equal(tok.status, 200);

  // The computer comes online; the dashboard shows it.
  const device = { id: tok.body.deviceId, ...keys };
  const agent = await connectDevice(t, device);
  await page.reload();
  const row = page.locator(`tr[data-id="${device.id}"]`);
  await row.locator('.pill.ok').waitFor();
  assert.deepEqual((await row.locator('td').allTextContents()).slice(0, 5), ['Reception PC', 'windows', '1.0.2', 'Online', 'now']);
  await shot(page, '4-dashboard-online');

  // Connect dialog: no clipboard, ask first, limit to an application picked from the list.
  await row.locator('text=Connect').click();
  await page.waitForSelector('#connectDialog[open]');
  await page.uncheck('#pClipboard');
  await page.check('#pApproval');
  await page.check('#pApps');
  await page.click('#appsLoad');
  const ask = await agent.kind('apps');
  agent.sendJSON({ t: 'reply', rid: ask.rid, apps: [{ exe: 'notepad.exe', title: 'notes.txt - Notepad' }, { exe: 'calc.exe', title: 'Calculator' }] });
  await page.locator('#appsList input[value="notepad.exe"]').check();
  assert.equal(await page.inputValue('#appsText'), 'notepad.exe');
  await shot(page, '5-connect-dialog');
  const [viewer] = await Promise.all([browser.context.waitForEvent('page'), page.click('#connectOpen')]);

  // The viewer joins with exactly those permissions and waits for the person at the computer.
  const join = await agent.kind('viewer-join', 10000);
  assert.deepEqual(join.perms, { control: true, clipboard: false, upload: false, download: false, audio: true, system: false, approval: true, apps: ['notepad.exe'] });
  assert.deepEqual(join.viewer, { email: EMAIL });
  await viewer.waitForLoadState();
  await until(async () => (await viewer.textContent('#status')) === 'Waiting for the person at the computer…', 10000, 'waiting');
  assert.equal(await viewer.textContent('#name'), 'Reception PC');
  const offer = await agent.kind('offer', 10000);
  assert.equal(offer.sid, join.sid);
  assert.equal(offer.sdp.type, 'offer');
  assert.match(offer.sdp.sdp, /m=video/);
  await shot(viewer, '6-viewer-waiting');

  // Declined at the computer.
  agent.sendJSON({ t: 'end', sid: join.sid, reason: 'declined' });
  await until(async () => (await viewer.textContent('#status')) === 'Declined', 10000, 'declined');
  assert.equal(await viewer.textContent('#hint'), 'The person at the computer declined.');
  await shot(viewer, '7-viewer-declined');

  // Connect again; this time the computer accepts and answers with video, candidates trickling.
  const answerer = await answeringPage();
  await viewer.click('#connect');
  const { sid } = await serveSession(agent, answerer, viewer);
  await until(() => viewer.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  assert.deepEqual(await viewer.evaluate(() => [window.kestrelvane.frameWidth, window.kestrelvane.frameHeight]), [320, 240]);
  // Ctrl+Alt+Del is offered; the clipboard is not, because this viewer was not given it.
  await viewer.locator('#cad').waitFor();
  assert.equal(await viewer.isHidden('#clip'), true);
  await shot(viewer, '8-viewer-connected');

  // The computer ends the session.
  agent.sendJSON({ t: 'end', sid });
  await until(async () => (await viewer.textContent('#status')) === 'Ended', 10000, 'ended');
  assert.equal(await viewer.textContent('#hint'), 'The session ended.');
  await shot(viewer, '9-viewer-ended');
  await answerer.close();
  await viewer.close();

  // Removing the device from the dashboard tells the agent "revoked".
  await row.locator('text=Remove').click();
  await page.click('#dlgOk');  // the page's own question: Remove
  assert.deepEqual(await agent.closed, { code: 4003, reason: 'revoked' });
  await page.waitForSelector('#noDevices:not([hidden])');
});

test('viewer with the clipboard: text both ways, Ctrl+Alt+Del and notices', async () => {
  const signin = await t.req('POST', '/api/signin', { email: EMAIL, password: PASSWORD }, { Origin: t.base });
  const user = { headers: { Cookie: signin.headers.get('set-cookie').split(';')[0], Origin: t.base } };
  const { linkDevice } = await import('../test/helpers.js');
  const device = await linkDevice(t, user, 'Workshop PC');
  const agent = await connectDevice(t, device);
  const answerer = await answeringPage();
  const viewer = await browser.context.newPage();
  await viewer.goto(`${t.base}/viewer?device=${device.id}&p=control,clipboard,system`);
  const { join } = await serveSession(agent, answerer, viewer);
  assert.deepEqual(join.perms, { control: true, clipboard: true, upload: false, download: false, audio: false, system: true, approval: false, apps: [] });

  await viewer.click('#clip');
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'clipsync' && m.on === true)), 10000, 'clipsync');
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'clip', s: 'copied on the computer' })));
  await until(async () => (await viewer.inputValue('#clipText')) === 'copied on the computer', 10000, 'the computer\'s text');
  await viewer.fill('#clipText', 'from the helper');
  await viewer.click('#clipSend');
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'clip' && m.s === 'from the helper')), 10000, 'the helper\'s text');
  await shot(viewer, '12-viewer-clipboard');

  await viewer.click('#cad');
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'cad')), 10000, '"cad"');
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'notice', s: 'Ctrl+Alt+Del needs the installed Kestrelvane service' })));
  await viewer.locator('#notice:not([hidden])').waitFor();
  assert.equal(await viewer.textContent('#notice'), 'Ctrl+Alt+Del needs the installed Kestrelvane service');
  await shot(viewer, '13-viewer-notice');

  // View only: nothing at all is sent, checked by a marker sent after unticking it.
  await viewer.check('#viewOnly');
  await viewer.fill('#clipText', 'must not arrive');
  await viewer.click('#clipSend');
  await viewer.uncheck('#viewOnly');
  await viewer.fill('#clipText', 'marker');
  await viewer.click('#clipSend');
  await until(() => answerer.evaluate(() => window.got.some((m) => m.s === 'marker')), 10000, 'the marker');
  assert.equal(await answerer.evaluate(() => window.got.some((m) => m.s === 'must not arrive')), false);

  // The viewer leaves with its Disconnect button: the computer hears "viewer-leave".
  await viewer.click('#connect');
  assert.equal((await agent.kind('viewer-leave', 10000)).sid, join.sid);
  assert.equal(await viewer.textContent('#status'), 'Disconnected');
  await viewer.close();
  await answerer.close();
  agent.close();
});

test('team install keys and quick support pages', async () => {
  await page.goto(`${t.base}/dashboard`);
  await page.fill('#keyName', 'Front office');
  await page.click('#keyForm button[type=submit]');
  await page.waitForSelector('#newKey:not([hidden])');
  const key = await page.textContent('#newKeyText');
  assert.match(key, /^kvt_/);
  await page.locator('#keys td', { hasText: 'Front office' }).waitFor();
  await shot(page, '10-team-key');

  // A quick-support run; the helper enters its code.
  const s = (await t.req('POST', '/api/support/start', { name: 'Aunt\'s laptop', version: '1.0.2' })).body;
  const { open } = await import('../test/helpers.js');
  const agent = await open(t.ws + '/ws/support');
  agent.sendJSON({ t: 'auth', code: s.code, secret: s.secret });
  await agent.kind('ready');
  await page.goto(`${t.base}/support`);
  await page.fill('#supportCode', s.display);
  await shot(page, '11-support');
  await page.click('#supportForm button[type=submit]');
  const join = await agent.kind('viewer-join', 10000);
  assert.equal(join.perms.approval, true);
  assert.equal(join.perms.system, false);
  await until(async () => (await page.textContent('#status')) === 'Waiting for the person at the computer…', 10000, 'waiting');
  assert.equal(await page.textContent('#name'), 'Aunt\'s laptop');
  agent.close();
  await until(async () => (await page.textContent('#status')) === 'Ended', 10000, 'ended');
  assert.equal(await page.textContent('#hint'), 'The computer is offline.');
});
