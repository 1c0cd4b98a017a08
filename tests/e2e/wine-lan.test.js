// The Windows agent executable under Wine, as a person uses the LAN test mode: the .exe prints
// its version and rejects unknown command words, serves its viewer page, and headless Chromium
// (on Linux) connects with the printed address. The Wine desktop shows a test window of a known
// colour; the video must show that colour, a click in the video must land in the window, and text
// the viewer puts on the clipboard must appear on the Windows clipboard.
//   node wine-lan.test.js <wine> <kestrelvane-agent.exe> <test window .exe> <artefact folder>
// Runs inside netns-run.sh and wine-netns.sh (a Wine server and X display of its own inside the
// namespace), with the WINEPREFIX of a Wine set-up (scripts/test.sh).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');
const { launch } = require('./lib/browser');
const { until, start } = require('./lib/procs');

const [wine, agentExe, windowExe, artefacts] = process.argv.slice(2);
const COLOUR = [0x20, 0xc0, 0x60];
const PORT = 18090;
let failures = 0, passes = 0;

function check(ok, what) {
  if (ok) { passes++; console.log('ok   ' + what); } else { failures++; console.log('FAIL ' + what); }
}
const near = (c, want) => c && c.every((v, i) => Math.abs(v - want[i]) < 40);
// A run of the .exe to its end: exit code, standard output and error.
const run = (...args) => new Promise((resolve) => {
  execFile(wine, [agentExe, ...args], { timeout: 60000 }, (err, stdout, stderr) =>
    resolve({ code: err ? err.code : 0, stdout, stderr }));
});
// The colour at (fx, fy), fractions of the picture, read back through a canvas.
async function colourAt(page, fx, fy) {
  return page.evaluate(([fx, fy]) => {
    const v = document.getElementById('video');
    if (!v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [fx, fy]);
}

(async () => {
  fs.mkdirSync(artefacts, { recursive: true });
  let agent, target, browser;
  try {
    const version = await run('version');
    check(version.code === 0 && version.stdout.trim() === 'Kestrelvane agent 1.0.2',
      `"version" prints the version (${JSON.stringify(version.stdout.trim())}, exit ${version.code})`);
    const unknown = await run('frobnicate');
    check(unknown.code === 2 && unknown.stderr.includes('unknown command "frobnicate"'),
      `an unknown command word exits 2 (exit ${unknown.code}, ${JSON.stringify(unknown.stderr.trim())})`);

    target = start(wine, [windowExe]);
    const ready = await until(() => target.out.match(/ready (\d+) (\d+)/), 30000, 'the test window');
    const W = +ready[1], H = +ready[2];

    agent = start(wine, [agentExe, '-lan', '-addr', `127.0.0.1:${PORT}`]);
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 30000, 'the start lines');
    check(/^http:\/\/localhost:\d+\/#k=[A-Za-z0-9_-]{32}$/.test(url), `-lan prints its address with the access key (${url})`);

    browser = await launch({ viewport: { width: 1280, height: 1100 } });
    const page = await browser.newPage(url);
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 60000, '"Connected"');
    check(true, 'Chromium connects to the agent under Wine');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 30000, 'decoded frames');
    const size = await page.evaluate(() => [window.kestrelvane.frameWidth, window.kestrelvane.frameHeight]);
    check(size[0] > 0 && size[1] > 0, `frames decode (${size})`);
    await until(async () => near(await colourAt(page, 0.5, 0.6), COLOUR), 20000, 'the window colour')
      .catch(async (e) => { console.log('colour: ' + JSON.stringify(await colourAt(page, 0.5, 0.6))); throw e; });
    check(true, 'the video shows the Win32 test window\'s colour');
    await page.screenshot({ path: path.join(artefacts, 'wine-lan-viewer.png') });

    // A click in the video lands in the window, at the matching point of the Wine screen.
    // The picture inside the video element (scaled to fit, centred).
    const box = await page.locator('#video').boundingBox();
    const scale = Math.min(box.width / size[0], box.height / size[1]);
    const pic = { x: box.x + (box.width - size[0] * scale) / 2, y: box.y + (box.height - size[1] * scale) / 2,
      w: size[0] * scale, h: size[1] * scale };
    await page.mouse.click(pic.x + pic.w * 0.5, pic.y + pic.h * 0.6);
    const click = await until(() => target.out.match(/click (-?\d+) (-?\d+)/), 15000, 'the click in the window');
    const [cx, cy] = [+click[1], +click[2]];
    check(Math.abs(cx - W * 0.5) <= 3 && Math.abs(cy - H * 0.6) <= 3,
      `a click in the video lands in the window at the matching point (${cx},${cy} of ${W}x${H})`);

    // Clipboard text from the viewer reaches the Windows clipboard.
    await page.evaluate(() => {
      window.kestrelvane.dc.send(JSON.stringify({ t: 'clipsync', on: true }));
      window.kestrelvane.dc.send(JSON.stringify({ t: 'clip', s: 'from the viewer \u00e9' }));
    });
    await until(() => target.out.includes('clipboard from the viewer \u00e9'), 15000, 'the text on the Wine clipboard');
    check(true, 'text the viewer sends with "clip" appears on the Wine clipboard');
    // Wine has neither desktop duplication nor Microsoft's encoder: both fallbacks are in use.
    check(/capturing \S+ \(GDI\)/.test(agent.out), 'the capture log line names the GDI fallback');
    check(/encoding with OpenH264 software/.test(agent.out) && /encoding H\.264 .*OpenH264 software/.test(agent.out),
      'the encoder fallback is logged once and named in the encoding line');
  } catch (e) {
    failures++;
    console.log('FAIL ' + e.message);
    if (browser) {
      try {
        const p = browser.context.pages()[0];
        await p.screenshot({ path: path.join(artefacts, 'wine-lan-viewer-failed.png') });
      } catch (_) {}
    }
  } finally {
    if (agent) console.log('--- agent output\n' + agent.out);
    if (target) console.log('--- test window output\n' + target.out);
    if (browser) await browser.close();
    for (const p of [agent, target]) if (p) p.kill();
    await Promise.all([agent, target].filter(Boolean).map((p) => p.done));
  }
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
})();
