// Every page of the service (and the LAN page) at a desktop and a phone's size: no horizontal
// scrolling, no serious or critical accessibility violation (axe-core), screenshots kept; the
// connect dialog refuses a limit to applications that names none; the page's own dialogs; a
// wrong support code back at the form; the viewer's states, its remote pointer (shape as the
// local cursor, drawn over the picture in view only), its tools behind "More" on a phone and
// the clipboard written to the local clipboard. The computer is played by a device socket and a
// second page (standin.js). Screenshots go to KV_ARTIFACTS (default build/pages-e2e).
//   node --test cloud/e2e/pages.test.js     (inside tests/e2e/netns-run.sh)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startService, connectDevice, linkDevice, until, invited, joinViewer } from '../test/helpers.js';
import { answeringPage, serveSession } from './standin.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(path.join(ROOT, 'tests', 'e2e', 'package.json'));
const { launch } = require('./lib/browser.js');
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'pages-e2e');
fs.mkdirSync(ART, { recursive: true });

const EMAIL = 'a.very.long.address.of.the.helper@example.org', PASSWORD = 'a password for tests';
const LONG = 'Accounting department, second floor, the computer by the window';
const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 360, height: 740 } };
let t, browser, user, online, agent, offline;

before(async () => {
  t = await startService();
  await t.svc.addAccount(EMAIL, PASSWORD);
  const signin = await t.req('POST', '/api/signin', { email: EMAIL, password: PASSWORD }, { Origin: t.base });
  user = { headers: { Cookie: signin.headers.get('set-cookie').split(';')[0], Origin: t.base } };
  online = await linkDevice(t, user, 'Reception PC');
  offline = await linkDevice(t, user, LONG, { os: 'Windows 10 22H2 (build 19045)' });
  agent = await connectDevice(t, online, { os: 'Windows 11 23H2 (build 22631)' });
  browser = await launch({ viewport: SIZES.desktop });
});
after(async () => {
  agent?.close();
  await browser?.close();
  await t?.close();
});

