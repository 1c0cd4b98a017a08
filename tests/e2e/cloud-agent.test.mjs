// The portable agent linked to the project's cloud service, as a person uses both: the agent on
// a private X display shows a link code, the browser signs in and adds it on the dashboard, the
// computer comes online, and viewers connect from the dashboard with chosen permissions: the
// screen in the video, a click landing, the clipboard, the question at the computer answered
// Yes and No (through XTest), view only, leaving, a second viewer, each viewer told who ended
// its session (another viewer, the banner's Disconnect), the agent killed and started again
// with the viewer reconnecting by itself, and removal on the dashboard making the agent link
// again. Screenshots go to KV_ARTIFACTS (default build/cloud-agent-e2e).
//   node tests/e2e/cloud-agent.test.mjs <path of kestrelvane-agent>     (inside netns-run.sh)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const require = createRequire(path.join(HERE, 'package.json'));
const { launch } = require('./lib/browser.js');
const { until, start, startXvfb } = require('./lib/procs.js');
const { startService } = await import(path.join(ROOT, 'cloud', 'test', 'helpers.js'));

const agentPath = process.argv[2];
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'cloud-agent-e2e');
fs.mkdirSync(ART, { recursive: true });
const W = 1280, H = 720;
const EMAIL = 'owner@example.org', PASSWORD = 'a password for tests';
let failures = 0, passes = 0;
const check = (ok, what) => {
  if (ok) { passes++; console.log('ok   ' + what); } else { failures++; console.log('FAIL ' + what); }
};
const shot = (p, name) => p.screenshot({ path: path.join(ART, name + '.png') }).catch(() => {});

