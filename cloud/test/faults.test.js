// Bad input on every socket: malformed, oversized, out-of-order and random messages from agents
// and viewers. None may crash the service, leak to another device, or stop it serving others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { startService, linkDevice, connectDevice, joinViewer, open } from './helpers.js';

// A pair that must keep working: a viewer and its device exchange a marker both ways.
async function stillServes(t, owner, agent, deviceId) {
  const v = await joinViewer(t, owner, { device: deviceId });
  const { sid } = await v.kind('joined');
  const join = await agent.next((m) => m.t === 'viewer-join' && m.sid === sid);
  assert.equal(join.sid, sid);
  v.sendJSON({ t: 'offer', sdp: { type: 'offer', sdp: 'marker-offer' } });
  assert.equal((await agent.next((m) => m.t === 'offer' && m.sid === sid)).sdp.sdp, 'marker-offer');
  agent.sendJSON({ t: 'answer', sid, sdp: { type: 'answer', sdp: 'marker-answer' } });
  assert.equal((await v.kind('answer')).sdp.sdp, 'marker-answer');
  v.close();
}

test('malformed and out-of-order viewer messages are dropped; oversized ones close that viewer only', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const agent = await connectDevice(t, device);
    const other = await connectDevice(t, await linkDevice(t, owner, 'Other'));

    // Before joining: offers and candidates go nowhere.
    const early = await open(t.ws + '/ws/viewer', { headers: { Cookie: owner.cookie, Origin: t.base } });
    early.sendJSON({ t: 'offer', sdp: { type: 'offer', sdp: 'early' } });
    early.sendJSON({ t: 'ice', candidate: { candidate: 'x' } });
    early.sendJSON({ t: 'join', device: 42 });
    assert.deepEqual(await early.kind('end'), { t: 'end', reason: 'not-found' });

    const v = await joinViewer(t, owner, { device: device.id });
    const { sid } = await v.kind('joined');
    await agent.kind('viewer-join');
    const junk = [
      'not json', '[]', '"text"', '42', 'null', '{"no":"kind"}', '{"t":5}',
      JSON.stringify({ t: 'offer' }), JSON.stringify({ t: 'offer', sdp: 'v=0' }),
      JSON.stringify({ t: 'offer', sdp: { type: 'answer', sdp: 'x' } }),
      JSON.stringify({ t: 'ice', candidate: 'x' }), JSON.stringify({ t: 'ice', candidate: { candidate: 7 } }),
      JSON.stringify({ t: 'join', device: device.id }),          // a second join
      JSON.stringify({ t: 'viewer-join', sid: 'spoof' }),         // agent-bound kinds from a viewer
      JSON.stringify({ t: 'answer', sid, sdp: { type: 'answer', sdp: 'x' } }),
      JSON.stringify({ t: 'offer', sid: 'other-sid', sdp: { type: 'offer', sdp: 'own-sid-wins' } }),
    ];
    for (const j of junk) v.send(j);
    v.send(Buffer.from([1, 2, 3]), { binary: true });
    // Only the last offer went through, under the viewer's own sid.
    const offer = await agent.kind('offer');
    assert.deepEqual(offer, { t: 'offer', sid, sdp: { type: 'offer', sdp: 'own-sid-wins' } });
    assert.equal(agent.queue.length, 0, JSON.stringify(agent.queue));

    // Over the viewer limit: that viewer is closed (1009), its device hears it left.
    v.send('x'.repeat(300 << 10));
    assert.equal((await v.closed).code, 1009);
    assert.deepEqual(await agent.kind('viewer-leave'), { t: 'viewer-leave', sid });

    await stillServes(t, owner, agent, device.id);
    await stillServes(t, owner, other, (await t.api(owner, 'GET', '/api/account/devices')).body.devices[1].id);
  } finally {
    await t.close();
  }
});

test('malformed agent messages are dropped; a message over 1 MiB closes that agent only', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const agent = await connectDevice(t, device);
    const v = await joinViewer(t, owner, { device: device.id });
    const { sid } = await v.kind('joined');
    await agent.kind('viewer-join');
    const junk = [
      'not json', '[1]', '{}', '{"t":null}', JSON.stringify({ t: 'answer', sid, sdp: 'raw' }),
      JSON.stringify({ t: 'answer', sid, sdp: { type: 'offer', sdp: 'x' } }),
      JSON.stringify({ t: 'ice', sid, candidate: { candidate: 'x'.repeat(5000) } }),
      JSON.stringify({ t: 'ice', sid: { $ne: 1 }, candidate: { candidate: 'x' } }),
      JSON.stringify({ t: 'end', sid: 'unknown' }), JSON.stringify({ t: 'reply', rid: 'nobody' }),
      JSON.stringify({ t: 'close' }),   // only quick-support runs may close their code
      JSON.stringify({ t: 'viewer-join', sid }), JSON.stringify({ t: 'unheard-of' }),
    ];
    for (const j of junk) agent.send(j);
    agent.sendJSON({ t: 'approved', sid });
    assert.deepEqual(await v.next(), { t: 'approved' }, 'the marker is the first thing the viewer gets');

    const big = await connectDevice(t, await linkDevice(t, owner, 'Big'));
    big.send('x'.repeat((1 << 20) + 10));
    assert.equal((await big.closed).code, 1009);

    await stillServes(t, owner, agent, device.id);
    const state = (await t.req('GET', '/control/state')).body;
    assert.ok(state.counters.badAgent >= 4 && state.counters.unknownAgent >= 2, JSON.stringify(state.counters));
  } finally {
    await t.close();
  }
});

