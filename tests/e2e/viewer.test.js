// The LAN page against the real agent: the remote pointer (moved and reshaped on the X display,
// seen as the viewer's cursor and drawn over the picture in view only), and a connection that
// drops while the agent is stopped and comes back by itself when it runs again. Screenshots of
// the viewer at a desktop and a phone's size go to the artefacts folder.
//   node viewer.test.js <path of kestrelvane-agent> <artefacts folder>     (inside netns-run.sh)
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { launch } = require('./lib/browser');
const { check, fail, finish } = require('./lib/checks');
const { until, start, startXvfb } = require('./lib/procs');

const agentPath = process.argv[2];
const ART = process.argv[3] || path.join(process.cwd(), 'viewer-e2e');
fs.mkdirSync(ART, { recursive: true });
const W = 1280, H = 720;

(async () => {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  x('xsetroot', '-solid', '#3060a0', '-cursor_name', 'left_ptr');
  x('xdotool', 'mousemove', '100', '100');
  const agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18090'], env);
  let browser;
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    check(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Kestrelvane agent /.test(agent.out), 'the console starts with the agent\'s name');
    browser = await launch({ viewport: { width: 1280, height: 800 } });
    const page = await browser.newPage(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
    const cursor = () => page.evaluate(() => ({ ...window.kestrelvane.cursor }));

    // The X pointer moves: the viewer hears where, on the picture's scale.
    x('xdotool', 'mousemove', '640', '360');
    let c = await until(async () => { const v = await cursor(); return v.v && Math.abs(v.x * W - 640) < 2 && Math.abs(v.y * H - 360) < 2 && v; }, 10000, 'the pointer at 640,360');
    check(c.shapes >= 1, `the pointer's shape arrived (${c.shapes} shape(s), id ${c.id})`);
    // Moved at the computer, with the local pointer away from the picture: drawn over it.
    const drawnAt = () => page.evaluate(() => {
      const img = document.getElementById('cursor'), v = document.getElementById('video');
      if (img.hidden) return null;
      const r = v.getBoundingClientRect(), s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
      const left = r.left + (r.width - v.videoWidth * s) / 2, top = r.top + (r.height - v.videoHeight * s) / 2;
      const st = window.getComputedStyle(img);
      // The hot spot's place in remote pixels: the image's corner plus its hot spot.
      return { x: (img.getBoundingClientRect().left - left) / s, y: (img.getBoundingClientRect().top - top) / s, w: parseFloat(st.width) / s };
    });
    const d = await until(drawnAt, 5000, 'the pointer drawn over the picture');
    check(d.x <= 640 && d.x > 640 - 32 && d.y <= 360 && d.y > 360 - 32, `drawn where the X pointer is (${Math.round(d.x)},${Math.round(d.y)})`);
    const css1 = await page.evaluate(() => document.getElementById('video').style.cursor);
    check(/^url\("data:image\/png;base64,/.test(css1), 'in control the local pointer takes the remote shape');

    // Another shape: the text cursor of an xterm window under the pointer. (A cursor that
    // xsetroot sets on the root and frees at once cannot be read back from Xvfb.)
    const id1 = (await cursor()).id;
    const term = start('xterm', ['-geometry', '40x10+0+0'], env);
    await until(() => { try { return /Map State: IsViewable/.test(x('xwininfo', '-name', 'xterm')); } catch (e) { return false; } }, 10000, 'the xterm window');
    x('xdotool', 'mousemove', '60', '60');
    c = await until(async () => { const v = await cursor(); return v.id !== id1 && v; }, 10000, 'a new shape');
    check(c.shapes >= 2 && (await page.evaluate(() => document.getElementById('video').style.cursor)) !== css1,
      `a shape change reaches the viewer as a new shape (id ${id1} → ${c.id})`);
    // The first shape again: known, not sent twice.
    x('xdotool', 'mousemove', '640', '360');
    await until(async () => (await cursor()).id === id1, 10000, 'the first shape again');
    check((await cursor()).shapes === c.shapes, 'a shape seen before keeps its id and is not sent again');

    // View only: the local cursor is plain and the pointer is drawn at its place.
    await page.check('#viewOnly');
    x('xdotool', 'mousemove', '200', '500');
    await until(async () => { const v = await cursor(); return Math.abs(v.x * W - 200) < 2 && v.overlay; }, 10000, 'drawn in view only');
    check((await cursor()).css === '', 'in view only the local cursor stays plain');
    check(await page.isVisible('#viewOnlyBadge'), 'view only is shown');
    await page.screenshot({ path: path.join(ART, 'desktop-viewer.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    const [wide, win] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    check(wide <= win, `no sideways scrolling on a phone (${wide} in ${win})`);
    await page.screenshot({ path: path.join(ART, 'phone-viewer.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.uncheck('#viewOnly');
    term.kill();

    // The agent stops answering (stopped, not ended): the viewer keeps the picture dimmed and
    // tries again; once the agent runs again it is back by itself.
    process.kill(agent.pid, 'SIGSTOP');
    try {
      await until(async () => /^Reconnecting… attempt \d+$/.test(await page.textContent('#status')), 30000, '"Reconnecting… attempt N"');
      check(true, `a dropped connection reads "${await page.textContent('#status')}"`);
      check(await page.isVisible('#lastFrame'), 'the last picture stays, dimmed');
      await page.screenshot({ path: path.join(ART, 'desktop-reconnecting.png') });
    } finally {
      process.kill(agent.pid, 'SIGCONT');
    }
    await until(async () => (await page.textContent('#status')) === 'Connected', 60000, '"Connected" again');
    await page.waitForTimeout(1500);  // the statistics count the new connection's frames
    const f0 = await page.evaluate(() => window.kestrelvane.framesDecoded);
    x('xsetroot', '-solid', '#a03060');
    await until(async () => (await page.evaluate(() => window.kestrelvane.framesDecoded)) > f0, 20000, 'new frames');
    check(true, 'the viewer reconnects by itself when the agent is back');
  } catch (e) {
    fail(e);
    console.log('--- agent output\n' + agent.out);
  } finally {
    if (browser) await browser.close();
    agent.kill('SIGCONT');
    agent.kill();
    xvfb.kill();
  }
  finish();
})();
