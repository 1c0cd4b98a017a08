// The agent on a Wayland desktop (headless Sway, PipeWire, the desktop portal with its wlroots
// backend): the LAN page shows the compositor's red background, a click in the video lands at
// the matching point of a Wayland client of the test (wev reports it), keys and typed text
// arrive, and a second run of the agent starts from the stored restore token even though the
// portal could no longer ask anyone. Screenshots go to the artefacts folder.
//   wayland-desktop.sh node wayland.test.js <kestrelvane-agent> <artefacts folder>   (inside netns-run.sh)
'use strict';

const fs = require('fs');
const path = require('path');
const { launch } = require('./lib/browser');
const { check, fail, finish } = require('./lib/checks');
const { sleep, until, start } = require('./lib/procs');

const agentPath = process.argv[2];
const ART = process.argv[3] || path.join(process.env.KV_WAYLAND_DIR, 'artefacts');
const DIR = process.env.KV_WAYLAND_DIR;
const W = 1280, H = 720;
const tokenPath = path.join(process.env.XDG_CONFIG_HOME, 'kestrelvane', 'screencast.token');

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
const near = (c, want) => c && Math.abs(c[0] - want[0]) < 40 && Math.abs(c[1] - want[1]) < 40 && Math.abs(c[2] - want[2]) < 40;

// One agent run and one viewer: connected, frames decoded. Returns { agent, browser, page }.
async function connect(addr) {
  const agent = start(agentPath, ['-lan', '-addr', addr]);
  const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 15000, 'the start lines')
    .catch((e) => { console.log(agent.out); throw e; });
  const browser = await launch({ viewport: { width: 1280, height: 800 } });
  const page = await browser.newPage(url);
  await page.click('#connect');
  await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
  await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 30000, 'decoded frames')
    .catch((e) => { console.log(agent.out); throw e; });
  return { agent, browser, page };
}

async function stop(run) {
  await run.browser.close();
  run.agent.kill();
  await run.agent.done;
}

// xdg-desktop-portal-wlr 0.7 (Debian 12) starts a screen cast only when the compositor's
// screencopy offers a DMA-BUF format, which wlroots does only with a GPU (a DRM render node);
// software rendering (pixman) offers shared memory alone, and Start fails. The agent then
// captures through the compositor's screencopy itself, and the restore step has nothing to test.
const renderNode = () => { try { return fs.readdirSync('/dev/dri').some((n) => n.startsWith('renderD')); } catch (e) { return false; } };
const viaPortal = renderNode();

