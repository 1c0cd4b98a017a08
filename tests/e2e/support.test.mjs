// Quick support end to end, as the two people use it: the agent started with "support" on a
// private X display shows a code in its window (read from the window and the log), a signed-in
// helper enters it on the service's support page, the question window at the computer is
// answered Yes (through XTest), the window turns to the connected state with the helper's
// text, video plays, End session in the window ends the session, the same code connects
// again, and closing the window ends everything and the program. A code the server expires
// shows the expiry text; an unreachable server shows the problem text. Screenshots of the
// window in each state (and of the viewer) go to KV_ARTIFACTS.
//   node tests/e2e/support.test.mjs <kestrelvane-agent> <kv_xshot>     (inside netns-run.sh)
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

const [agentPath, xshotPath] = process.argv.slice(2);
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'support-e2e');
fs.mkdirSync(ART, { recursive: true });
const W = 1280, H = 720;
const EMAIL = 'helper@example.org', PASSWORD = 'a password for tests';
let failures = 0, passes = 0;
const check = (ok, what) => {
  if (ok) { passes++; console.log('ok   ' + what); } else { failures++; console.log('FAIL ' + what); }
};
const status = (p) => p.textContent('#status').catch(() => '');

const t = await startService();
await t.svc.addAccount(EMAIL, PASSWORD);
const xvfb = await startXvfb(W, H);
const env = { DISPLAY: xvfb.display, LC_ALL: 'C.UTF-8' };
const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
x('xsetroot', '-solid', '#ff0000');

// One quick-support run of the agent with a home of its own (the log file is in its state folder).
// byName: started through a link named for quick support, with no command word.
function startAgent(server, byName = false) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-support-home-'));
  let exe = agentPath, args = ['support', '-server', server, '-name', 'Helpdesk PC', '-ask-timeout-ms', '15000'];
  if (byName) {
    exe = path.join(home, 'Kestrelvane Quick Support');
    fs.symlinkSync(agentPath, exe);
    args = args.slice(1);
  }
  const p = start(exe, args,
    { ...env, HOME: home, XDG_STATE_HOME: path.join(home, 'state') });
  p.home = home;
  p.log = () => { try { return fs.readFileSync(path.join(home, 'state', 'kestrelvane', 'logs', 'quick-support.log'), 'utf8'); } catch { return ''; } };
  p.exited = null;
  p.done.then((code) => { p.exited = code; });
  return p;
}
const supportWindow = () => { try { return x('xdotool', 'search', '--onlyvisible', '--classname', 'kestrelvane-quick-support').trim().split('\n')[0]; } catch { return ''; } };
const prop = (win, name) => {
  try {
    const out = x('xprop', '-id', win, name);
    const m = out.match(/= "(.*)"\s*$/s);
    return m ? JSON.parse('"' + m[1] + '"') : '';
  } catch { return ''; }
};
const windowState = (win) => ({
  code: prop(win, '_KESTRELVANE_SUPPORT_CODE'),
  status: prop(win, '_KESTRELVANE_SUPPORT_STATUS'),
  state: prop(win, '_KESTRELVANE_SUPPORT_STATE'),
});
const geometry = (win) => {
  const g = x('xwininfo', '-id', win);
  return { x: +g.match(/Absolute upper-left X: +(\d+)/)[1], y: +g.match(/Absolute upper-left Y: +(\d+)/)[1],
    w: +g.match(/Width: +(\d+)/)[1], h: +g.match(/Height: +(\d+)/)[1] };
};
const shotWindow = (name) => { try { execFileSync(xshotPath, [xvfb.display, 'KestrelvaneQuickSupport', path.join(ART, name + '.png')]); } catch { /* logged by the checks */ } };
// The window's one button (at 96 dpi: x 24 to 416, y 296 to 338).
const clickButton = (win) => { const g = geometry(win); x('xdotool', 'mousemove', String(g.x + 220), String(g.y + 317), 'click', '1'); };
const question = () => { try { return x('xdotool', 'search', '--onlyvisible', '--classname', 'kestrelvane-question').trim().split('\n')[0]; } catch { return ''; } };
const answerYes = async () => {
  const q = await until(() => question(), 20000, 'the question window');
  const g = geometry(q);
  // Yes: the left of the two buttons at the bottom (24 to 214, 64 to 22 above the bottom).
  x('xdotool', 'mousemove', String(g.x + 119), String(g.y + g.h - 43), 'click', '1');
};