// The checks every page gets: a screenshot, nothing wider than the window, axe.
async function look(page, name) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: path.join(ART, name + '.png') });
  const [wide, w] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(wide <= w, `${name}: the page is ${wide} px wide in a ${w} px window`);
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const bad = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ` + v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '').replace(/\s+/g, ' ')).join(' | '));
  });
  assert.deepEqual(bad, [], `${name}: accessibility`);
}

for (const [size, viewport] of Object.entries(SIZES)) {
  test(`pages at the ${size} size`, async () => {
    const page = await browser.newPage();
    await page.setViewportSize(viewport);
    await page.context().clearCookies();

    await page.goto(`${t.base}/signin`);
    await look(page, `${size}-1-signin`);
    await page.fill('#email', EMAIL);
    await page.fill('#password', PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForURL(/\/dashboard/);
    const row = page.locator(`tr[data-id="${online.id}"]`);
    await row.locator('.pill.ok').waitFor();
    await look(page, `${size}-2-dashboard`);
    // The system as the agent names it; the platform it was built for on hover.
    assert.equal(await row.locator('td.platform').textContent(), 'Windows 11 23H2 (build 22631)');
    assert.equal(await row.locator('td.platform').getAttribute('title'), 'windows');

    // A long name is cut with an ellipsis and shown whole on hover.
    const long = page.locator('td.name .ellipsis', { hasText: 'Accounting' });
    assert.equal(await long.getAttribute('title'), LONG);
    assert.ok(await long.evaluate((e) => e.scrollWidth > e.clientWidth), 'the long name is cut');

    // A computer coming online shows without reloading the page.
    if (size === 'desktop') {
      const other = await connectDevice(t, offline);
      await page.locator(`tr[data-id="${offline.id}"] .pill.ok`).waitFor({ timeout: 15000 });
      other.close();
      await page.locator(`tr[data-id="${offline.id}"] .pill:not(.ok)`).waitFor({ timeout: 15000 });
    }

    // The page's own dialog instead of the browser's prompt.
    await row.locator('text=Rename').click();
    await page.locator('#kvDialog[open]').waitFor();
    assert.equal(await page.inputValue('#dlgInput'), 'Reception PC');
    await look(page, `${size}-3-rename-dialog`);
    await page.click('#dlgCancel');
    await page.locator('#kvDialog').waitFor({ state: 'detached' });

    // "Limit to applications" with none chosen is refused, never opened as the whole desktop.
    await row.locator('text=Connect').click();
    await page.waitForSelector('#connectDialog[open]');
    await page.check('#pApps');
    const pages = browser.context.pages().length;
    await page.click('#connectOpen');
    await page.locator('#connectMsg:not([hidden])').waitFor();
    assert.equal(await page.textContent('#connectMsg'), 'Choose at least one application, or untick “Limit to applications”.');
    await page.waitForTimeout(300);
    assert.equal(browser.context.pages().length, pages, 'no viewer was opened');
    assert.ok(await page.locator('#connectDialog[open]').count(), 'the dialog stays open');
    await look(page, `${size}-4-connect-no-apps`);
    await page.click('#connectCancel');

    // A wrong support code comes back to the form with the error.
    await page.goto(`${t.base}/viewer?support=123456789&p=control`);
    await page.waitForURL(/\/support$/);
    await page.locator('#supportMsg:not([hidden])').waitFor();
    assert.match(await page.textContent('#supportMsg'), /wasn't found or has expired/);
    assert.equal(await page.inputValue('#supportCode'), '123 456 789');
    await look(page, `${size}-5-support-wrong-code`);

    // The viewer page itself refuses an empty application limit.
    await page.goto(`${t.base}/viewer?device=${online.id}&p=control&apps=`);
    await until(async () => (await page.textContent('#status')) === 'Could not connect', 5000, 'refused');
    assert.match(await page.textContent('#hint'), /names no application/);

    await page.goto(`${t.base}/dashboard`);
    await page.close();
  });
}

test('the viewer: pointer, view only, clipboard, states, phone tools', async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.base });
  const answerer = await answeringPage(browser, { perms: { control: true, clipboard: true } });
  const viewer = await browser.context.newPage();
  await viewer.setViewportSize(SIZES.desktop);
  await viewer.goto(`${t.base}/viewer?device=${online.id}&p=control,clipboard`);
  await serveSession(agent, answerer, viewer);
  await until(() => viewer.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  // The viewer says first that it draws the remote pointer.
  await until(() => answerer.evaluate(() => window.got.length > 0), 5000, 'the first message');
  assert.deepEqual(await answerer.evaluate(() => window.got[0]), { t: 'caps', cursor: true });

  // A 4 × 4 red arrow with its hot spot at (1, 1), in the middle of the picture.
  const rgba = Buffer.alloc(64);
  for (let i = 0; i < 16; i++) rgba.set([255, 0, 0, 255], i * 4);
  await answerer.evaluate((m) => { window.ctl.send(JSON.stringify(m[0])); window.ctl.send(JSON.stringify(m[1])); },
    [{ t: 'cursor', id: 1, w: 4, h: 4, hx: 1, hy: 1, rgba: rgba.toString('base64') }, { t: 'cpos', id: 1, x: 0.5, y: 0.5, v: true }]);
  await until(() => viewer.evaluate(() => window.kestrelvane.cursor.shapes === 1 && window.kestrelvane.cursor.v), 5000, 'the shape');
  // In control the local pointer takes the shape; the local pointer is elsewhere, so the remote
  // one is also drawn at its place.
  assert.match(await viewer.evaluate(() => document.getElementById('video').style.cursor), /^url\("data:image\/png;base64,[^"]+"\) 1 1, default$/);
  const where = async () => viewer.evaluate(() => {
    const c = document.getElementById('cursor').getBoundingClientRect(), v = document.getElementById('video');
    const r = v.getBoundingClientRect(), s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const left = r.left + (r.width - v.videoWidth * s) / 2, top = r.top + (r.height - v.videoHeight * s) / 2;
    return { shown: !document.getElementById('cursor').hidden, dx: c.left + s - (left + v.videoWidth * s / 2), dy: c.top + s - (top + v.videoHeight * s / 2) };
  });
  let w = await where();
  assert.ok(w.shown && Math.abs(w.dx) < 1.5 && Math.abs(w.dy) < 1.5, `the pointer drawn at its place (${JSON.stringify(w)})`);
  // The pointer moved by this page: the local cursor shows it, no drawing over it.
  const box = await viewer.locator('#video').boundingBox();
  await viewer.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.25);
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'm')), 5000, 'a move');
  const sent = await answerer.evaluate(() => window.got.filter((m) => m.t === 'm').pop());
  await answerer.evaluate((p) => window.ctl.send(JSON.stringify({ t: 'cpos', id: 1, x: p.x, y: p.y, v: true })), sent);
  await until(() => viewer.evaluate(() => !window.kestrelvane.cursor.overlay), 5000, 'no drawing over the local pointer');
  // Moved at the computer: drawn again.
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'cpos', id: 1, x: 0.75, y: 0.75, v: true })));
  await until(() => viewer.evaluate(() => window.kestrelvane.cursor.overlay), 5000, 'drawn when moved at the computer');
  await viewer.screenshot({ path: path.join(ART, 'desktop-6-viewer-pointer.png') });
  // View only: told so, the local cursor plain, the remote pointer drawn.
  await viewer.check('#viewOnly');
  assert.equal(await viewer.isVisible('#viewOnlyBadge'), true);
  assert.equal(await viewer.evaluate(() => document.getElementById('video').style.cursor), '');
  w = await where();
  assert.ok(w.shown, 'drawn in view only');
  await viewer.uncheck('#viewOnly');

  // The computer's clipboard goes straight to the local clipboard (the page has the focus).
  await viewer.bringToFront();
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'clip', s: 'copied over there' })));
  await until(() => viewer.evaluate(() => navigator.clipboard.readText().catch(() => '')).then((s) => s === 'copied over there'), 5000, 'the local clipboard');
  assert.ok(await answerer.evaluate(() => window.got.some((m) => m.t === 'clipsync' && m.on)), 'synchronised without opening the panel');
  // Text copied here goes to the computer when the page gets the focus.
  await viewer.evaluate(() => navigator.clipboard.writeText('copied here'));
  await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'clip' && m.s === 'copied here')), 5000, 'the local text sent');

  // A viewer given no control is told so, and "View only" stays ticked.
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'info', version: '1.0.2', cad: false, clipboard: false, files: false, perms: { control: false } })));
  await until(() => viewer.evaluate(() => document.getElementById('viewOnly').checked && document.getElementById('viewOnly').disabled), 5000, 'view only given');
  assert.equal(await viewer.isVisible('#viewOnlyBadge'), true);
  assert.match(await viewer.textContent('#notice'), /View only: you can watch this computer but not control it/);

  // Displays to choose from, and the quality.
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'info', version: '1.0.2', cad: true, clipboard: true, files: false,
    perms: { control: true, clipboard: true }, display: 'B',
    displays: [{ name: 'A', x: 0, y: 0, w: 1920, h: 1080, primary: true }, { name: 'B', x: 1920, y: 0, w: 1280, h: 1024, primary: false }] })));
  await viewer.locator('#display').waitFor();
  await viewer.selectOption('#display', 'A');
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'display' && m.name === 'A')), 5000, '"display"');
  await viewer.selectOption('#quality', 'fast');
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'quality' && m.q === 'fast')), 5000, '"quality"');
  // A key combination from the menu.
  await viewer.click('#keys');
  await viewer.click('#keysMenu >> text=Alt+Tab');
  await until(() => answerer.evaluate(() => window.got.filter((m) => m.t === 'k').map((m) => m.c + (m.d ? '+' : '-')).join(' ').includes('AltLeft+ Tab+ Tab- AltLeft-')), 5000, 'Alt+Tab');
  await look(viewer, 'desktop-7-viewer');

  // Touch: tap = click, long press = right click, two fingers = scroll, pinch = zoom here.
  const cdp = await viewer.context().newCDPSession(viewer);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
  const vb = await viewer.locator('#video').boundingBox();
  const cx = vb.x + vb.width / 2, cy = vb.y + vb.height / 2;
  const buttons = () => answerer.evaluate(() => window.got.filter((m) => m.t === 'b').map((m) => m.b + (m.d ? '+' : '-')).join(' '));
  await answerer.evaluate(() => { window.got.length = 0; });
  await touch('touchStart', [[cx, cy]]);
  await touch('touchEnd', []);
  await until(async () => (await buttons()) === '0+ 0-', 5000, 'a tap as a click');
  await touch('touchStart', [[cx, cy]]);
  await viewer.waitForTimeout(800);
  await touch('touchEnd', []);
  await until(async () => (await buttons()) === '0+ 0- 2+ 2-', 5000, 'a long press as a right click');
  await touch('touchStart', [[cx - 30, cy], [cx + 30, cy]]);
  for (let k = 1; k <= 6; k++) await touch('touchMove', [[cx - 30, cy + 15 * k], [cx + 30, cy + 15 * k]]);
  await touch('touchEnd', []);
  await until(() => answerer.evaluate(() => window.got.some((m) => m.t === 'w' && m.dy > 0)), 5000, 'two fingers scrolling');
  await touch('touchStart', [[cx - 30, cy], [cx + 30, cy]]);
  for (let k = 1; k <= 6; k++) await touch('touchMove', [[cx - 30 - 15 * k, cy], [cx + 30 + 15 * k, cy]]);
  await touch('touchEnd', []);
  assert.match(await viewer.evaluate(() => document.getElementById('video').style.transform), /scale\((2\.\d+|[3-5])/, 'a pinch zooms in');
  assert.equal(await buttons(), '0+ 0- 2+ 2-', 'gestures of two fingers click nothing');
  await viewer.click('#scale');  // back to fit (and zoom 1)
  await viewer.click('#scale');

  // Full screen: the toolbar floats over the picture, slides away, and comes back at the top.
  await viewer.click('#full');
  await until(() => viewer.evaluate(() => !!document.fullscreenElement), 5000, 'full screen');
  await viewer.mouse.move(400, 400);
  await until(() => viewer.evaluate(() => document.getElementById('bar').classList.contains('away')), 8000, 'the toolbar away');
  assert.equal(await viewer.isVisible('#barHandle'), true);
  await viewer.mouse.move(400, 10);
  await until(() => viewer.evaluate(() => !document.getElementById('bar').classList.contains('away')), 5000, 'the toolbar back');
  await viewer.evaluate(() => document.exitFullscreen());
  await until(() => viewer.evaluate(() => !document.fullscreenElement), 5000, 'out of full screen');

  // A phone: the tools behind "More", nothing wider than the screen.
  await viewer.setViewportSize(SIZES.phone);
  await look(viewer, 'phone-6-viewer');
  assert.equal(await viewer.isVisible('#clip'), false, 'the tools are folded away');
  await viewer.click('#more');
  await viewer.locator('#clip').waitFor();
  await look(viewer, 'phone-7-viewer-more');
  await viewer.click('#more');
  await viewer.setViewportSize(SIZES.desktop);

  await viewer.close();
  await agent.kind('viewer-leave', 10000);
  await answerer.close();
});

test('the viewer tells what happened: no answer, declined, who ended it, offline (retried, then given up), removed', async () => {
  for (const [reason, pill, hint] of [
    ['no-answer', 'No answer', 'No answer at the computer. Nobody accepted in time.'],
    ['declined', 'Declined', 'The person at the computer declined.'],
    ['local', 'Ended', 'The person at the computer ended the session.'],
    ['replaced', 'Ended', 'Another viewer took over this computer.'],
    // Only the service says a computer was removed (below); from an agent it is just an end.
    ['removed', 'Ended', 'The session ended.'],
    ['constructor', 'Ended', 'The session ended.'],  // an unknown reason, even one named like a property
  ]) {
    const viewer = await browser.context.newPage();
    await viewer.goto(`${t.base}/viewer?device=${online.id}&p=control,approval`);
    const join = await agent.kind('viewer-join', 10000);
    await until(async () => (await viewer.textContent('#status')) === 'Waiting for the person at the computer…', 10000, 'waiting');
    assert.equal(await viewer.textContent('#hint'), 'The person at the computer is asked to accept you.');
    agent.sendJSON({ t: 'end', sid: join.sid, reason });
    await until(async () => (await viewer.textContent('#status')) === pill, 10000, pill);
    assert.equal(await viewer.textContent('#hint'), hint);
    if (reason === 'no-answer') await look(viewer, 'desktop-8-viewer-no-answer');
    await viewer.close();
  }

  // A computer that is offline is tried again with the back-off, and given up after the last
  // attempt (the page's clock runs fast here; the agent killed and started again is in the
  // agent's own browser test).
  {
    const viewer = await browser.context.newPage();
    await viewer.clock.install();
    await viewer.goto(`${t.base}/viewer?device=${offline.id}&p=control`);
    await until(async () => (await viewer.textContent('#status')) === 'Reconnecting… attempt 1', 10000, 'the first retry');
    assert.equal(await viewer.textContent('#hint'), 'The computer is offline. Trying again in 1 s…');
    await look(viewer, 'desktop-8-viewer-offline');
    let seen = 1;
    while (seen < 8) {
      await viewer.clock.runFor(15000);
      await until(async () => /^Reconnecting… attempt (\d+)$/.test(await viewer.textContent('#status')), 5000, 'a retry');
      seen = +(await viewer.textContent('#status')).match(/\d+$/)[0];
    }
    await viewer.clock.runFor(15000);
    await until(async () => (await viewer.textContent('#status')) === 'Offline', 10000, 'given up');
    assert.equal(await viewer.textContent('#hint'), 'The computer is still offline. Click Connect to try again.');
    assert.equal(await viewer.textContent('#connect'), 'Connect');
    await viewer.close();
  }

  // The computer removed from the account while a viewer waits for it.
  const spare = await linkDevice(t, user, 'Spare PC');
  const spareAgent = await connectDevice(t, spare);
  const viewer = await browser.context.newPage();
  await viewer.goto(`${t.base}/viewer?device=${spare.id}&p=control,approval`);
  await spareAgent.kind('viewer-join', 10000);
  await until(async () => (await viewer.textContent('#status')) === 'Waiting for the person at the computer…', 10000, 'waiting');
  assert.equal((await t.api(user, 'POST', '/api/account/devices/remove', { id: spare.id })).status, 200);
  await until(async () => (await viewer.textContent('#status')) === 'Ended', 10000, 'ended by the removal');
  assert.equal(await viewer.textContent('#hint'), 'This computer was removed from the account.');
  await viewer.close();
});

// The viewer's smaller tools, with a computer that serves files: Ctrl+V sends the local
// clipboard ahead of the key, the on-screen keyboard's text, 1:1 scrolling a picture larger than
// the window, the statistics toggle, and the Files panel open (axe included).
test('the viewer: paste, on-screen keyboard, 1:1, statistics, the Files panel', async () => {
  agent.queue.length = 0;  // the offers and candidates of the viewers before, never served
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.base });
  const answerer = await answeringPage(browser, { perms: { control: true, clipboard: true, upload: true, download: true } });
  // This computer also answers the file channel: one folder and one file at the top.
  await answerer.evaluate(() => {
    const answer = window.answer;
    window.answer = async (offer, iceOut) => {
      const r = await answer(offer, iceOut);
      const control = window.pc.ondatachannel;
      window.pc.ondatachannel = (e) => {
        if (e.channel.label !== 'files') { control(e); return; }
        const ch = e.channel;
        ch.onmessage = (m) => {
          const q = JSON.parse(m.data);
          if (q.op !== 'list') return;
          ch.send(JSON.stringify({ id: q.id, op: 'list', path: q.path, entries: [
            { name: 'Documents', path: 'C:\\Users\\ann\\Documents', dir: true },
            { name: 'quarterly report with a long name.xlsx', path: 'C:\\quarterly report with a long name.xlsx', dir: false, size: 40000000, mtime: 1765000000000 },
          ] }));
        };
      };
      return r;
    };
  });
  const viewer = await browser.context.newPage();
  await viewer.setViewportSize(SIZES.desktop);
  await viewer.goto(`${t.base}/viewer?device=${online.id}&p=control,clipboard,upload,download`);
  await serveSession(agent, answerer, viewer);
  await until(() => viewer.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  const got = () => answerer.evaluate(() => window.got);

  // Ctrl+V: the local clipboard goes to the computer first, then the keys that paste it.
  await viewer.bringToFront();
  await viewer.focus('#video');
  await viewer.evaluate(() => navigator.clipboard.writeText('pasted from here'));
  await answerer.evaluate(() => { window.got.length = 0; });
  await viewer.keyboard.press('Control+V');
  await until(async () => (await got()).some((m) => m.t === 'k' && m.c === 'KeyV' && !m.d), 5000, 'the paste keys');
  const seq = await got();
  const clip = seq.findIndex((m) => m.t === 'clip' && m.s === 'pasted from here');
  const keyV = seq.findIndex((m) => m.t === 'k' && m.c === 'KeyV' && m.d);
  assert.ok(clip >= 0 && clip < keyV, `the clipboard before Ctrl+V (${JSON.stringify(seq)})`);

  // The on-screen keyboard (offered once the screen is touched): typed text as text, Backspace
  // and Enter as keys.
  await viewer.evaluate(() => window.dispatchEvent(new Event('touchstart')));
  await viewer.click('#kbd');
  await until(() => viewer.evaluate(() => document.activeElement.id === 'kbdInput'), 5000, 'the keyboard input focused');
  await answerer.evaluate(() => { window.got.length = 0; });
  await viewer.keyboard.insertText('héllo');
  await viewer.keyboard.press('Backspace');
  await viewer.keyboard.press('Enter');
  const typed = async () => (await got()).map((m) => (m.t === 'x' ? 'x:' + m.s : m.t === 'k' ? m.c + (m.d ? '+' : '-') : m.t)).join(' ');
  await until(async () => (await typed()) === 'x:héllo Backspace+ Backspace- Enter+ Enter-', 5000, 'the typed text and keys');

  // 1:1: a picture larger than the window is shown pixel for pixel and scrolls; the pointer
  // follows the scrolled picture.
  await answerer.evaluate(() => { const c = document.getElementById('c'); c.width = 1600; c.height = 1200; });
  await until(() => viewer.evaluate(() => document.getElementById('video').videoWidth === 1600), 20000, 'the larger picture');
  await viewer.click('#scale');
  assert.equal(await viewer.getAttribute('#scale', 'aria-pressed'), 'true');
  const stage = () => viewer.evaluate(() => {
    const s = document.getElementById('stage'), v = document.getElementById('video').getBoundingClientRect();
    return { sw: s.scrollWidth, cw: s.clientWidth, sh: s.scrollHeight, ch: s.clientHeight, vw: v.width, left: s.scrollLeft, top: s.scrollTop };
  });
  const st = await stage();
  assert.ok(st.vw === 1600 && st.sw > st.cw && st.sh > st.ch, `1:1 overflows the window (${JSON.stringify(st)})`);
  const lastMove = async () => (await got()).filter((m) => m.t === 'm').pop();
  const pointAt = async (x, y) => {
    await answerer.evaluate(() => { window.got.length = 0; });
    await viewer.mouse.move(x, y);
    return until(lastMove, 5000, 'a move');
  };
  const before1 = await pointAt(400, 400);
  await viewer.evaluate(() => document.getElementById('stage').scrollTo(300, 200));
  const scrolled = await stage();
  assert.deepEqual([scrolled.left, scrolled.top], [300, 200], 'the stage scrolls');
  // A move elsewhere first, taken in whole before the one measured (a late one would be read
  // as the measured move).
  await pointAt(420, 420);
  const after1 = await pointAt(400, 400);
  assert.ok(Math.abs((after1.x - before1.x) * 1600 - 300) <= 2 && Math.abs((after1.y - before1.y) * 1200 - 200) <= 2,
    `the same place in the window points 300, 200 pixels further into the picture (${JSON.stringify([before1, after1])})`);
  await viewer.click('#scale');
  assert.equal(await viewer.evaluate(() => document.getElementById('stage').scrollWidth <= document.getElementById('stage').clientWidth), true, 'fit again');

  // Statistics off and on.
  await until(() => viewer.isVisible('#stats'), 5000, 'the statistics');
  await viewer.click('#statsBtn');
  assert.equal(await viewer.getAttribute('#statsBtn', 'aria-pressed'), 'false');
  assert.equal(await viewer.isVisible('#stats'), false, 'statistics hidden');
  await viewer.click('#statsBtn');
  assert.equal(await viewer.getAttribute('#statsBtn', 'aria-pressed'), 'true');
  await until(async () => /^\d+×\d+ · \d+ fps · \d+\.\d\d Mbps · RTT \d+ ms$/.test(await viewer.textContent('#stats')), 5000, 'statistics shown again');

  // The Files panel, open, at both sizes.
  await answerer.evaluate(() => window.ctl.send(JSON.stringify({ t: 'info', version: '1.0.2', cad: false, clipboard: true, files: true,
    perms: { control: true, clipboard: true, upload: true, download: true } })));
  await viewer.locator('#files').waitFor();
  await viewer.click('#files');
  await viewer.locator('#filesPanel .kv-entry', { hasText: 'quarterly report' }).waitFor();
  assert.match(await viewer.textContent('#filesPanel'), /40 MB/);
  await look(viewer, 'desktop-9-viewer-files');
  await viewer.setViewportSize(SIZES.phone);
  if (!(await viewer.isVisible('#filesPanel'))) { await viewer.click('#more'); await viewer.click('#files'); }
  await viewer.locator('#filesPanel .kv-entry', { hasText: 'quarterly report' }).waitFor();
  await look(viewer, 'phone-9-viewer-files');

  await viewer.close();
  await agent.kind('viewer-leave', 10000);
  await answerer.close();
});

test('the LAN page before connecting', async () => {
  const page = await browser.context.newPage();
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    await page.goto('file://' + path.join(ROOT, 'web', 'index.html'));
    assert.equal(await page.textContent('#status'), 'Not connected');
    await look(page, `${size}-9-lan-page`);
  }
  await page.close();
});

test('organisation pages: account security, members, activity, an invitation, the second factor at sign-in', async () => {
  // An organisation of its own: an owner with a tagged device, a member, some history.
  const OWNER = 'owner.of.the.organisation@example.org';
  await t.svc.addAccount(OWNER, PASSWORD);
  const r = await t.req('POST', '/api/signin', { email: OWNER, password: PASSWORD }, { Origin: t.base });
  const owner = { headers: { Cookie: r.headers.get('set-cookie').split(';')[0], Origin: t.base } };
  const d = await linkDevice(t, owner, 'Workshop PC');
  await t.api(owner, 'POST', '/api/account/devices/tags', { id: d.id, tags: ['workshop', 'floor 2'] });
  await t.api(owner, 'POST', '/api/account/devices/rename', { id: d.id, name: LONG });
  const member = await invited(t, owner, 'member@example.org', 'member', ['workshop']);
  const pc = await connectDevice(t, d);
  const v = await joinViewer(t, member, { device: d.id, perms: { control: true, system: true } });
  await v.kind('joined');
  await pc.kind('viewer-join');
  pc.close();
  await v.kind('end');   // the computer went offline
  const inv = await t.api(owner, 'POST', '/api/org/invite', { email: 'next.person@example.org', role: 'viewer', access: ['workshop'] });

  const page = await browser.context.newPage();
  let recovery = [];
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    await page.context().clearCookies();
    await page.goto(`${t.base}/signin`);
    await page.fill('#email', OWNER);
    await page.fill('#password', PASSWORD);
    await page.click('button[type=submit]');
    if (recovery.length) {
      // The second factor is on since the desktop round: a recovery code this time.
      await page.locator('#second:not([hidden])').waitFor();
      await page.click('#useRecovery');
      await page.fill('#code', recovery.pop());
      await page.click('#second button[type=submit]');
    }
    await page.waitForURL(/\/dashboard/);
    await page.locator(`tr[data-id="${d.id}"] .tag`, { hasText: 'floor 2' }).waitFor();
    await page.fill('#search', 'workshop');
    await look(page, `${size}-10-dashboard-tags`);
    await page.fill('#search', 'nothing like it');
    await page.locator('#noMatch:not([hidden])').waitFor();
    await page.fill('#search', '');

    // A device's recent sessions: the member's, with the address, the rights and the answer.
    await page.locator(`tr[data-id="${d.id}"] button`, { hasText: 'History' }).click();
    await page.locator('#historyDialog[open] #historyList li').first().waitFor();
    assert.match(await page.textContent('#historyList li'), /member@example\.org from 127\.0\.0\.1.*\d s\s*control · not asked · ended by the service \(offline\)/s);
    assert.equal(await page.isVisible('#historyAll'), true, 'an owner may go on to the activity');
    await look(page, `${size}-10b-device-history`);
    await page.click('#historyClose');


    await page.goto(`${t.base}/members`);
    await page.locator('#members tr[data-email="member@example.org"]').waitFor();
    assert.equal(await page.textContent('#members tr[data-email="member@example.org"] td.access'), 'Tagged workshop');
    await page.fill('#invEmail', `someone.${size}@example.org`);
    await page.fill('#invAccess', 'workshop');
    await page.click('#invForm button[type=submit]');
    await page.locator('#invLink:not([hidden])').waitFor();
    assert.match(await page.textContent('#invLinkText'), /\/invite#[A-Za-z0-9_-]{32}$/);
    await page.locator('#members tr[data-email="member@example.org"] button', { hasText: 'Sign out' }).click();
    await page.locator('#memMsg.ok').waitFor();
    await look(page, `${size}-11-members`);

    await page.goto(`${t.base}/activity`);
    await page.locator('#records tr[data-kind="session.end"]').waitFor();
    assert.equal(await page.textContent('#records tr[data-kind="session.end"] td.address'), '127.0.0.1');
    await look(page, `${size}-12-activity`);
    // The kinds of the menu: invitations (made and revoked, joined) and sign-outs.
    await page.selectOption('#fKind', 'member.invite,invite.revoke,member.join');
    await page.click('#filters button[type=submit]');
    await until(async () => {
      const kinds = await page.locator('#records tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.kind));
      return kinds.length > 0 && kinds.every((k) => ['member.invite', 'invite.revoke', 'member.join'].includes(k)) && kinds.includes('member.join');
    }, 5000, 'the invitations only');
    await page.selectOption('#fKind', 'signout');
    await page.click('#filters button[type=submit]');
    await page.locator('#records tr[data-kind="signout.all"]').first().waitFor();
    await page.selectOption('#fKind', 'session');
    await page.click('#filters button[type=submit]');
    await until(async () => (await page.locator('#records tbody tr').count()) === 2, 5000, 'the sessions only');
    assert.match(await page.textContent('#records tr[data-kind="session.end"] td.detail'), /answer: not asked · granted: control · ended by service \(offline\)/);
    const csv = await page.evaluate(() => fetch(document.getElementById('csv').href).then((x) => x.text()));
    assert.equal(csv.trim().split('\r\n').length, 3, 'the header and the two session records');

    await page.goto(`${t.base}/account`);
    if (size === 'desktop') {
      await page.click('#tfBegin');
      await page.locator('#tfSetup:not([hidden])').waitFor();
      assert.ok(await page.evaluate(() => document.getElementById('tfQr').naturalWidth > 0), 'the QR code is drawn');
      await look(page, `${size}-13-account-2fa-setup`);
      const secret = (await page.textContent('#tfKey')).replace(/\s/g, '');
      const { totp, fromBase32 } = await import('../lib/totp.js');
      await page.fill('#tfCode', totp(fromBase32(secret), Date.now()));
      await page.click('#tfConfirm button[type=submit]');
      await page.locator('#tfCodes:not([hidden])').waitFor();
      assert.equal(await page.locator('#tfCodeList span').count(), 10);
      recovery = await page.locator('#tfCodeList span').allTextContents();
    }
    await look(page, `${size}-14-account`);
    if (size === 'phone') {
      // A new authenticator app while one is on: not without the password.
      await page.click('#tfReplace');
      await page.locator('#tfMsg.bad').waitFor();
      assert.equal(await page.textContent('#tfMsg'), 'Enter your password to set up a new authenticator app.');
      assert.equal(await page.isVisible('#tfSetup'), false);
    }
  }

  // Who is on now, for the README: a second computer, tagged, with a session of the member
  // (signed in again: the members page signed them out).
  await page.setViewportSize(SIZES.desktop);
  const front = await linkDevice(t, owner, 'Front desk', { os: 'Ubuntu 24.04.1 LTS' });
  await t.api(owner, 'POST', '/api/account/devices/tags', { id: front.id, tags: ['workshop', 'reception'] });
  const frontAgent = await connectDevice(t, front, { userAgent: 'Kestrelvane-Agent/1.0.2 (linux)' });
  const again = await t.req('POST', '/api/signin', { email: member.email, password: member.password }, { Origin: t.base });
  const fv = await joinViewer(t, { cookie: again.headers.get('set-cookie').split(';')[0] }, { device: front.id, perms: { control: true, clipboard: true } });
  await fv.kind('joined');
  await frontAgent.kind('viewer-join');
  await page.goto(`${t.base}/dashboard`);
  await page.locator('#live tbody tr').first().waitFor({ timeout: 15000 });
  await page.locator(`tr[data-id="${front.id}"] .pill.ok`).waitFor({ timeout: 15000 });
  assert.equal(await page.textContent(`tr[data-id="${front.id}"] td.platform`), 'Ubuntu 24.04.1 LTS');
  await look(page, 'desktop-18-dashboard-live');
  await page.locator(`tr[data-id="${front.id}"] button`, { hasText: 'History' }).click();
  await page.locator('#historyList li').first().waitFor();
  assert.match(await page.textContent('#historyList li'), /member@example\.org.*Connected now/s);
  await page.click('#historyClose');
  fv.close();
  await frontAgent.kind('viewer-leave');
  frontAgent.close();

  // Signing in now asks for the second factor.
  await page.context().clearCookies();
  await page.setViewportSize(SIZES.phone);
  await page.goto(`${t.base}/signin`);
  await page.fill('#email', OWNER);
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.locator('#second:not([hidden])').waitFor();
  await look(page, 'phone-15-signin-second-factor');
  await page.fill('#code', '000000');
  await page.click('#second button[type=submit]');
  await page.locator('#msg2:not([hidden])').waitFor();

  // The invitation's page, for someone not signed in.
  await page.context().clearCookies();
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    await page.goto(inv.body.link);
    await page.locator('#accept:not([hidden])').waitFor();
    assert.equal(await page.inputValue('#email'), 'next.person@example.org');
    await look(page, `${size}-16-invitation`);
  }
  await page.fill('#password', 'a new person\'s password');
  await page.click('#accept button[type=submit]');
  await page.waitForURL(/\/dashboard/);
  await page.locator(`tr[data-id="${d.id}"]`).waitFor();
  assert.equal(await page.isVisible('#addCard'), false, 'a viewer adds no devices');
  assert.equal(await page.isVisible('header nav a[href="/members"]'), false);
  await look(page, 'phone-17-dashboard-viewer');
  await page.close();
});
