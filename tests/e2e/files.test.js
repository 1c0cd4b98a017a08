// File transfer as a person uses it on the LAN page: the file panel lists the agent's folders,
// a download through the page's button and an upload through its picker arrive byte for byte,
// a cancel in either direction leaves nothing behind, and killing the agent mid-upload never
// leaves a file under its final name.
//   node files.test.js <path of kestrelvane-agent> <folder for screenshots>   (inside netns-run.sh)
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { launch } = require('./lib/browser');
const { check, fail, failed, finish } = require('./lib/checks');
const { sleep, until, start, startXvfb } = require('./lib/procs');

const agentPath = process.argv[2];
const shots = process.argv[3] || os.tmpdir();
const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
function randomFile(file, bytes) {
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(1 << 20);
  for (let left = bytes; left > 0; left -= block.length) {
    block[0] = left & 0xff;  // no two megabytes alike
    fs.writeSync(fd, block, 0, Math.min(left, block.length));
  }
  fs.closeSync(fd);
}
const desktopNames = (desktop) => fs.readdirSync(desktop).sort();

(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-files-home-'));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-files-src-'));
  const desktop = path.join(home, 'Desktop'), docs = path.join(home, 'Documents');
  fs.mkdirSync(desktop);
  fs.mkdirSync(docs);
  fs.mkdirSync(shots, { recursive: true });
  const xvfb = await startXvfb(1280, 720);
  const env = { DISPLAY: xvfb.display, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  let agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18081'], env);
  let browser;
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    browser = await launch({ viewport: { width: 1280, height: 800 } });
    const page = await browser.newPage(url);
    await page.evaluate(() => { window.kestrelvaneFileTest = { noPicker: true }; });
    await page.click('#connect');
    await until(async () => (await page.textContent('#status')) === 'Connected', 40000, '"Connected"');
    await until(() => page.evaluate(() => !!window.kestrelvane.files), 10000, 'the file panel');
    check(await page.isVisible('#files'), 'the Files button shows for a viewer with file rights');

    // Browse: the roots, then Documents with a file in it.
    randomFile(path.join(docs, 'report.bin'), 20 << 20);
    await page.click('#files');
    await until(() => page.evaluate(() => window.kestrelvane.files.state.path === ''), 10000, 'the root listing');
    const roots = await page.evaluate(() => window.kestrelvane.files.state.entries.map((e) => e.name));
    check(roots[0] === 'Desktop' && roots[1] === 'Documents' && roots.includes('/'), `roots: ${roots.join(', ')}`);
    await page.click('.kv-entry >> text=Documents');
    await until(() => page.evaluate(() => window.kestrelvane.files.state.entries.some((e) => e.name === 'report.bin')), 10000, 'Documents listed');
    check(true, 'a folder opens with a click and lists its file');

    // Download through the row's button: the browser saves the same bytes.
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60000 }),
      page.click('.kv-entry:has-text("report.bin") >> text=Download'),
    ]);
    const saved = await download.path();
    check(download.suggestedFilename() === 'report.bin', 'the download keeps its name');
    check(sha(saved) === sha(path.join(docs, 'report.bin')), 'a 20 MiB download arrives byte for byte');

    // Upload through the picker: the same bytes land in the open folder under the same name.
    const src = path.join(outside, 'holiday photos.bin');
    randomFile(src, 20 << 20);
    await page.setInputFiles('#filesPicker', src);
    await until(() => fs.existsSync(path.join(docs, 'holiday photos.bin')), 60000, 'the uploaded file');
    await until(() => page.evaluate(() => window.kestrelvane.files.state.transfers.some((t) => t.kind === 'put' && t.state === 'done')), 10000, 'put-done');
    check(sha(path.join(docs, 'holiday photos.bin')) === sha(src), 'a 20 MiB upload arrives byte for byte in the open folder');
    await page.screenshot({ path: path.join(shots, 'files-panel.png') });

    // With the Desktop open, uploads land there.
    await page.evaluate((d) => window.kestrelvane.files.browse(d), desktop);

    // Upload by dropping a file onto the picture: it lands on the Desktop as well.
    const dropped = 'dropped onto the picture\n'.repeat(1000);
    const dt = await page.evaluateHandle((text) => {
      const d = new DataTransfer();
      d.items.add(new File([text], 'dropped.txt', { type: 'text/plain' }));
      return d;
    }, dropped);
    await page.dispatchEvent('#video', 'dragover', { dataTransfer: dt });
    check(await page.isVisible('.kv-files-drop.over'), 'dragging a file over the picture opens the panel and marks the drop area');
    await page.dispatchEvent('#video', 'drop', { dataTransfer: dt });
    await until(() => fs.existsSync(path.join(desktop, 'dropped.txt')) && fs.readFileSync(path.join(desktop, 'dropped.txt'), 'utf8') === dropped,
      20000, 'the dropped file');
    check(true, 'a file dropped onto the picture arrives byte for byte');
    fs.unlinkSync(path.join(desktop, 'dropped.txt'));

    // Cancel a download mid-way; the next download is still exact (no stray data of the first).
    randomFile(path.join(docs, 'big.bin'), 400 << 20);
    fs.writeFileSync(path.join(docs, 'small.txt'), 'small file\n'.repeat(5000));
    await page.evaluate(() => { window.kestrelvaneFileTest.keepBlobs = true; });
    await page.evaluate((p) => { window.kvBig = window.kestrelvane.files.takeFile(p, 'big.bin', 0); }, path.join(docs, 'big.bin'));
    await until(() => page.evaluate(() => window.kestrelvane.files.state.transfers.some((t) => t.name === 'big.bin' && t.done > (4 << 20))), 30000, 'the big download running');
    await page.screenshot({ path: path.join(shots, 'files-progress.png') });
    await page.click('.kv-transfer.running >> text=Cancel');
    const big = await page.evaluate(async () => (await window.kvBig).state);
    check(big === 'cancelled', 'a running download is cancelled from its row');
    const small = await page.evaluate(async (p) => {
      const t = await window.kestrelvane.files.takeFile(p, 'small.txt', 0);
      return t.state === 'done' ? await t.blob.text() : t.state + ' ' + t.error;
    }, path.join(docs, 'small.txt'));
    check(small === fs.readFileSync(path.join(docs, 'small.txt'), 'utf8'), 'the download after a cancel is exact');

    // Cancel an upload mid-way: neither the file nor its partial file stays.
    const bigSrc = path.join(outside, 'huge.bin');
    randomFile(bigSrc, 400 << 20);
    await page.setInputFiles('#filesPicker', bigSrc);
    await until(() => fs.existsSync(path.join(desktop, 'huge.bin.kestrelvane-part')), 30000, 'the partial file');
    await until(() => page.evaluate(() => window.kestrelvane.files.state.transfers.some((t) => t.name === 'huge.bin' && t.done > (4 << 20))), 30000, 'the upload running');
    await page.click('.kv-transfer.running >> text=Cancel');
    await until(() => !fs.existsSync(path.join(desktop, 'huge.bin.kestrelvane-part')), 10000, 'the partial file removed');
    check(!fs.existsSync(path.join(desktop, 'huge.bin')), 'a cancelled upload leaves no file and no partial file');
    // A marker: a later small upload arrives, and still no huge.bin.
    const after = path.join(outside, 'after.txt');
    fs.writeFileSync(after, 'after the cancel');
    await page.setInputFiles('#filesPicker', after);
    await until(() => fs.existsSync(path.join(desktop, 'after.txt')), 20000, 'the next upload');
    check(fs.readFileSync(path.join(desktop, 'after.txt'), 'utf8') === 'after the cancel' && !fs.existsSync(path.join(desktop, 'huge.bin')),
      'the next upload after a cancel is exact');

    // kill -9 of the agent mid-upload: no file under the final name.
    await page.setInputFiles('#filesPicker', bigSrc);
    await until(() => { try { return fs.statSync(path.join(desktop, 'huge.bin.kestrelvane-part')).size > (8 << 20); } catch (_) { return false; } }, 30000, 'the upload under way');
    process.kill(agent.pid, 'SIGKILL');
    await agent.done;
    check(!fs.existsSync(path.join(desktop, 'huge.bin')), `killing the agent mid-upload leaves no final-named file (${desktopNames(desktop).join(', ')})`);
    await until(() => page.evaluate(() => window.kestrelvane.files === null || window.kestrelvane.files.state.transfers.some((t) => t.name === 'huge.bin' && t.state === 'failed')), 30000, 'the page to notice');
    check(true, 'the page shows the upload as failed once the agent is gone');

    // A new agent hides the partial file in listings.
    agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18082'], env);
    const url2 = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    await page.goto(url2);
    await page.evaluate(() => { window.kestrelvaneFileTest = { noPicker: true }; });
    await page.click('#connect');
    await until(() => page.evaluate(() => !!(window.kestrelvane && window.kestrelvane.files)), 40000, 'the file panel again');
    const names = await page.evaluate(async (d) => (await window.kestrelvane.files.browse(d)).map((e) => e.name), desktop);
    check(JSON.stringify(names) === JSON.stringify(['after.txt']), `the Desktop lists no partial file (${names.join(', ')})`);
  } catch (e) {
    fail(e);
    console.log('--- agent output\n' + agent.out);
  } finally {
    if (browser) await browser.close();
    agent.kill();
    xvfb.kill();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  }
  finish();
})();