async function centreColour(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(c.width / 2, c.height / 4, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
}
const near = (c, want) => c && want.every((w, i) => Math.abs(c[i] - w) < 40);
const status = (p) => p.textContent('#status').catch(() => '');

const t = await startService();
await t.svc.addAccount(EMAIL, PASSWORD);
const xvfb = await startXvfb(W, H);
const env = { DISPLAY: xvfb.display };
const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
x('xsetroot', '-solid', '#ff0000');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-agent-home-'));
const startAgent = () => start(agentPath, ['-portable', '-no-browser', '-server', t.base, '-web', t.base, '-name', 'E2E PC', '-ask-timeout-ms', '8000'],
  { ...env, XDG_CONFIG_HOME: home, HOME: home });
let agent = startAgent();
const bannerShown = () => { try { return /Map State: IsViewable/.test(x('xwininfo', '-name', 'Kestrelvane remote session')); } catch (e) { return false; } };
const lastCode = (from = 0) => (agent.out.slice(from).match(/link code [A-Z0-9]{4}-[A-Z0-9]{4}/g) || []).map((s) => s.slice(10)).pop();

let browser;
try {
  // Link by code on the dashboard.
  const code = await until(() => lastCode(), 20000, 'the link code');
  browser = await launch({ viewport: { width: 1280, height: 860 } });
  const page = await browser.newPage(`${t.base}/dashboard?add=${encodeURIComponent(code)}`);
  page.on('dialog', (d) => d.accept());
  await page.fill('#email', EMAIL);
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(/\/dashboard\?add=/);
  await page.click('#addForm button[type=submit]');
  await page.waitForSelector('#addConfirm:not([hidden])');
  await page.click('#addYes');
  await until(() => /online — reachable from your Kestrelvane dashboard/.test(agent.out), 20000, 'the agent online');
  check(true, 'the agent links by the code added on the dashboard and goes online');
  await page.reload();
  const row = page.locator('tr[data-id]', { hasText: 'E2E PC' });
  await row.locator('.pill.ok').waitFor();
  const deviceId = await row.getAttribute('data-id');
  await shot(page, '1-dashboard-online');

  // Opens a viewer from the dashboard's connect dialog with these permissions.
  async function connect(perms) {
    await row.locator('text=Connect').click();
    await page.waitForSelector('#connectDialog[open]');
    for (const [box, on] of Object.entries(perms)) await (on ? page.check(box) : page.uncheck(box));
    const [viewer] = await Promise.all([browser.context.waitForEvent('page'), page.click('#connectOpen')]);
    await viewer.waitForLoadState();
    return viewer;
  }
  const full = { '#pControl': true, '#pClipboard': true, '#pApproval': false, '#pApps': false };

  // Video, a click, the clipboard.
  let v1 = await connect(full);
  await until(async () => (await status(v1)) === 'Connected', 40000, 'the first viewer connected');
  await until(() => v1.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  const size = await v1.evaluate(() => [window.kestrelvane.frameWidth, window.kestrelvane.frameHeight]);
  check(size[0] === W && size[1] === H, `the video is the X screen (${size})`);
  await until(async () => near(await centreColour(v1), [255, 0, 0]), 10000, 'red');
  check(true, 'the video plays the X screen (red)');
  await until(() => bannerShown(), 10000, 'the banner');
  check(true, 'the banner is shown while the session is live');
  await shot(v1, '2-viewer-connected');

  const xev = start('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'button', '-event', 'keyboard'], env);
  await until(() => { try { return /IsViewable/.test(x('xwininfo', '-name', 'Event Tester')); } catch (e) { return false; } }, 10000, 'xev');
  const box = await v1.locator('#video').boundingBox();
  await v1.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await until(() => /ButtonRelease event/.test(xev.out), 10000, 'the click on the display');
  const m = xev.out.match(/ButtonPress event[^]*?root:\((\d+),(\d+)\)/);
  check(m && Math.abs(+m[1] - W / 2) <= 2 && Math.abs(+m[2] - H / 2) <= 2, `a click lands at the picture's point (${m && m.slice(1)})`);

  // View only: nothing is sent; a key typed after unticking it is the marker.
  const before = xev.out.length;
  await v1.check('#viewOnly');
  await v1.mouse.click(box.x + 20, box.y + 20);
  await v1.keyboard.press('KeyB');
  await v1.uncheck('#viewOnly');
  await v1.focus('#video');
  await v1.keyboard.press('KeyC');
  await until(() => /keysym 0x63, c\)/.test(xev.out.slice(before)), 10000, 'the marker key');
  const during = xev.out.slice(before, before + xev.out.slice(before).search(/keysym 0x63, c\)/));
  check(!/keysym 0x62/.test(during) && !/ButtonPress/.test(during), 'view only sends nothing');
  xev.kill();

  await v1.click('#clip');
  await v1.fill('#clipText', 'from the viewer \u00e9');
  await v1.click('#clipSend');
  await until(() => { try { return x('xclip', '-selection', 'clipboard', '-o') === 'from the viewer \u00e9'; } catch (e) { return false; } }, 10000, 'the viewer\'s text on the X clipboard');
  check(true, 'clipboard: the viewer\'s text lands on the X clipboard');
  execFileSync('sh', ['-c', 'printf "copied on the computer" | xclip -selection clipboard -loops 1 >/dev/null 2>&1 &'], { env: { ...process.env, ...env } });
  await until(async () => (await v1.inputValue('#clipText')) === 'copied on the computer', 10000, 'the computer\'s text in the viewer');
  check(true, 'clipboard: a copy on the computer reaches the viewer');
  await shot(v1, '3-viewer-clipboard');

  // A second viewer replaces the first.
  const v2 = await connect(full);
  await until(async () => (await status(v2)) === 'Connected', 40000, 'the second viewer connected');
  await until(async () => ['Ended', 'Disconnected'].includes(await status(v1)), 20000, 'the first viewer ended');
  check(/session \d+: replaced by a new viewer/.test(agent.out), 'a second viewer replaces the first ("replaced by a new viewer")');
  check((await v1.textContent('#hint')) === 'Another viewer took over this computer.', 'the first viewer is told another viewer took over');
  await v1.close();

  // The viewer leaving ends the session and hides the banner.
  await v2.click('#connect');
  await until(() => /session \d+: viewer left/.test(agent.out), 10000, '"viewer left"');
  await until(() => !bannerShown(), 10000, 'the banner hidden');
  check(true, 'the viewer leaving ends the session and hides the banner');
  await v2.close();

  // Approval: Yes in the question window, through XTest.
  const question = () => { try { return x('xdotool', 'search', '--onlyvisible', '--classname', 'kestrelvane-question').trim().split('\n')[0]; } catch (e) { return ''; } };
  const v3 = await connect({ ...full, '#pApproval': true });
  await until(async () => (await status(v3)) === 'Waiting for the person at the computer…', 15000, 'waiting');
  const win = await until(() => question(), 15000, 'the question window');
  const geo = x('xwininfo', '-id', win);
  const wx = +geo.match(/Absolute upper-left X: +(\d+)/)[1], wy = +geo.match(/Absolute upper-left Y: +(\d+)/)[1];
  const ww = +geo.match(/Width: +(\d+)/)[1], wh = +geo.match(/Height: +(\d+)/)[1];
  // Yes: the left of the two buttons at the bottom (24 to 214, 64 to 22 above the bottom).
  x('xdotool', 'mousemove', String(wx + 119), String(wy + wh - 43), 'click', '1');
  await until(async () => (await status(v3)) === 'Connected', 40000, 'connected after Yes');
  check(/accepted at the computer/.test(agent.out), 'approval: Yes in the question window connects the viewer');
  await v3.click('#connect');
  await v3.close();

  // No, and no answer at all (the test shortens the minute).
  for (const [how, act, want] of [['No', () => x('xdotool', 'key', 'Escape'), 'Declined'], ['no answer', () => {}, 'No answer']]) {
    const v = await connect({ ...full, '#pApproval': true });
    const id = await until(() => question(), 15000, 'the question window');
    act(id);
    await until(async () => (await status(v)) === want, 20000, `"${want}"`);
    check(true, `approval: ${how} shows "${want}"`);
    await shot(v, '5-' + want.toLowerCase().replace(' ', '-'));
    await v.close();
  }

  // A viewer who leaves while the question is open: nobody answered.
  const v5 = await connect({ ...full, '#pApproval': true });
  await until(() => question(), 15000, 'the question window');
  await v5.close();
  await until(() => !question(), 15000, 'the question withdrawn');

  // The audit trail: every session with the answer at the computer, on the Activity page and
  // in its CSV.
  const ends = await until(async () => {
    const r = await page.evaluate(() => fetch('/api/account/audit?kind=session.end&limit=100').then((x) => x.json()));
    return r.records.length >= 6 ? r.records : null;
  }, 15000, 'six session records');
  const answers = ends.map((r) => r.detail.answer);
  check(JSON.stringify(answers) === JSON.stringify(['not asked', 'not asked', 'accepted', 'declined', 'no answer', 'no answer']),
    `the trail has each session's answer (${answers})`);
  check(ends.every((r) => r.deviceId === deviceId && r.actor === EMAIL && r.detail.granted.includes('control') && r.detail.seconds >= 0),
    'each session record names the device, the person, the rights and the duration');
  check(ends[0].detail.endedBy === 'computer' && ends[1].detail.endedBy === 'viewer' && ends[3].detail.endedBy === 'computer' &&
    ends[4].detail.endedBy === 'computer' && ends[5].detail.endedBy === 'viewer',
    `who ended each session (${ends.map((r) => r.detail.endedBy)})`);
  await page.goto(`${t.base}/activity?kind=session`);
  await page.locator('#records tr[data-kind="session.end"]').first().waitFor();
  check((await page.locator('#records tr[data-kind="session.end"]').count()) === 6, 'the Activity page lists the six ends');
  await shot(page, '6-activity');
  const csv = await page.evaluate(() => fetch(document.getElementById('csv').href).then((x) => x.text()));
  check(csv.trim().split('\r\n').length === 13 && csv.includes(',declined,') && csv.includes(',no answer,'), 'the CSV has the twelve session records');
  await page.goto(`${t.base}/dashboard`);
  await row.locator('.pill.ok').waitFor();

  // The banner's Disconnect: the viewer is told the session was ended at the computer.
  const v6 = await connect(full);
  await until(async () => (await status(v6)) === 'Connected', 40000, 'a viewer for the banner\'s Disconnect');
  await until(() => bannerShown(), 10000, 'the banner');
  const bgeo = x('xwininfo', '-name', 'Kestrelvane remote session');
  const bx = +bgeo.match(/Absolute upper-left X: +(\d+)/)[1], by = +bgeo.match(/Absolute upper-left Y: +(\d+)/)[1];
  const bw = +bgeo.match(/Width: +(\d+)/)[1], bh = +bgeo.match(/Height: +(\d+)/)[1];
  x('xdotool', 'mousemove', String(bx + bw - 40), String(by + Math.floor(bh / 2)), 'click', '1');
  await until(async () => (await status(v6)) === 'Ended', 20000, 'the viewer ended at the computer');
  check((await v6.textContent('#hint')) === 'The person at the computer ended the session.',
    'the banner\'s Disconnect: the viewer is told the session was ended at the computer');
  await v6.close();

  // The agent dies and starts again: the viewer shows the computer offline over the dimmed last
  // picture, tries again with its back-off, and comes back with a picture by itself.
  const v7 = await connect(full);
  await until(async () => (await status(v7)) === 'Connected', 40000, 'a viewer before the agent dies');
  await until(async () => near(await centreColour(v7), [255, 0, 0]), 10000, 'red before the agent dies');
  agent.kill('SIGKILL');
  await agent.done;
  await until(async () => /^Reconnecting… attempt \d+$/.test(await status(v7)), 20000, '"Reconnecting… attempt N"');
  const hint7 = await v7.textContent('#hint');
  check(/^The computer is offline\. Trying again/.test(hint7), `the agent gone: "${await status(v7)}", "${hint7}"`);
  check(await v7.evaluate(() => !document.getElementById('lastFrame').hidden), 'the last picture stays, dimmed');
  await shot(v7, '7-viewer-offline-reconnecting');
  agent = startAgent();
  await until(() => /online — reachable from your Kestrelvane dashboard/.test(agent.out), 20000, 'the agent online again');
  await until(async () => (await status(v7)) === 'Connected', 60000, 'the viewer connected again');
  const decoded = await v7.evaluate(() => window.kestrelvane.framesDecoded);
  await until(() => v7.evaluate((n) => window.kestrelvane.framesDecoded > 2 && window.kestrelvane.framesDecoded !== n, decoded), 20000, 'frames again');
  await until(async () => near(await centreColour(v7), [255, 0, 0]), 10000, 'red again');
  check(await v7.evaluate(() => document.getElementById('lastFrame').hidden), 'the viewer comes back by itself with a picture');
  await shot(v7, '8-viewer-back');
  await v7.click('#connect');
  await v7.close();

  await page.reload();
  await row.locator('.pill.ok').waitFor();

  // Removing the device on the dashboard makes the agent link again; its viewer is told why.
  const v8 = await connect(full);
  await until(async () => (await status(v8)) === 'Connected', 40000, 'a viewer of the device to remove');
  const mark = agent.out.length;
  await row.locator('text=Remove').click();
  await page.click('#dlgOk');  // the page's own question: Remove
  await until(() => /; linking again/.test(agent.out.slice(mark)) && lastCode(mark), 20000, 'a new link code');
  check(true, 'removing the device on the dashboard makes the agent link again with a new code');
  await until(async () => (await status(v8)) === 'Ended', 20000, 'the viewer of the removed device ended');
  check((await v8.textContent('#hint')) === 'This computer was removed from the account.', 'its viewer is told the computer was removed');
  await v8.close();
  check(deviceId.length > 0, 'device id seen');
} catch (e) {
  failures++;
  console.log('FAIL ' + e.message);
  console.log('--- agent output\n' + agent.out);
} finally {
  await browser?.close();
  agent.kill('SIGINT');
  await Promise.race([agent.done, new Promise((r) => setTimeout(r, 5000))]);
  xvfb.kill();
  await t.close();
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