const agents = [];
let browser;
try {
  // The code, in the window and in the log.
  const agent = startAgent(t.base);
  agents.push(agent);
  const win = await until(() => supportWindow(), 20000, 'the support window');
  const code = await until(() => (agent.log().match(/quick support code (\d{3} \d{3} \d{3})/) || [])[1], 20000, 'the code in the log');
  await until(() => windowState(win).code === code, 10000, 'the code in the window');
  await until(() => /Waiting for your helper to connect/.test(windowState(win).status) && windowState(win).state === '1', 20000, 'waiting');
  check(true, `the window shows the code ${code} and waits for the helper`);
  check(/Kestrelvane 1\.0\.2 quick support/.test(agent.log()), 'the log names the version and the mode');
  shotWindow('1-waiting');

  // The helper signs in and enters the code on the support page.
  browser = await launch({ viewport: { width: 1280, height: 860 } });
  const page = await browser.newPage(`${t.base}/support`);
  if (!/\/support/.test(page.url()) || await page.locator('#email').count()) {
    await page.fill('#email', EMAIL);
    await page.fill('#password', PASSWORD);
    await page.click('button[type=submit]');
  }
  await page.waitForURL(/\/(support|dashboard)/);
  if (!/\/support/.test(page.url())) await page.goto(`${t.base}/support`);
  const helpOnce = async () => {
    await page.goto(`${t.base}/support`);
    await page.fill('#supportCode', code);
    const [viewer] = await Promise.all([
      page.waitForURL(/\/viewer\?/).then(() => page),
      page.click('#supportForm button[type=submit]'),
    ]);
    return viewer;
  };
  let v = await helpOnce();
  await until(async () => (await status(v)) === 'Waiting for the person at the computer…', 20000, 'the helper waiting');
  await answerYes();
  await until(async () => (await status(v)) === 'Connected', 40000, 'the helper connected');
  check(/accepted at the computer/.test(agent.log()), 'the person at the computer answers Yes in the question window');
  await until(() => windowState(win).state === '2', 20000, 'the connected state');
  check(windowState(win).status === `${EMAIL} is controlling this computer`, `the window reads "${windowState(win).status}"`);
  check(windowState(win).code === code, 'the code stays shown while connected');
  await until(() => v.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  const size = await v.evaluate(() => [window.kestrelvane.frameWidth, window.kestrelvane.frameHeight]);
  check(size[0] === W && size[1] === H, `video plays the X screen (${size})`);
  shotWindow('2-connected');
  await v.screenshot({ path: path.join(ART, 'viewer-connected.png') }).catch(() => {});

  // End session in the window ends the session; the window stays and waits again.
  clickButton(win);
  await until(async () => ['Ended', 'Disconnected'].includes(await status(v)), 20000, 'the helper ended');
  check((await v.textContent('#hint')) === 'The person at the computer ended the session.', 'the helper is told the session was ended at the computer');
  await until(() => windowState(win).state === '1', 10000, 'waiting again');
  check(windowState(win).status === 'Session ended. Your helper can connect again with the same code.', 'End session ends the session and the window says so');
  check(/remote session ended from this computer/.test(agent.log()), 'the log says the session was ended from this computer');
  check(agent.exited === null && supportWindow() === win, 'the window stays open after End session');
  shotWindow('3-session-ended');

  // The same code again; then the window is closed while the helper is connected.
  v = await helpOnce();
  await answerYes();
  await until(async () => (await status(v)) === 'Connected', 40000, 'the helper connected again');
  await until(() => windowState(win).state === '2', 20000, 'connected again');
  check(true, 'the same code connects again');
  x('xdotool', 'windowclose', win);
  const exitCode = await Promise.race([agent.done, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
  check(exitCode === 0, `closing the window ends the program (exit ${exitCode})`);
  if (exitCode !== 0) console.log('--- agent output (end)\n' + agent.out.slice(-4000));
  await until(async () => ['Ended', 'Disconnected'].includes(await status(v)), 20000, 'the helper ended by the close');
  check((await v.textContent('#hint')) === 'The person at the computer ended the session.', 'closing the window ends the helper\'s session, and the helper is told so');
  const state = (await t.req('GET', '/control/state')).body;
  check(Array.isArray(state.support) && !state.support.some((s) => s.display === code), 'the service forgot the code ("close")');
  await v.screenshot({ path: path.join(ART, 'viewer-ended.png') }).catch(() => {});

  // A code the server expires: the window says so and the program stays until it is closed.
  const second = startAgent(t.base);
  agents.push(second);
  const win2 = await until(() => supportWindow(), 20000, 'the second window');
  const code2 = await until(() => (second.log().match(/quick support code (\d{3} \d{3} \d{3})/) || [])[1], 20000, 'the second code');
  await until(() => windowState(win2).state === '1', 20000, 'the second run waiting');
  const r = await t.control('support/expire', { code: code2.replace(/ /g, '') });
  check(r.status === 200, 'the service expires the code');
  await until(() => windowState(win2).state === '3', 20000, 'the expiry shown');
  check(windowState(win2).status === 'This code expired. Close and open the app again for a new one.', `expired: "${windowState(win2).status}"`);
  shotWindow('4-expired');
  // Still running: the Close below must be what ends it (exit 0 after the click).
  check(second.exited === null && supportWindow() === win2, 'the program keeps running with the expired code');
  clickButton(win2);
  const exit2 = await Promise.race([second.done, new Promise((res) => setTimeout(() => res('timeout'), 15000))]);
  check(exit2 === 0, `Close ends the program (exit ${exit2})`);

  // Started by a program named for quick support, with no server: the problem text, and the
  // Close button ends the program at once.
  const third = startAgent('http://127.0.0.1:9', true);
  agents.push(third);
  const win3 = await until(() => supportWindow(), 20000, 'the third window');
  await until(() => windowState(win3).state === '3', 20000, 'the problem state');
  check(/Can't reach Kestrelvane\. Check the internet connection/.test(windowState(win3).status), `unreachable: "${windowState(win3).status}"`);
  check(true, 'a program named "Kestrelvane Quick Support" started without a command word runs quick support');
  check(/quick support: /.test(third.log()), 'the failed request is logged');
  shotWindow('5-unreachable');
  clickButton(win3);
  const exit3 = await Promise.race([third.done, new Promise((res) => setTimeout(() => res('timeout'), 15000))]);
  check(exit3 === 0, `Close during the retry wait ends the program (exit ${exit3})`);
} catch (e) {
  failures++;
  console.log('FAIL ' + e.message);
  for (const a of agents) console.log('--- agent log\n' + a.log() + '\n--- agent output\n' + a.out);
} finally {
  await browser?.close();
  for (const a of agents) {
    if (a.exited === null) a.kill('SIGKILL');
    fs.rmSync(a.home, { recursive: true, force: true });
  }
  xvfb.kill();
  await t.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
