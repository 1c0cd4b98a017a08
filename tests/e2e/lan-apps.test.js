// A viewer limited to one application, end to end: the agent in LAN mode started with
// -lanapps on a private X display with a window manager (openbox) and windows of two test
// applications; headless Chromium as the viewer. Only the allowed application's window shows,
// clicks elsewhere and typing while the other application has the focus are dropped.
//   node lan-apps.test.js <agent> <kv_appwin_a> <kv_appwin_b> <folder for screenshots>
'use strict';

const { spawn, execFileSync } = require('child_process');
const path = require('path');
const { launch } = require('./lib/browser');
const { check, fail, failed, finish } = require('./lib/checks');
const { until, start, startXvfb } = require('./lib/procs');

const [agentPath, appA, appB, shots] = process.argv.slice(2);
const W = 1280, H = 720;
// The colour of the video at a point of the screen, read back through a canvas.
async function colourAt(page, sx, sy) {
  return page.evaluate(([sx, sy, W, H]) => {
    const v = document.getElementById('video');
    if (!v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(Math.floor(sx * c.width / W), Math.floor(sy * c.height / H), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [sx, sy, W, H]);
}
const near = (c, want) => c && Math.abs(c[0] - want[0]) < 40 && Math.abs(c[1] - want[1]) < 40 && Math.abs(c[2] - want[2]) < 40;
const RED = [255, 0, 0], BLACK = [0, 0, 0];

// A test application: its window id is the first line it prints, then "key N" and "button N".
function app(exe, title, x, y, rgb, env) {
  const p = spawn(exe, [title, String(x), String(y), '500', '350', rgb], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  p.out = '';
  p.stdout.on('data', (d) => (p.out += d));
  return p;
}

(async () => {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
  // The window manager says when its start-up is over: windows mapped earlier may be missed.
  const wm = start('openbox', ['--sm-disable', '--startup', 'echo openbox-started'], env);
  let agent, browser, a, b;
  try {
    await until(() => /openbox-started/.test(wm.out), 10000, 'the window manager');
    x('xsetroot', '-solid', '#00ff00');
    // alpha (allowed) and beta overlap; beta starts on top and focused.
    a = app(appA, 'alpha', 40, 40, 'ff0000', env);
    const wa = (await until(() => (a.out.match(/^(\d+)\n/) || [])[1], 10000, 'alpha'));
    b = app(appB, 'beta', 400, 250, '0000ff', env);
    const wb = (await until(() => (b.out.match(/^(\d+)\n/) || [])[1], 10000, 'beta'));
    x('xdotool', 'windowactivate', '--sync', wb);
    const alphaOnly = [200, 150], overlap = [470, 330], betaOnly = [800, 500], desktop = [1100, 100];

    agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18081', '-lanapps', path.basename(appA)], env);
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    check(agent.out.includes('the viewer sees and controls only ' + path.basename(appA)), 'the agent says what the viewer is limited to');
    browser = await launch({ viewport: { width: 1280, height: 800 } });
    const page = await browser.newPage(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
    const colours = async () => Promise.all([alphaOnly, overlap, betaOnly, desktop].map(([sx, sy]) => colourAt(page, sx, sy)));
    let seen;
    await until(async () => {
      seen = await colours();
      return near(seen[0], RED) && near(seen[1], BLACK) && near(seen[2], BLACK) && near(seen[3], BLACK);
    }, 10000, 'the masked picture').catch((e) => { console.log('colours: ' + JSON.stringify(seen)); throw e; });
    check(true, 'alpha shows red; beta, alpha under beta and the desktop are black');
    await page.screenshot({ path: path.join(shots, 'lan-apps-masked.png') });

    // Input: the video's point for a screen point.
    const box = await page.locator('#video').boundingBox();
    const at = ([sx, sy]) => [box.x + sx * box.width / W, box.y + sy * box.height / H];
    await page.mouse.click(...at(betaOnly));
    await page.keyboard.press('KeyB');
    // The marker: a click on alpha passes (and gives alpha the focus and the top).
    await page.mouse.click(...at(alphaOnly));
    await until(() => /button 1/.test(a.out), 10000, 'the click on alpha');
    check(!/button|key/.test(b.out), 'a click on beta and typing while beta has the focus are dropped');
    check(!/key/.test(a.out), 'alpha got no typing while beta had the focus');

    await until(async () => near(await colourAt(page, ...overlap), RED), 10000, 'alpha on top');
    check(true, 'alpha raised over beta shows where it covers beta');
    await page.keyboard.press('KeyA');
    await until(() => /key \d+/.test(a.out), 10000, 'typing into alpha');
    check(true, 'typing reaches alpha while it has the focus');

    // beta in front again: typing is dropped once the mask has seen it (the overlap goes black).
    x('xdotool', 'windowactivate', '--sync', wb);
    await until(async () => near(await colourAt(page, ...overlap), BLACK), 10000, 'beta on top');
    const keysBefore = (a.out.match(/key \d+/g) || []).length;
    await page.keyboard.press('KeyC');
    await page.mouse.click(...at(alphaOnly));
    await until(() => (a.out.match(/button 1/g) || []).length >= 2, 10000, 'the second click on alpha');
    check((a.out.match(/key \d+/g) || []).length === keysBefore && !/key/.test(b.out),
      'typing while beta has the focus reaches nobody');
    await page.screenshot({ path: path.join(shots, 'lan-apps-end.png') });
    void wa;
  } catch (e) {
    fail(e);
    if (agent) console.log('--- agent output\n' + agent.out);
  } finally {
    if (browser) await browser.close();
    for (const p of [agent, a, b, wm]) if (p) p.kill();
    xvfb.kill();
  }
  finish();
})();
