// Headless Chromium for the end-to-end tests: the system browser with the flags that make
// WebRTC work on a loopback-only network, and a page to script.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Peers on 127.0.0.1 only, with plain host candidates instead of mDNS names.
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  // Media plays without a user gesture.
  '--autoplay-policy=no-user-gesture-required',
];

// Starts Chromium with a fresh profile; close() removes the profile again. options.command
// runs the browser through a wrapper (e.g. nsenter into another network namespace).
async function launch(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: options.command || CHROMIUM,
    headless: true,
    args: FLAGS.concat(options.args || []),
    viewport: options.viewport || { width: 1280, height: 720 },
  });
  // Without camera/microphone permission a page's peer connections only use the default
  // route's address, and a loopback-only network has no default route: no candidates at all.
  await context.grantPermissions(['camera', 'microphone']);
  let closed = false;
  return {
    context,
    async newPage(url) {
      const page = context.pages()[0] || (await context.newPage());
      if (url) await page.goto(url);
      else await page.setContent('<!doctype html><html><head><title>e2e</title></head><body></body></html>');
      return page;
    },
    async close() {
      if (closed) return;
      closed = true;
      try {
        await context.close();
      } finally {
        fs.rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

module.exports = { launch, FLAGS, CHROMIUM };
