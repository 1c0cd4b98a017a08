// Two people of one organisation at work, with the real agent on two tagged computers (each on a
// private X display): the owner, who requires a second factor and cannot get in without it, and
// a viewer-only person whose access is the tag "office". Each signs in in headless Chromium and
// connects: the owner's click lands on the lab computer; the viewer-only person sees the office
// computer but nothing they click or type lands there, even with control forged into the
// viewer's address, and the lab computer is out of their reach. The owner sees both sessions
// under "Connected now" and ends the other person's; a question declined at the computer and
// one nobody answers are recorded; everything is on the Activity page and in its CSV.
// Screenshots (desktop and phone size) go to KV_ARTIFACTS (default build/cloud-team-e2e).
//   node tests/e2e/cloud-team.test.mjs <path of kestrelvane-agent>     (inside netns-run.sh)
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
const { until, sleep, start, startXvfb } = require('./lib/procs.js');
const { startService, invited } = await import(path.join(ROOT, 'cloud', 'test', 'helpers.js'));
const { totp, fromBase32 } = await import(path.join(ROOT, 'cloud', 'lib', 'totp.js'));

const agentPath = process.argv[2];
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'cloud-team-e2e');
fs.mkdirSync(ART, { recursive: true });
const W = 1024, H = 640;
const OWNER = 'owner@example.org', PASSWORD = 'the owner\'s password';
const WATCHER = 'watcher@example.org';
const DESKTOP = { width: 1280, height: 860 }, PHONE = { width: 390, height: 844 };
let failures = 0, passes = 0;
const check = (ok, what) => {
  if (ok) { passes++; console.log('ok   ' + what); } else { failures++; console.log('FAIL ' + what); }
};
const status = (p) => p.textContent('#status').catch(() => '');
// Both sizes of a page, full length.
async function shots(page, name) {
  for (const [size, vp] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewportSize(vp);
    await sleep(300);
    await page.screenshot({ path: path.join(ART, `${name}-${size}.png`), fullPage: true }).catch(() => {});
  }
  await page.setViewportSize(DESKTOP);
}

const t = await startService({ quiet: true });
await t.svc.addAccount(OWNER, PASSWORD);

