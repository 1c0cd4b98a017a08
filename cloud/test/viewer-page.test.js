// The LAN page the agent embeds is the shared viewer inlined: it must match its sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { buildLanPage, PAGE } from '../../web/build.mjs';

test('web/index.html is what web/build.mjs makes of web/lan.html and web/viewer/', () => {
  const built = buildLanPage();
  assert.ok(fs.readFileSync(PAGE, 'utf8') === built, 'web/index.html is out of date: run node web/build.mjs');
  // One self-contained document: no outside scripts or styles.
  assert.doesNotMatch(built, /<script src=|<link rel="stylesheet"/);
  assert.match(built, /<title>Kestrelvane<\/title>/);
  assert.match(built, /lanTransport/);
  assert.doesNotMatch(built, /relayTransport/, 'the LAN page carries only its own transport');
});
