// The relay between one device and its viewers, with the messages and fields the agent's viewer
// hub reads and sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startService, linkDevice, connectDevice, joinViewer, open } from './helpers.js';

const ICE = [{ urls: ['stun:127.0.0.1:3478'] }, { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'p' }];
const OFFER = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' };
const CAND = { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'abcd' };

async function setup(options = {}) {
  const t = await startService({ ice: ICE, ...options });
  const owner = await t.user('owner@example.org');
  const device = await linkDevice(t, owner);
  const agent = await connectDevice(t, device);
  return { t, owner, device, agent };
}

test('a viewer\'s join, offer and candidates reach its device; the device\'s answers reach the viewer', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const perms = { control: true, clipboard: true, upload: false, download: true, system: false, approval: true, apps: ['Notepad.exe'] };
    const viewer = await joinViewer(t, owner, { device: device.id, perms });
    const joined = await viewer.kind('joined');
    assert.deepEqual(joined.iceServers, ICE);
    assert.equal(joined.approval, true);
    assert.equal(joined.name, 'Office PC');

    const join = await agent.kind('viewer-join');
    assert.deepEqual(join, { t: 'viewer-join', sid: joined.sid, viewer: { email: 'owner@example.org' }, perms: { ...perms, audio: false }, iceServers: ICE });

    viewer.sendJSON({ t: 'offer', sdp: OFFER });
    viewer.sendJSON({ t: 'ice', candidate: { ...CAND, extra: 'dropped' } });
    assert.deepEqual(await agent.kind('offer'), { t: 'offer', sid: joined.sid, sdp: OFFER });
    assert.deepEqual(await agent.kind('ice'), { t: 'ice', sid: joined.sid, candidate: CAND });

    agent.sendJSON({ t: 'approved', sid: joined.sid });
    agent.sendJSON({ t: 'answer', sid: joined.sid, sdp: { type: 'answer', sdp: 'v=0\r\n' } });
    agent.sendJSON({ t: 'ice', sid: joined.sid, candidate: CAND });
    assert.deepEqual(await viewer.kind('approved'), { t: 'approved' });
    assert.deepEqual(await viewer.kind('answer'), { t: 'answer', sdp: { type: 'answer', sdp: 'v=0\r\n' } });
    assert.deepEqual(await viewer.kind('ice'), { t: 'ice', candidate: CAND });

    // The viewer leaves: the device hears "viewer-leave" with the sid.
    viewer.close();
    assert.deepEqual(await agent.kind('viewer-leave'), { t: 'viewer-leave', sid: joined.sid });
  } finally {
    await t.close();
  }
});

test('permissions reach the agent as the agent reads them: missing flags false, unknown keys gone, sound with full rights', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const none = { control: false, clipboard: false, upload: false, download: false, system: false, approval: false, apps: [], audio: false };
    const full = { control: true, clipboard: true, upload: true, download: true };
    const cases = [
      [undefined, none],
      [null, none],
      [{ control: 'yes', system: 1, apps: [' a.exe ', 7, ''], admin: true, audio: 'yes' }, { ...none, apps: ['a.exe'] }],
      [{ control: true, approval: true }, { ...none, control: true, approval: true }],
      [{ ...full, apps: null }, { ...none, ...full, audio: true }],
      [{ ...full, audio: false }, { ...none, ...full, audio: false }],
      [{ ...full, apps: ['notepad.exe'] }, { ...none, ...full, apps: ['notepad.exe'], audio: false }],
      [{ control: true, audio: true }, { ...none, control: true, audio: true }],
    ];
    for (const [given, want] of cases) {
      const v = await joinViewer(t, owner, { device: device.id, perms: given });
      await v.kind('joined');
      assert.deepEqual((await agent.kind('viewer-join')).perms, want, JSON.stringify(given));
      v.close();
      await agent.kind('viewer-leave');
    }
  } finally {
    await t.close();
  }
});

test('an application limit that names no application is refused, never turned into the whole desktop', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const { body } = await t.req('POST', '/api/support/start', { name: 'PC', version: '1.0.2' });
    const sup = await open(t.ws + '/ws/support');
    sup.sendJSON({ t: 'auth', code: body.code, secret: body.secret });
    await sup.kind('ready');
    for (const target of [{ device: device.id }, { support: body.code }]) {
      for (const apps of [[], [''], ['   ', 7, null], 'notepad.exe', {}]) {
        const v = await joinViewer(t, owner, { ...target, perms: { control: true, clipboard: true, upload: true, download: true, system: true, apps } });
        assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'empty-app-limit' }, JSON.stringify([target, apps]));
      }
    }
    // Marker: neither computer heard of those joins; the next real one arrives first.
    const ok = await joinViewer(t, owner, { device: device.id, perms: { control: true, apps: ['calc.exe'] } });
    const { sid } = await ok.kind('joined');
    const first = await agent.next();
    assert.equal(first.sid, sid);
    assert.deepEqual(first.perms.apps, ['calc.exe']);
    assert.equal(sup.queue.length, 0);
  } finally {
    await t.close();
  }
});

