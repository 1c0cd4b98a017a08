// The portable agent links to the project's cloud service: it prints the link box, opens the
// dashboard with its code (a stand-in xdg-open hands the address to the test), a person adds
// the computer in Chromium, and the agent stores its identity; "-reset" forgets it again.
// Screenshots go to KV_ARTIFACTS.
//   tests/e2e/netns-run.sh node tests/e2e/link.test.mjs <kestrelvane-agent>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startService } from '../../cloud/test/helpers.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, 'package.json'));
const { launch } = require('./lib/browser.js');
const { start, until } = require('./lib/procs.js');

const AGENT = process.argv[2];
const ART = process.env.KV_ARTIFACTS || path.join(HERE, '..', '..', 'build', 'link-e2e');
fs.mkdirSync(ART, { recursive: true });
const EMAIL = 'owner@example.org', PASSWORD = 'a password for tests';

let t, browser, dir;
before(async () => {
  t = await startService({ pollInterval: 1 });
  await t.svc.addAccount(EMAIL, PASSWORD);
  browser = await launch({ viewport: { width: 1100, height: 760 } });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-link-e2e-'));
  // xdg-open for the agent: writes the address it was given.
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.writeFileSync(path.join(dir, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dir}/opened'\n`, { mode: 0o755 });
});
after(async () => {
  await browser?.close();
  await t?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const env = () => ({ XDG_CONFIG_HOME: path.join(dir, 'cfg'), PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`,
  DISPLAY: '', KESTRELVANE_SERVER: '', KESTRELVANE_WEB: '' });
const deviceFile = () => path.join(dir, 'cfg', 'kestrelvane', 'device.json');

test('link from the console box through the dashboard, then -reset', async () => {
  const agent = start(AGENT, ['-portable', '-server', t.base, '-web', t.base + '/'], env());
  const code = (await until(() => /Code {3}(\S+)\n/.exec(agent.out), 15000, 'the link box'))[1];
  assert.ok(agent.out.includes(`1. Open ${t.base}/dashboard\n`), agent.out);
  assert.ok(!agent.out.includes('\x1b'), 'no colour escapes without a terminal');
  const opened = await until(() => fs.existsSync(path.join(dir, 'opened')) && fs.readFileSync(path.join(dir, 'opened'), 'utf8'),
    10000, 'the browser to be opened');
  assert.equal(opened, `${t.base}/dashboard?add=${code}\n`);

  // The person opens that address, signs in and adds the computer.
  const page = await browser.newPage();
  await page.goto(opened.trim());
  await page.fill('#email', EMAIL);
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(/\/dashboard\?add=/);
  assert.equal(await page.inputValue('#addCode'), code);
  await page.screenshot({ path: path.join(ART, 'link-1-dashboard-add.png') });
  await page.click('#addForm button[type=submit]');
  await page.waitForSelector('#addConfirm:not([hidden])');
  await page.click('#addYes');
  await page.waitForSelector('#addMsg.ok');
  await page.screenshot({ path: path.join(ART, 'link-2-added.png') });

  // The agent stores the identity of the device the service made.
  await until(() => agent.out.includes('to your account'), 15000, 'the link');
  await until(() => agent.out.includes('online — reachable from your Kestrelvane dashboard'), 15000, 'online');
  agent.kill('SIGINT');
  assert.equal(await agent.done, 0, agent.out);
  const devices = await t.svc.store.listDevices();
  assert.equal(devices.length, 1);
  const stored = JSON.parse(fs.readFileSync(deviceFile(), 'utf8'));
  assert.deepEqual(Object.keys(stored), ['version', 'server', 'deviceId', 'protectedKey']);
  assert.equal(stored.server, t.base);
  assert.equal(stored.deviceId, devices[0].id);
  assert.equal(fs.statSync(deviceFile()).mode & 0o777, 0o600);

  // A second run uses the stored identity: no new code.
  const again = start(AGENT, ['-portable', '-no-browser', '-server', t.base, '-web', t.base], env());
  await until(() => again.out.includes('online — reachable'), 15000, 'online with the stored identity');
  again.kill('SIGINT');
  await again.done;
  assert.equal((await t.svc.store.listDevices()).length, 1);
  assert.ok(!again.out.includes('link code'), again.out);

  // -reset forgets it and links again; Ctrl+C ends the run.
  const reset = start(AGENT, ['-portable', '-reset', '-no-browser', '-server', t.base, '-web', t.base], env());
  await until(() => /Code {3}\S+\n/.test(reset.out), 15000, 'a new link box');
  assert.ok(reset.out.includes("forgot this device's identity; it will be linked again"), reset.out);
  assert.ok(!fs.existsSync(deviceFile()));
  reset.kill('SIGINT');
  assert.equal(await reset.done, 0, reset.out);
  assert.ok(reset.out.includes(' stopped\n'), reset.out);
  assert.equal(fs.readFileSync(path.join(dir, 'opened'), 'utf8'), opened, 'no browser with -no-browser');
});
