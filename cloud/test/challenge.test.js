// The agents' WebSocket handshakes: the device challenge signed with Ed25519 as the agent signs
// it, the close codes the agent acts on, quick-support codes, and pings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, linkDevice, keyPair, open, connectDevice, until } from './helpers.js';

test('a linked device signs the challenge and gets "ready"; its version and online state show', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const ws = await open(t.ws + '/ws/device', { headers: { 'User-Agent': 'Kestrelvane-Agent/1.0.2 (windows)' } });
    const ch = await ws.kind('challenge');
    const nonce = Buffer.from(ch.nonce, 'base64');
    assert.equal(ch.nonce, nonce.toString('base64'), 'standard Base64 with padding');
    assert.ok(nonce.length >= 16);
    ws.sendJSON({ t: 'auth', deviceId: device.id, signature: crypto.sign(null, nonce, device.privateKey).toString('base64url') });
    await ws.kind('ready');
    const listed = (await t.api(owner, 'GET', '/api/account/devices')).body.devices[0];
    assert.equal(listed.online, true);
    assert.equal(listed.version, '1.0.2');
    ws.close();
    await until(async () => !(await t.api(owner, 'GET', '/api/account/devices')).body.devices[0].online, 3000, 'offline');
    assert.ok((await t.api(owner, 'GET', '/api/account/devices')).body.devices[0].lastSeen);
  } finally {
    await t.close();
  }
});

test('refused handshakes: unknown device and wrong signatures close with 4001, bad auth with 1008', async () => {
  const t = await startService({ authTimeout: 0.3 });
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const other = keyPair();
    const attempts = [
      ['unknown device', (n) => ({ t: 'auth', deviceId: 'd_nobody', signature: crypto.sign(null, n, device.privateKey).toString('base64url') }), 4001],
      ['another key', (n) => ({ t: 'auth', deviceId: device.id, signature: crypto.sign(null, n, other.privateKey).toString('base64url') }), 4001],
      ['signature of other bytes', (n) => ({ t: 'auth', deviceId: device.id, signature: crypto.sign(null, Buffer.concat([n, Buffer.from('x')]), device.privateKey).toString('base64url') }), 4001],
      ['signature not Base64', () => ({ t: 'auth', deviceId: device.id, signature: '!!!' }), 4001],
      ['not an auth message', () => ({ t: 'hello' }), 1008],
      ['auth without fields', () => ({ t: 'auth' }), 1008],
      ['no answer at all', null, 1008],
    ];
    for (const [what, make, code] of attempts) {
      const ws = await open(t.ws + '/ws/device');
      const ch = await ws.kind('challenge');
      if (make) ws.sendJSON(make(Buffer.from(ch.nonce, 'base64')));
      const closed = await ws.closed;
      assert.equal(closed.code, code, what);
      assert.equal(ws.queue.length, 0, what + ': no "ready"');
    }
    // The device itself still gets in.
    const ok = await connectDevice(t, device);
    ok.close();
  } finally {
    await t.close();
  }
});

test('the same device connecting again replaces the first (4003 "replaced"); removal says "revoked"', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const first = await connectDevice(t, device);
    const second = await connectDevice(t, device);
    assert.deepEqual(await first.closed, { code: 4003, reason: 'replaced' });

    assert.equal((await t.api(owner, 'POST', '/api/account/devices/remove', { id: device.id })).status, 200);
    assert.deepEqual(await second.closed, { code: 4003, reason: 'revoked' });
    // Gone for good: the next handshake is refused as unknown.
    const again = await open(t.ws + '/ws/device');
    const ch = await again.kind('challenge');
    again.sendJSON({ t: 'auth', deviceId: device.id, signature: crypto.sign(null, Buffer.from(ch.nonce, 'base64'), device.privateKey).toString('base64url') });
    assert.equal((await again.closed).code, 4001);
  } finally {
    await t.close();
  }
});

