// The LAN test mode as a person uses it: the agent on a private X display, Chromium opening the
// printed address, Connect, the screen in the video, mouse and keys arriving on the display, a
// second viewer taking over, and the banner's Disconnect ending the session, each viewer told
// which of the two ended it.
//   node lan.test.js <path of kestrelvane-agent>     (inside netns-run.sh)
'use strict';

const { execFileSync } = require('child_process');
const { launch } = require('./lib/browser');
const { check, fail, failed, finish } = require('./lib/checks');
const { sleep, until, start, startXvfb } = require('./lib/procs');

const agentPath = process.argv[2];
const W = 1280, H = 720;
// The colour of the picture's centre, read back through a canvas.
async function centreColour(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    if (!v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(c.width / 2, c.height / 4, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
}
const near = (c, want) => c && Math.abs(c[0] - want[0]) < 40 && Math.abs(c[1] - want[1]) < 40 && Math.abs(c[2] - want[2]) < 40;

(async () => {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
  x('xsetroot', '-solid', '#ff0000');
  const agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18080'], env);
  let browser, second;
  const pages = [];
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    check(/#k=[A-Za-z0-9_-]{32}$/.test(url), 'the printed address carries an access key in its fragment');

    // Without the key, nothing starts.
    const denied = await fetch('http://127.0.0.1:18080/api/offer', { method: 'POST', body: '{"type":"offer","sdp":""}' });
    check(denied.status === 403, 'an offer without the key is refused (403)');

    browser = await launch({ viewport: { width: 1280, height: 800 } });
    const page = await browser.newPage(url);
    pages.push(page);
    check((await page.title()) === 'Kestrelvane', 'page title');
    check((await page.textContent('#status')) === 'Not connected', 'pill reads "Not connected"');
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
    check(true, 'pill reads "Connected"');
    await until(() => page.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
    const size = await page.evaluate(() => [window.kestrelvane.frameWidth, window.kestrelvane.frameHeight]);
    check(size[0] === W && size[1] === H, `decoded frame size is the display's (${size})`);
    await until(async () => near(await centreColour(page), [255, 0, 0]), 10000, 'red').catch(async (e) => { console.log('centre colour: ' + JSON.stringify(await centreColour(page))); throw e; });
    check(true, 'the red screen shows red');
    x('xsetroot', '-solid', '#0000ff');
    await until(async () => near(await centreColour(page), [0, 0, 255]), 10000, 'blue');
    check(true, 'a change of the screen shows up in the video');
    check(/1280×720 · \d+ fps · \d+\.\d\d Mbps · RTT \d+ ms/.test(await page.textContent('#stats')), 'statistics overlay');

    // The banner is up while a viewer is connected.
    const bannerInfo = () => { try { return x('xwininfo', '-name', 'Kestrelvane remote session'); } catch (e) { return ''; } };
    check(/Map State: IsViewable/.test(bannerInfo()), 'the banner is shown while connected');

    // Input: an X client of the test records what arrives.
    const xev = start('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'keyboard', '-event', 'button'], env);
    await until(() => { try { return /Map State: IsViewable/.test(x('xwininfo', '-name', 'Event Tester')); } catch (e) { return false; } }, 10000, 'xev window');
    const box = await page.locator('#video').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press('KeyA');
    await until(() => /ButtonRelease event/.test(xev.out) && /keysym 0x61, a\)/.test(xev.out), 10000, 'input on the display');
    const m = xev.out.match(/ButtonPress event[^]*?root:\((\d+),(\d+)\)/);
    check(m && Math.abs(+m[1] - W / 2) <= 2 && Math.abs(+m[2] - H / 2) <= 2, `a click lands at the picture's point (${m && m.slice(1)})`);
    check(true, 'typed keys arrive on the display');
    await page.check('#viewOnly');
    const before = xev.out.length;
    await page.focus('#video');
    await page.keyboard.press('KeyB');
    await page.mouse.click(box.x + 10, box.y + 10);
    // The marker: a key typed once view only is off again must arrive, after anything sent before.
    await page.uncheck('#viewOnly');
    await page.focus('#video');
    await page.keyboard.press('KeyC');
    await until(() => /keysym 0x63, c\)/.test(xev.out.slice(before)), 10000, 'the marker key');
    const during = xev.out.slice(before, before + xev.out.slice(before).search(/keysym 0x63, c\)/));
    check(!/keysym 0x62/.test(during) && !/ButtonPress/.test(during), '"View only" sends nothing');
    xev.kill();

    // A moving picture keeps streaming (how fast is for the benchmarks to say).
    const mover = start('xterm', ['-geometry', '100x30+0+0', '-e', 'bash', '-c', 'while :; do date +%s.%N; sleep 0.01; done'], env);
    const f0 = await page.evaluate(() => window.kestrelvane.framesDecoded);
    await until(async () => (await page.evaluate(() => window.kestrelvane.framesDecoded)) >= f0 + 30, 20000, 'frames of the moving picture');
    check(true, 'a moving picture keeps streaming');
    mover.kill();

    // Clipboard over the control channel, both ways.
    await page.evaluate(() => {
      window.kvMessages = [];
      window.kestrelvane.dc.addEventListener('message', (e) => window.kvMessages.push(JSON.parse(e.data)));
      window.kestrelvane.dc.send(JSON.stringify({ t: 'clipsync', on: true }));
      window.kestrelvane.dc.send(JSON.stringify({ t: 'clip', s: 'from the viewer \u00e9' }));
    });
    await until(() => { try { return x('xclip', '-selection', 'clipboard', '-o') === 'from the viewer \u00e9'; } catch (e) { return false; } },
      5000, 'the viewer\'s text on the X clipboard');
    check(true, 'text the viewer sends with "clip" lands on the X clipboard');
    execFileSync('sh', ['-c', 'printf "copied on the computer" | xclip -selection clipboard -loops 1 >/dev/null 2>&1 &'],
      { env: { ...process.env, ...env } });
    const clip = await until(() => page.evaluate(() => window.kvMessages.find((m) => m.t === 'clip')), 5000, 'a "clip" message');
    check(clip.s === 'copied on the computer', 'a clipboard change on the computer reaches the viewer as "clip"');
    check(!(await page.evaluate(() => window.kvMessages.some((m) => m.t === 'clip' && m.s.startsWith('from the viewer')))),
      'the viewer\'s own text is not sent back');

    // A second viewer takes over; the first one is told so (not left to take the silence for a
    // lost connection and reconnect).
    second = await launch();
    const page2 = await second.newPage(url);
    pages.push(page2);
    await page2.click('#connect');
    await until(async () => (await page2.textContent('#status')) === 'Connected', 40000, 'the second viewer');
    await until(async () => (await page.textContent('#status')) === 'Ended', 20000, 'the first viewer ended');
    check(true, 'a second viewer replaces the first, which shows "Ended"');
    check((await page.textContent('#hint')) === 'Another viewer took over this computer.', 'the first viewer says another viewer took over');

    // The person at the computer ends the session with the banner's button.
    const geo = bannerInfo();
    const bx = +geo.match(/Absolute upper-left X: +(\d+)/)[1], by = +geo.match(/Absolute upper-left Y: +(\d+)/)[1];
    const bw = +geo.match(/Width: +(\d+)/)[1], bh = +geo.match(/Height: +(\d+)/)[1];
    x('xdotool', 'mousemove', String(bx + bw - 40), String(by + Math.floor(bh / 2)), 'click', '1');
    await until(() => /remote session ended from this computer/.test(agent.out), 10000, 'the log line');
    check(true, 'the banner\'s Disconnect logs "remote session ended from this computer"');
    await until(async () => (await page2.textContent('#status')) === 'Ended', 20000, 'the viewer ended');
    check((await page2.textContent('#hint')) === 'The person at the computer ended the session.',
      'the viewer sees "Ended" and that it was ended at the computer');
    await until(() => !/Map State: IsViewable/.test(bannerInfo()), 5000, 'the banner hidden');
    check(true, 'the banner is hidden when no session is live');

    // A viewer that goes away without saying so (browser closed) ends its session within seconds.
    // The page keeps a merely disconnected connection (it may recover): end it, then connect.
    if ((await page2.textContent('#connect')) === 'Disconnect') await page2.click('#connect');
    const connectedLines = () => (agent.out.match(/session \d+: connected/g) || []).length;
    const earlier = connectedLines();
    await page2.click('#connect');
    await until(async () => (await page2.textContent('#status')) === 'Connected', 40000, 'the viewer again');
    // The page can see the connection a moment before the agent logs it.
    await until(() => connectedLines() > earlier, 10000, 'the agent to log the new session');
    const sessions = connectedLines();
    const id = agent.out.match(/session (\d+): connected/g).pop().match(/\d+/)[0];
    const closedAt = Date.now();
    await second.close();
    second = null;
    await until(() => new RegExp(`session ${id}: ended`).test(agent.out), 30000, 'the session to end');
    check(sessions >= 3, 'sessions counted');
    check(true, `closing the browser ends the session (${((Date.now() - closedAt) / 1000).toFixed(1)} s)`);
  } catch (e) {
    fail(e);
    for (const p of pages) {
      try { console.log('page: ' + (await p.textContent('#status')) + ' / ' + (await p.textContent('#hint'))); } catch (_) {}
    }
    console.log('--- agent output\n' + agent.out);
  } finally {
    if (second) await second.close();
    if (browser) await browser.close();
    agent.kill();
    xvfb.kill();
  }
  finish();
})();