test('the device ends a viewer: "end" with its reason, then the viewer is cut off from the device', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const v = await joinViewer(t, owner, { device: device.id, perms: { approval: true } });
    const { sid } = await v.kind('joined');
    await agent.kind('viewer-join');
    agent.sendJSON({ t: 'end', sid, reason: 'declined' });
    assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'declined' });
    assert.equal((await v.closed).code, 1000);

    const w = await joinViewer(t, owner, { device: device.id });
    const j2 = await w.kind('joined');
    await agent.kind('viewer-join');
    agent.sendJSON({ t: 'end', sid: j2.sid });
    assert.deepEqual(await w.kind('end'), { t: 'end', reason: 'ended' });

    // Who ended it reaches the viewer unchanged; anything an agent may not say reads "ended"
    // (the service's own reasons too: only the service says a computer is offline or removed).
    for (const [said, told] of [['local', 'local'], ['replaced', 'replaced'], ['no-answer', 'no-answer'], ['busy', 'busy'],
      ['removed', 'ended'], ['offline', 'ended'], ['<b>gone</b>', 'ended'], ['x'.repeat(5000), 'ended'], [42, 'ended'],
      [{ t: 'local' }, 'ended'], [null, 'ended']]) {
      const y = await joinViewer(t, owner, { device: device.id });
      const j = await y.kind('joined');
      await agent.kind('viewer-join');
      agent.sendJSON({ t: 'end', sid: j.sid, reason: said });
      assert.deepEqual(await y.kind('end'), { t: 'end', reason: told }, JSON.stringify(said).slice(0, 40));
    }

    // The device going away ends its viewers with "offline".
    const x = await joinViewer(t, owner, { device: device.id });
    await x.kind('joined');
    agent.close();
    assert.deepEqual(await x.kind('end'), { t: 'end', reason: 'offline' });
  } finally {
    await t.close();
  }
});

test('removing a device ends its viewers with "removed" and its agent with "revoked"', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const v = await joinViewer(t, owner, { device: device.id });
    await v.kind('joined');
    await agent.kind('viewer-join');
    assert.equal((await t.api(owner, 'POST', '/api/account/devices/remove', { id: device.id })).status, 200);
    assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'removed' });
    assert.deepEqual(await agent.closed, { code: 4003, reason: 'revoked' });
  } finally {
    await t.close();
  }
});

test('viewers reach only their own account\'s devices, and only online ones', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const mallory = await t.user('mallory@example.org');
    const v = await joinViewer(t, mallory, { device: device.id, perms: { control: true } });
    assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'not-found' });
    const offline = await linkDevice(t, owner, 'Sleeping PC');
    const w = await joinViewer(t, owner, { device: offline.id });
    assert.deepEqual(await w.kind('end'), { t: 'end', reason: 'offline' });

    // Without a session cookie, or from another origin, the upgrade is refused.
    await assert.rejects(open(t.ws + '/ws/viewer', { headers: { Origin: t.base } }), /HTTP 401/);
    await assert.rejects(open(t.ws + '/ws/viewer', { headers: { Cookie: owner.cookie, Origin: 'http://evil.example' } }), /HTTP 403/);

    // Marker: the device got nothing from those attempts, only the next real join.
    const ok = await joinViewer(t, owner, { device: device.id });
    const { sid } = await ok.kind('joined');
    const first = await agent.next();
    assert.equal(first.t, 'viewer-join');
    assert.equal(first.sid, sid);
  } finally {
    await t.close();
  }
});

test('a device\'s messages reach only its own viewers', async () => {
  const t = await startService();
  try {
    const alice = await t.user('alice@example.org');
    const bob = await t.user('bob@example.org');
    const a = await connectDevice(t, await linkDevice(t, alice, 'A'));
    const bDevice = await linkDevice(t, bob, 'B');
    const b = await connectDevice(t, bDevice);
    const bobViewer = await joinViewer(t, bob, { device: bDevice.id });
    const { sid } = await bobViewer.kind('joined');
    await b.kind('viewer-join');
    // Alice's device sends to Bob's viewer's sid: nothing arrives; Bob's device's marker does.
    a.sendJSON({ t: 'answer', sid, sdp: { type: 'answer', sdp: 'forged' } });
    a.sendJSON({ t: 'end', sid, reason: 'declined' });
    a.sendJSON({ t: 'ice', sid, candidate: CAND });
    b.sendJSON({ t: 'approved', sid });
    assert.deepEqual(await bobViewer.next(), { t: 'approved' });
  } finally {
    await t.close();
  }
});