test('quick support: code and secret give "ready"; a wrong secret or an ended code closes with 4001', async () => {
  const t = await startService();
  try {
    const { body } = await t.req('POST', '/api/support/start', { name: 'Laptop', version: '1.0.2' });
    const auth = async (code, secret) => {
      const ws = await open(t.ws + '/ws/support');
      ws.sendJSON({ t: 'auth', code, secret });
      return ws;
    };
    const wrong = await auth(body.code, body.secret + 'x');
    assert.equal((await wrong.closed).code, 4001);
    const unknown = await auth('000000000', body.secret);
    assert.equal((await unknown.closed).code, 4001);

    const ws = await auth(body.code, body.secret);
    await ws.kind('ready');
    const state = (await t.req('GET', '/control/state')).body;
    assert.equal(state.support[0].online, true);

    await t.control('support/expire', { code: body.code });
    assert.equal((await ws.closed).code, 4001);
    const late = await auth(body.code, body.secret);
    assert.equal((await late.closed).code, 4001);
  } finally {
    await t.close();
  }
});

test('quick support: the computer\'s "close" ends the code; a lifetime ends it too', async () => {
  const t = await startService({ supportLifetime: 0.5 });
  try {
    const start = async () => (await t.req('POST', '/api/support/start', { name: 'PC', version: '1.0.2' })).body;
    const auth = async (c) => {
      const ws = await open(t.ws + '/ws/support');
      ws.sendJSON({ t: 'auth', code: c.code, secret: c.secret });
      return ws;
    };
    const a = await start();
    const wa = await auth(a);
    await wa.kind('ready');
    wa.sendJSON({ t: 'close' });
    await wa.closed;
    assert.equal((await (await auth(a)).closed).code, 4001);

    const b = await start();
    const wb = await auth(b);
    await wb.kind('ready');
    assert.equal((await wb.closed).code, 4001, 'closed with 4001 once the lifetime is over');
  } finally {
    await t.close();
  }
});

test('pings: the service pings, answers pings, drops a silent agent; the control interface stalls pongs', async () => {
  const t = await startService({ pingInterval: 0.2 });
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const ws = await connectDevice(t, device);
    await new Promise((resolve) => ws.once('ping', resolve));
    const pong = () => new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 1500);
      ws.once('pong', () => { clearTimeout(timer); resolve(true); });
      ws.ping('marker');
    });
    assert.equal(await pong(), true);

    await t.control('stall-pongs', { deviceId: device.id });
    // While stalled the service neither answers nor sends pings.
    let pings = 0;
    ws.on('ping', () => pings++);
    assert.equal(await pong(), false);
    assert.equal(pings, 0);
    await t.control('stall-pongs', { deviceId: device.id, on: false });
    assert.equal(await pong(), true);

    // An agent that does not answer pings is dropped after one period without a pong.
    const silent = await connectDevice(t, await linkDevice(t, owner, 'Silent'), { autoPong: false });
    const closed = await silent.closed;
    assert.equal(closed.code, 1006);
    ws.close();
  } finally {
    await t.close();
  }
});

test('control: close with a given code, drop, malformed challenges', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    let ws = await connectDevice(t, device);
    await t.control('close', { deviceId: device.id, status: 4003, reason: 'something else' });
    assert.deepEqual(await ws.closed, { code: 4003, reason: 'something else' });

    ws = await connectDevice(t, device);
    await t.control('drop', { deviceId: device.id });
    assert.equal((await ws.closed).code, 1006, 'no close frame');

    await t.control('challenge', { mode: 'malformed' });
    await t.control('challenge', { mode: 'short' });
    await t.control('challenge', { mode: 'wrong-type' });
    const first = async () => { const w = await open(t.ws + '/ws/device'); const m = await w.next(); w.close(); return m; };
    const bad = await first();
    assert.equal(bad.t, 'challenge');
    assert.throws(() => { if (!/^[A-Za-z0-9+/]*={0,2}$/.test(bad.nonce)) throw new Error('not Base64'); });
    const short = await first();
    assert.equal(Buffer.from(short.nonce, 'base64').length, 15);
    assert.equal((await first()).t, 'hello');
    assert.equal(Buffer.from((await first()).nonce, 'base64').length, 32, 'back to normal');

    // With the device removed silently, its next handshake gets 4001.
    ws = await connectDevice(t, device);
    await t.control('devices/remove', { deviceId: device.id, silent: true });
    await t.control('drop', { deviceId: device.id });
    await ws.closed;
    const again = await open(t.ws + '/ws/device');
    const ch = await again.kind('challenge');
    again.sendJSON({ t: 'auth', deviceId: device.id, signature: crypto.sign(null, Buffer.from(ch.nonce, 'base64'), device.privateKey).toString('base64url') });
    assert.equal((await again.closed).code, 4001);
  } finally {
    await t.close();
  }
});