// One computer: a display of its own colour, the agent linked to the owner's organisation.
const computers = [];
async function computer(name, colour) {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
  x('xsetroot', '-solid', colour);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-agent-home-'));
  const agent = start(agentPath, ['-portable', '-no-browser', '-server', t.base, '-web', t.base, '-name', name, '-ask-timeout-ms', '6000'],
    { ...env, XDG_CONFIG_HOME: home, HOME: home });
  const c = { name, xvfb, env, x, home, agent };
  computers.push(c);
  const code = await until(() => (agent.out.match(/link code ([A-Z0-9]{4}-[A-Z0-9]{4})/) || [])[1], 20000, `${name}'s link code`);
  const r = await t.control('codes/approve', { userCode: code, email: OWNER, name });
  if (r.status !== 200) throw new Error('approving failed: ' + JSON.stringify(r.body));
  c.id = r.body.deviceId;
  await until(() => /online — reachable from your Kestrelvane dashboard/.test(agent.out), 20000, `${name} online`);
  // What reaches the display: xev over the whole screen.
  c.xev = () => {
    const xev = start('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'button', '-event', 'keyboard'], env);
    return until(() => { try { return /IsViewable/.test(x('xwininfo', '-name', 'Event Tester')) && xev; } catch { return false; } }, 10000, 'xev');
  };
  c.question = () => { try { return x('xdotool', 'search', '--onlyvisible', '--classname', 'kestrelvane-question').trim().split('\n')[0]; } catch { return ''; } };
  return c;
}

let owner, watcher;
try {
  const office = await computer('Office PC', '#2e7d32');
  const lab = await computer('Lab PC', '#1565c0');
  check(true, 'two agents link to the organisation and come online');

  // The owner's set-up through the API: tags, the viewer-only person limited to "office", a
  // second factor, and requiring one for owners and admins.
  const signedIn = await t.req('POST', '/api/signin', { email: OWNER, password: PASSWORD }, { Origin: t.base });
  const cookie = signedIn.headers.get('set-cookie').split(';')[0];
  const api = { email: OWNER, cookie, headers: { Cookie: cookie, Origin: t.base } };
  for (const [c, tag] of [[office, 'office'], [lab, 'lab']]) {
    const r = await t.api(api, 'POST', '/api/account/devices/tags', { id: c.id, tags: [tag] });
    if (r.status !== 200) throw new Error('tags: ' + JSON.stringify(r.body));
  }
  await invited(t, api, WATCHER, 'viewer', ['office']);
  const begin = await t.api(api, 'POST', '/api/account/2fa/begin', {});
  const key = fromBase32(begin.body.secret);
  const confirm = await t.api(api, 'POST', '/api/account/2fa/confirm', { pending: begin.body.pending, code: totp(key, Date.now()) });
  check(confirm.status === 200 && confirm.body.recoveryCodes.length === 10, 'the owner sets up a second factor');
  const req = await t.api(api, 'POST', '/api/org/settings', { require2fa: 'admins' });
  check(req.status === 200, 'the owner requires a second factor for owners and admins');

  // ---- the owner signs in: not without the second factor ----
  owner = await launch({ viewport: DESKTOP });
  const op = await owner.newPage(`${t.base}/dashboard`);
  op.on('dialog', (d) => d.accept());
  await op.waitForURL((u) => new URL(u).pathname === '/signin');
  await op.fill('#email', OWNER);
  await op.fill('#password', PASSWORD);
  await op.click('#signin button[type=submit]');
  await op.waitForSelector('#second:not([hidden])');
  const half = await op.evaluate(async () => [(await fetch('/api/account/devices')).status, (await fetch('/api/account/audit')).status]);
  check(half[0] === 401 && half[1] === 401, `with the password alone the owner reaches nothing (${half})`);
  await op.goto(`${t.base}/dashboard`);
  await op.waitForURL((u) => new URL(u).pathname === '/signin');
  check(new URL(op.url()).pathname === '/signin', 'the dashboard sends the owner back to sign in');
  await op.fill('#email', OWNER);
  await op.fill('#password', PASSWORD);
  await op.click('#signin button[type=submit]');
  await op.waitForSelector('#second:not([hidden])');
  await op.fill('#code', '000000');
  await op.click('#second button[type=submit]');
  await op.waitForSelector('#msg2:not([hidden])');
  check(/isn't right/.test(await op.textContent('#msg2')), 'a wrong code is refused');
  // The set-up used this step's code, and each code is good once: the next step's.
  await op.fill('#code', totp(key, Date.now() + 30000));
  await op.click('#second button[type=submit]');
  await op.waitForURL((u) => new URL(u).pathname === '/dashboard');
  const orow = (name) => op.locator('tr[data-id]', { hasText: name });
  await orow('Lab PC').locator('.pill.ok').waitFor();
  await orow('Office PC').locator('.pill.ok').waitFor();
  check(true, 'with the code the owner is in and sees both computers online');

  // ---- the viewer-only person ----
  watcher = await launch({ viewport: DESKTOP });
  const wp = await watcher.newPage(`${t.base}/signin`);
  await wp.fill('#email', WATCHER);
  await wp.fill('#password', 'password of ' + WATCHER);
  await wp.click('#signin button[type=submit]');
  await wp.waitForURL((u) => new URL(u).pathname === '/dashboard');
  await wp.locator('tr[data-id]', { hasText: 'Office PC' }).locator('.pill.ok').waitFor();
  const rows = await wp.locator('tr[data-id]').count();
  check(rows === 1, `the viewer-only person sees only the office computer (${rows} row(s))`);
  await wp.locator('tr[data-id]', { hasText: 'Office PC' }).locator('text=Connect').click();
  await wp.waitForSelector('#connectDialog[open]');
  check(await wp.isDisabled('#pControl') && !(await wp.isChecked('#pControl')), 'the connect dialog offers no control to the viewer-only person');
  await wp.click('#connectCancel');
  const audit = await wp.evaluate(async () => (await fetch('/api/account/audit')).status);
  check(audit === 403, 'the viewer-only person cannot read the activity');

  // The lab computer is out of reach even by its id.
  const labTry = await watcher.context.newPage();
  await labTry.goto(`${t.base}/viewer?device=${lab.id}&p=control`);
  await until(async () => (await status(labTry)) === 'Ended', 15000, 'the lab computer refused');
  check(/wasn't found/.test(await labTry.textContent('body')), 'the lab computer is "not found" for the viewer-only person');
  await labTry.close();

  // Control forged into the address: the picture comes, the input does not land.
  const wv = await watcher.context.newPage();
  await wv.goto(`${t.base}/viewer?device=${office.id}&p=control,clipboard`);
  await until(async () => (await status(wv)) === 'Connected', 40000, 'the viewer-only person connected');
  await until(() => wv.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'frames');
  check(true, 'the viewer-only person sees the office computer');
  const xo = await office.xev();
  const vbox = await wv.locator('#video').boundingBox();
  await wv.mouse.click(vbox.x + vbox.width / 2, vbox.y + vbox.height / 2);
  await wv.focus('#video').catch(() => {});
  await wv.keyboard.type('xyz');
  await sleep(2500);
  const landed = /ButtonPress|KeyPress/.test(xo.out);
  // The window does listen: a click made at the computer itself shows.
  office.x('xdotool', 'mousemove', String(W / 2), String(H / 2), 'click', '1');
  await until(() => /ButtonPress/.test(xo.out), 5000, 'the local click in xev');
  check(!landed, 'nothing the viewer-only person clicks or types lands on the computer');
  xo.kill();

  // ---- the owner on the lab computer: full rights, a click lands ----
  async function connect(page, rowName, perms) {
    await page.locator('tr[data-id]', { hasText: rowName }).locator('text=Connect').click();
    await page.waitForSelector('#connectDialog[open]');
    for (const [box, on] of Object.entries(perms)) if (!(await page.isDisabled(box))) await (on ? page.check(box) : page.uncheck(box));
    const [viewer] = await Promise.all([page.context().waitForEvent('page'), page.click('#connectOpen')]);
    await viewer.waitForLoadState();
    return viewer;
  }
  const full = { '#pControl': true, '#pClipboard': true, '#pApproval': false, '#pApps': false };
  const ov = await connect(op, 'Lab PC', full);
  await until(async () => (await status(ov)) === 'Connected', 40000, 'the owner connected');
  await until(() => ov.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'frames');
  const xl = await lab.xev();
  const obox = await ov.locator('#video').boundingBox();
  await ov.mouse.click(obox.x + obox.width / 2, obox.y + obox.height / 2);
  await until(() => /ButtonRelease event/.test(xl.out), 10000, 'the owner\'s click on the lab display');
  const m = xl.out.match(/ButtonPress event[^]*?root:\((\d+),(\d+)\)/);
  check(m && Math.abs(+m[1] - W / 2) <= 2 && Math.abs(+m[2] - H / 2) <= 2, `the owner's click lands at the picture's point (${m && m.slice(1)})`);
  xl.kill();

  // ---- who is on now: both sessions, with their rights; the owner ends the other one ----
  await op.bringToFront();
  await until(async () => (await op.locator('#live tbody tr').count()) === 2, 10000, 'two live sessions on the dashboard');
  const liveText = await op.textContent('#live');
  check(liveText.includes(WATCHER) && liveText.includes(OWNER) && /view only/.test(liveText) && /control/.test(liveText),
    'the dashboard lists both sessions: who, and the rights (view only for the viewer-only person)');
  await shots(op, 'live-sessions');
  await op.locator('#live tbody tr', { hasText: WATCHER }).locator('button', { hasText: 'End' }).click();
  await op.click('#dlgOk');
  await until(async () => ['Ended', 'Disconnected'].includes(await status(wv)), 15000, 'the watcher\'s session ended');
  await until(async () => (await op.locator('#live tbody tr').count()) === 1, 10000, 'one live session left');
  check(true, 'the owner ends the viewer-only person\'s session from the dashboard');
  await wv.close();
  await ov.click('#connect');
  await until(() => /session \d+: viewer left/.test(lab.agent.out), 10000, 'the owner left');
  await ov.close();

  // ---- the questions at the computer: declined at the office, unanswered at the lab ----
  const wq = await connect(wp, 'Office PC', { '#pApproval': true });
  await until(async () => (await status(wq)) === 'Waiting for the person at the computer…', 15000, 'waiting');
  await until(() => office.question(), 15000, 'the question at the office');
  office.x('xdotool', 'key', 'Escape');
  await until(async () => (await status(wq)) === 'Declined', 20000, '"Declined"');
  check(true, 'the office computer declines the viewer-only person ("Declined")');
  await wq.close();
  const oq = await connect(op, 'Lab PC', { ...full, '#pApproval': true });
  await until(() => lab.question(), 15000, 'the question at the lab');
  await until(async () => (await status(oq)) === 'No answer', 20000, '"No answer"');
  check(true, 'nobody answers at the lab computer ("No answer")');
  await oq.close();

  // ---- the Activity page and its CSV ----
  const ends = await until(async () => {
    const r = await op.evaluate(() => fetch('/api/account/audit?kind=session.end&limit=100').then((x) => x.json()));
    return r.records.length >= 4 ? r.records : null;
  }, 15000, 'four session records');
  const story = ends.map((r) => [r.actor, r.deviceName, r.detail.answer, r.detail.endedBy]);
  const want = [[WATCHER, 'Office PC', 'not asked', OWNER], [OWNER, 'Lab PC', 'not asked', 'viewer'],
    [WATCHER, 'Office PC', 'declined', 'computer'], [OWNER, 'Lab PC', 'no answer', 'computer']];
  check(JSON.stringify(story) === JSON.stringify(want), `the trail tells each session: who, where, the answer, who ended it (${JSON.stringify(story)})`);
  check(ends[0].detail.asked.includes('control') && !ends[0].detail.granted.includes('control') && ends[1].detail.granted.includes('control'),
    'the trail shows the viewer-only person asked for control and was not granted it; the owner was');
  const signins = await op.evaluate(() => fetch('/api/account/audit?kind=signin&limit=100').then((x) => x.json()));
  const kinds = signins.records.map((r) => `${r.kind} ${r.actor}`);
  check(kinds.includes(`signin.second-fail ${OWNER}`) && kinds.includes(`signin.second ${OWNER}`) && kinds.includes(`signin.ok ${WATCHER}`),
    'the sign-ins are recorded: the wrong code, the second factor, the viewer-only person');
  await op.goto(`${t.base}/activity?kind=session`);
  await op.locator('#records tr[data-kind="session.end"]').first().waitFor();
  const shown = await op.locator('#records tr[data-kind="session.end"]').count();
  const pageText = await op.textContent('#records');
  check(shown === 4 && pageText.includes(WATCHER) && pageText.includes(OWNER), `the Activity page lists both people's sessions (${shown} ends)`);
  await shots(op, 'activity');
  const csv = await op.evaluate(() => fetch(document.getElementById('csv').href).then((x) => x.text()));
  const lines = csv.trim().split('\r\n');
  check(lines.length === 9 && lines.some((l) => l.includes(WATCHER) && l.includes(',declined,')) && lines.some((l) => l.includes(OWNER) && l.includes(',no answer,')),
    `the CSV has the eight session records of both people (${lines.length - 1})`);
} catch (e) {
  failures++;
  console.log('FAIL ' + (e.stack || e.message));
  for (const c of computers) console.log(`--- ${c.name} output\n${c.agent.out.slice(-4000)}`);
} finally {
  await owner?.close();
  await watcher?.close();
  for (const c of computers) c.agent.kill('SIGINT');
  await Promise.race([Promise.all(computers.map((c) => c.agent.done)), sleep(5000)]);
  for (const c of computers) { c.xvfb.kill(); fs.rmSync(c.home, { recursive: true, force: true }); }
  await t.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