(async () => {
  fs.mkdirSync(ART, { recursive: true });
  const first = await connect('127.0.0.1:18090');
  const { agent, page } = first;
  try {
    if (viaPortal) {
      check(/capturing monitor 1 \(Wayland portal, PipeWire\)/.test(agent.out), 'the capture line names the Wayland portal and PipeWire');
    } else {
      check(/capture: Start: the portal failed the request|the portal cannot cast here \(Start: the portal failed the request\)/.test(agent.out),
        'the agent asks the portal first and logs why it got no screen cast');
      check(/capturing monitor 1 \(Wayland screencopy\)/.test(agent.out), 'the capture line names the compositor\'s screencopy');
    }
    check(/clipboard: on Wayland/.test(agent.out), 'the log says where the clipboard comes from on Wayland');
    const size = await page.evaluate(() => [window.kestrelvane.frameWidth, window.kestrelvane.frameHeight]);
    check(size[0] === W && size[1] === H, `decoded frame size is the output's (${size})`);
    await until(async () => near(await colourAt(page, 0.5, 0.25), [255, 0, 0]), 15000, 'red')
      .catch(async (e) => { console.log('colour: ' + JSON.stringify(await colourAt(page, 0.5, 0.25))); throw e; });
    check(true, 'the browser sees the red background the compositor draws');
    await page.screenshot({ path: path.join(ART, 'wayland-background.png') });

    // A Wayland client of the test fills the output and reports what reaches it.
    const wev = start('stdbuf', ['-oL', 'wev']);
    await until(() => /wl_surface|configure/.test(wev.out), 10000, 'the wev window');
    await sleep(500);
    const wevColour = await until(async () => { const c = await colourAt(page, 0.5, 0.5); return c && !near(c, [255, 0, 0]) && c; }, 10000, 'the wev window in the video');
    check(true, `the client's window shows in the video (${wevColour})`);
    await page.screenshot({ path: path.join(ART, 'wayland-client.png') });

    // The picture inside the video element (scaled to fit, centred).
    const box = await page.locator('#video').boundingBox();
    const k = Math.min(box.width / W, box.height / H);
    const pic = { x: box.x + (box.width - W * k) / 2, y: box.y + (box.height - H * k) / 2, w: W * k, h: H * k };
    const at = [0.25, 0.75];
    await page.mouse.click(pic.x + pic.w * at[0], pic.y + pic.h * at[1]);
    await until(() => /button: 272 \(left\), state: 0/.test(wev.out) || /button: 272.*released/.test(wev.out), 10000, 'the click in wev')
      .catch((e) => { console.log(wev.out.slice(-3000)); throw e; });
    const moves = [...wev.out.matchAll(/(?:motion|enter)[^\n]*?(?:x, y|surface_x, surface_y): ([\d.]+), ([\d.]+)/g)];
    const last = moves.pop();
    check(last && Math.abs(+last[1] - W * at[0]) <= 3 && Math.abs(+last[2] - H * at[1]) <= 3,
      `the click lands at the picture's point (${last && last.slice(1)})`);

    await page.focus('#video');
    await page.keyboard.press('KeyK');
    await until(() => /sym: +k /.test(wev.out), 10000, 'the key in wev').catch((e) => { console.log(wev.out.slice(-3000)); throw e; });
    check(true, 'a key pressed in the viewer arrives at the Wayland client');
    await page.evaluate(() => window.kestrelvane.dc.send(JSON.stringify({ t: 'x', s: 'Hi!' })));
    await until(() => /sym: +H [^]*sym: +i [^]*sym: +exclam /.test(wev.out), 10000, 'typed text in wev')
      .catch((e) => { console.log(wev.out.slice(-3000)); throw e; });
    check(true, 'typed text arrives (with Shift where the keymap needs it)');
    wev.kill();
    if (viaPortal) check(fs.existsSync(tokenPath) && (fs.statSync(tokenPath).mode & 0o077) === 0, 'the restore token is stored, readable by this user only');
  } finally {
    await stop(first);
  }

  if (!viaPortal) {
    console.log('SKIP the restore token: no DRM render node here, and xdg-desktop-portal-wlr 0.7 casts nothing without one');
    finish();
  }
  // The portal can no longer ask anyone: its chooser now fails. Only the stored grant can start
  // the second session.
  const token1 = fs.readFileSync(tokenPath, 'utf8');
  const pidFile = path.join(DIR, 'portal-wlr.pid');
  process.kill(+fs.readFileSync(pidFile, 'utf8'), 'SIGTERM');
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'xdg-desktop-portal-wlr', 'config'),
    '[screencast]\nchooser_type=simple\nchooser_cmd=false\n');
  const xdpw = start('/usr/libexec/xdg-desktop-portal-wlr', ['-r', '-l', 'DEBUG']);
  await sleep(1000);
  const second = await connect('127.0.0.1:18091');
  try {
    await until(async () => near(await colourAt(second.page, 0.5, 0.25), [255, 0, 0]), 15000, 'red again');
    check(true, 'a second session starts from the restore token, with nobody asked');
    check(/restore/.test(xdpw.out), 'the portal was handed the earlier grant');
    check(fs.readFileSync(tokenPath, 'utf8') !== token1, 'the token the portal returned replaces the used one');
    await second.page.screenshot({ path: path.join(ART, 'wayland-restored.png') });
  } finally {
    await stop(second);
    xdpw.kill();
  }
  finish();
})().catch((e) => {
  fail(e);
  finish();
});