test('random bytes and random JSON on every socket leave the service serving', async () => {
  const t = await startService({ authTimeout: 0.5 });
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const agent = await connectDevice(t, device);
    const kinds = ['join', 'offer', 'ice', 'leave', 'auth', 'answer', 'end', 'reply', 'apps', 'close', 'approved', 'challenge'];
    const value = (d) => {
      const r = crypto.randomInt(9);
      if (d > 2 || r < 3) return [null, true, 7, -1.5, 'x', '', 'a'.repeat(crypto.randomInt(100))][crypto.randomInt(7)];
      if (r < 6) return Array.from({ length: crypto.randomInt(4) }, () => value(d + 1));
      return Object.fromEntries(['t', 'sid', 'sdp', 'candidate', 'device', 'support', 'perms', 'code', 'secret', 'deviceId', 'rid']
        .filter(() => crypto.randomInt(3) === 0).map((k) => [k, k === 't' ? kinds[crypto.randomInt(kinds.length)] : value(d + 1)]));
    };
    for (const path of ['/ws/device', '/ws/support', '/ws/viewer']) {
      const ws = await open(t.ws + path, { headers: { Cookie: owner.cookie, Origin: t.base } });
      for (let i = 0; i < 300 && ws.readyState === ws.OPEN; i++) {
        if (i % 3 === 0) ws.send(crypto.randomBytes(crypto.randomInt(1, 200)), { binary: i % 2 === 0 });
        else ws.send(JSON.stringify({ t: kinds[crypto.randomInt(kinds.length)], ...value(0) }));
      }
      ws.close();
    }
    // The device's own socket gets random messages too.
    for (let i = 0; i < 300; i++) agent.send(JSON.stringify({ t: kinds[crypto.randomInt(kinds.length)], ...value(0) }));
    // Raw garbage instead of an HTTP request or a WebSocket upgrade.
    await new Promise((resolve) => {
      const s = net.connect(new URL(t.base).port, '127.0.0.1', () => s.end(crypto.randomBytes(4096)));
      s.on('close', resolve);
      s.on('error', resolve);
    });
    await stillServes(t, owner, agent, device.id);
  } finally {
    await t.close();
  }
});

test('a handler that fails as a bug would ends only that request or socket, and is counted', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const agent = await connectDevice(t, device);
    const internal = async () => (await t.req('GET', '/control/state')).body.counters.internal;
    const cases = [
      ['request', async () => {
        await t.control('throw', { in: 'request', path: '/api/account/devices' });
        const r = await t.api(owner, 'GET', '/api/account/devices');
        assert.deepEqual([r.status, r.body], [500, { error: 'internal error' }]);
        assert.equal((await t.api(owner, 'GET', '/api/account/devices')).status, 200, 'the next one is served');
      }],
      ['upgrade', async () => {
        await t.control('throw', { in: 'upgrade' });
        await assert.rejects(open(t.ws + '/ws/device'));
      }],
      ['agent', async () => {
        const other = await connectDevice(t, await linkDevice(t, owner, 'Thrown'));
        await t.control('throw', { in: 'agent' });
        other.sendJSON({ t: 'reply', rid: 'nobody' });
        assert.equal((await other.closed).code, 1011);
      }],
      ['viewer', async () => {
        const v = await joinViewer(t, owner, { device: device.id });
        const { sid } = await v.kind('joined');
        await agent.kind('viewer-join');
        await t.control('throw', { in: 'viewer' });
        v.sendJSON({ t: 'ice', candidate: { candidate: 'c' } });
        assert.equal((await v.closed).code, 1011);
        assert.deepEqual(await agent.kind('viewer-leave'), { t: 'viewer-leave', sid });
      }],
    ];
    for (const [where, run] of cases) {
      const before = await internal();
      await run();
      assert.equal(await internal(), before + 1, where);
    }
    await stillServes(t, owner, agent, device.id);
    assert.equal(agent.readyState, agent.OPEN);
  } finally {
    await t.close();
  }
});