test('quick support: a helper joins with the code; approval is forced and secure desktops are off', async () => {
  const t = await startService();
  try {
    const helper = await t.user('helper@example.org');
    const { body } = await t.req('POST', '/api/support/start', { name: 'Aunt\'s PC', version: '1.0.2' });
    const agent = await open(t.ws + '/ws/support');
    agent.sendJSON({ t: 'auth', code: body.code, secret: body.secret });
    await agent.kind('ready');

    const v = await joinViewer(t, helper, { support: body.display, perms: { control: true, system: true, approval: false } });
    const joined = await v.kind('joined');
    assert.equal(joined.approval, true);
    assert.equal(joined.name, 'Aunt\'s PC');
    const join = await agent.kind('viewer-join');
    assert.equal(join.perms.approval, true);
    assert.equal(join.perms.system, false);
    assert.equal(join.perms.control, true);
    assert.deepEqual(join.viewer, { email: 'helper@example.org' });

    // Wrong codes are counted per helper.
    const ends = [];
    for (let i = 0; i < 11; i++) {
      const w = await joinViewer(t, helper, { support: '000000000' });
      ends.push((await w.kind('end')).reason);
    }
    assert.deepEqual(ends, [...Array(10).fill('not-found'), 'too-many-attempts']);
  } finally {
    await t.close();
  }
});

test('"apps": the dashboard asks the device, which replies with its open applications', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const asked = t.api(owner, 'POST', '/api/account/devices/apps', { id: device.id });
    const req = await agent.kind('apps');
    assert.equal(typeof req.rid, 'string');
    agent.sendJSON({ t: 'reply', rid: 'not-this-one', apps: [{ exe: 'evil.exe', title: '' }] });
    agent.sendJSON({ t: 'reply', rid: req.rid, apps: [{ exe: 'notepad.exe', title: 'notes.txt - Notepad' }, { title: 'no exe' }, 'junk'] });
    const r = await asked;
    assert.equal(r.status, 200);
    assert.deepEqual(r.body.apps, [{ exe: 'notepad.exe', title: 'notes.txt - Notepad' }]);

    // A device that does not answer: 504 after the wait.
    agent.close();
    const gone = await t.api(owner, 'POST', '/api/account/devices/apps', { id: device.id });
    assert.equal(gone.status, 504);
  } finally {
    await t.close();
  }
});

test('control: messages sent to an agent and messages received from it', async () => {
  const { t, device, agent } = await setup();
  try {
    await t.control('send', { deviceId: device.id, message: { t: 'viewer-join', sid: 'abcdef123', perms: null } });
    assert.deepEqual(await agent.kind('viewer-join'), { t: 'viewer-join', sid: 'abcdef123', perms: null });
    agent.sendJSON({ t: 'answer', sid: 'abcdef123', sdp: { type: 'answer', sdp: 'x' } });
    agent.sendJSON({ t: 'end', sid: 'abcdef123' });
    let got;
    for (let i = 0; i < 100; i++) {
      got = (await t.control('received', { deviceId: device.id, since: 0 })).body.messages;
      if (got.length === 2) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(got.map((e) => e.msg.t), ['answer', 'end']);
    const later = (await t.control('received', { deviceId: device.id, since: got[0].seq })).body.messages;
    assert.deepEqual(later.map((e) => e.msg.t), ['end']);
  } finally {
    await t.close();
  }
});

test('an offer and candidates sent right behind the join reach the device after the join, in order', async () => {
  const { t, owner, device, agent } = await setup();
  try {
    const v = await open(t.ws + '/ws/viewer', { headers: { Cookie: owner.cookie, Origin: t.base } });
    v.sendJSON({ t: 'join', device: device.id });
    v.sendJSON({ t: 'offer', sdp: OFFER });
    v.sendJSON({ t: 'ice', candidate: CAND });
    const { sid } = await v.kind('joined');
    assert.deepEqual([await agent.next(), await agent.next(), await agent.next()].map((m) => [m.t, m.sid]),
      [['viewer-join', sid], ['offer', sid], ['ice', sid]]);
  } finally {
    await t.close();
  }
});
