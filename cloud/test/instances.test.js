// Several instances on one PostgreSQL store and one Redis bus: a viewer on any instance reaches
// the agent on any other and back, with the same checks as on one instance; presence,
// "replaced", "revoked", support codes and limits hold across instances; a killed instance's
// devices go offline within the lease and its agents come back elsewhere; SIGTERM drains.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Redis from 'ioredis';
import { startService, linkDevice, connectDevice, joinViewer, invited, open, until, sleep } from './helpers.js';
import { startPostgres, postgresAvailable } from './postgres.js';
import { startRedis, redisAvailable } from './redis.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVER = path.join(HERE, '..', 'server.js');
const LEASE = 2;   // seconds: a dead instance's devices count as offline after this
const OFFER = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' };
const cand = (i) => ({ candidate: `candidate:${i} 1 udp 2122260223 127.0.0.1 ${50000 + i} typ host`, sdpMid: '0', sdpMLineIndex: 0 });

const skip = !postgresAvailable() || !redisAvailable() ? 'needs PostgreSQL 15 and redis-server (scripts/install.sh)' : false;
let pg, redis;
before(() => { if (skip) return; pg = startPostgres(); redis = startRedis(); });
after(() => { redis?.stop(); });

// n instances in this process on one fresh database and the bus.
async function cluster(n, options = {}) {
  const db = pg.newDatabase();
  const list = [];
  for (let i = 0; i < n; i++) list.push(await startService({ db, bus: redis.url, presenceLease: LEASE, instance: `t${i}`, ...options }));
  return { db, list, close: () => Promise.all(list.map((t) => t.close())) };
}

// The same user signed in on every instance (one account in the shared store).
async function signInAll(list, email = 'owner@example.org', password = 'correct horse battery') {
  const first = await list[0].user(email, password);
  const users = [first];
  for (const t of list.slice(1)) {
    const r = await t.req('POST', '/api/signin', { email, password }, { Origin: t.base });
    const cookie = r.headers.get('set-cookie').split(';')[0];
    users.push({ email, password, cookie, headers: { Cookie: cookie, Origin: t.base } });
  }
  return users;
}

// One instance as its own process (for SIGKILL and SIGTERM).
async function spawnInstance(db, name) {
  const token = 'tok_' + Math.random().toString(36).slice(2) + 'abcdefghijkl';
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-inst-'));
  const child = spawn(process.execPath, [SERVER, '--listen', '127.0.0.1:0', '--data', data, '--db', db, '--bus', redis.url,
    '--instance', name, '--presence-lease', String(LEASE), '--drain-timeout', '5', '--control', '--quiet'],
  { env: { ...process.env, KESTRELVANE_CONTROL_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const base = await until(() => /listening on (http:\/\/\S+)/.exec(out)?.[1], 15000, `instance ${name} to listen: ${out}`);
  return { child, base, ws: base.replace(/^http/, 'ws'), data, log: () => out };
}

test('a viewer on one instance and its agent on another: both directions, in order, within scope', { skip }, async () => {
  const c = await cluster(3);
  const [a, b, x] = c.list;
  try {
    const [ownerA, ownerB, ownerX] = await signInAll(c.list);
    const device = await linkDevice(a, ownerA);
    const agent = await connectDevice(a, device);

    // Online as seen from every instance's dashboard.
    for (const [t, u] of [[b, ownerB], [x, ownerX]]) {
      const r = await t.api(u, 'GET', '/api/account/devices');
      assert.equal(r.body.devices[0].online, true);
    }

    const perms = { control: true, clipboard: false, upload: false, download: false, system: false, approval: true };
    const viewer = await joinViewer(b, ownerB, { device: device.id, perms });
    const joined = await viewer.kind('joined');
    assert.equal(joined.name, 'Office PC');
    const join = await agent.kind('viewer-join');
    assert.deepEqual(join, { t: 'viewer-join', sid: joined.sid, viewer: { email: 'owner@example.org' }, perms: { ...perms, apps: [], audio: false }, iceServers: [] });

    // Viewer to agent: the offer and twenty candidates, in order, cleaned.
    viewer.sendJSON({ t: 'offer', sdp: OFFER });
    for (let i = 0; i < 20; i++) viewer.sendJSON({ t: 'ice', candidate: { ...cand(i), extra: 'dropped' } });
    assert.deepEqual(await agent.kind('offer'), { t: 'offer', sid: joined.sid, sdp: OFFER });
    for (let i = 0; i < 20; i++) assert.deepEqual(await agent.kind('ice'), { t: 'ice', sid: joined.sid, candidate: cand(i) });

    // Agent to viewer: approved, answer, candidates in order; another sid reaches nobody.
    agent.sendJSON({ t: 'approved', sid: joined.sid });
    agent.sendJSON({ t: 'answer', sid: joined.sid, sdp: { type: 'answer', sdp: 'v=0\r\n', extra: 1 } });
    agent.sendJSON({ t: 'ice', sid: 'not-this-one', candidate: cand(99) });
    for (let i = 0; i < 10; i++) agent.sendJSON({ t: 'ice', sid: joined.sid, candidate: cand(i) });
    assert.deepEqual(await viewer.kind('approved'), { t: 'approved' });
    assert.deepEqual(await viewer.kind('answer'), { t: 'answer', sdp: { type: 'answer', sdp: 'v=0\r\n' } });
    for (let i = 0; i < 10; i++) assert.deepEqual(await viewer.kind('ice'), { t: 'ice', candidate: cand(i) });

    // Another account, on a third instance, cannot join the device.
    const stranger = await x.user('stranger@example.org');
    const sv = await joinViewer(x, stranger, { device: device.id });
    assert.deepEqual(await sv.kind('end'), { t: 'end', reason: 'not-found' });

    // A message on the bus for that viewer from an instance that does not hold the agent is
    // dropped: only the holder's messages reach it.
    const rogue = new Redis(redis.url.replace(/^unix:/, ''));
    try {
      await rogue.publish(`kv:ch:${b.svc.bus.instance}`, JSON.stringify({ type: 'to-viewer', from: x.svc.bus.instance, kind: 'device',
        id: device.id, sid: joined.sid, msg: { t: 'ice', candidate: cand(77) } }));
      await rogue.publish(`kv:ch:${b.svc.bus.instance}`, JSON.stringify({ type: 'viewer-end', from: x.svc.bus.instance, kind: 'device',
        id: device.id, sid: joined.sid, reason: 'ended' }));
    } finally { rogue.disconnect(); }
    agent.sendJSON({ t: 'ice', sid: joined.sid, candidate: cand(42) });
    assert.deepEqual(await viewer.kind('ice'), { t: 'ice', candidate: cand(42) });

    // The applications question asked on one instance, answered by the agent on another; a
    // reply with another rid is not taken for it.
    const apps = x.api(ownerX, 'POST', '/api/account/devices/apps', { id: device.id });
    const ask = await agent.kind('apps');
    agent.sendJSON({ t: 'reply', rid: ask.rid + 'x', apps: [{ exe: 'evil.exe', title: 'no' }] });
    agent.sendJSON({ t: 'reply', rid: ask.rid, apps: [{ exe: 'notepad.exe', title: 'Notes' }] });
    assert.deepEqual((await apps).body, { apps: [{ exe: 'notepad.exe', title: 'Notes' }] });

    // The agent ends the session: the viewer hears why; a second viewer's leave reaches the agent.
    agent.sendJSON({ t: 'end', sid: joined.sid, reason: 'declined' });
    assert.deepEqual(await viewer.kind('end'), { t: 'end', reason: 'declined' });
    const v2 = await joinViewer(x, ownerX, { device: device.id });
    const j2 = await v2.kind('joined');
    await agent.kind('viewer-join');
    v2.close();
    assert.deepEqual(await agent.kind('viewer-leave'), { t: 'viewer-leave', sid: j2.sid });

    // The counters show the relayed traffic on the instances where it entered.
    const m = await (await fetch(b.base + '/metrics')).text();
    assert.match(m, /kv_relayed_messages_total\{direction="to_agent"\} 21/);
    assert.match(m, /kv_bus_round_trip_seconds_count \d+/);
    assert.match(await (await fetch(a.base + '/metrics')).text(), /kv_devices_online 1/);
  } finally {
    await c.close();
  }
});

// Signs a person in at an instance given by its address (a spawned one).
async function signInAt(base, email, password) {
  const r = await fetch(base + '/api/signin', { method: 'POST', headers: { 'Content-Type': 'application/json', Origin: base }, body: JSON.stringify({ email, password }) });
  assert.equal(r.status, 200);
  const cookie = r.headers.get('set-cookie').split(';')[0];
  return { email, password, cookie, headers: { Cookie: cookie, Origin: base } };
}

// The dashboard's pushed events, as text.
async function listen(t, user) {
  const res = await fetch(t.base + '/api/account/events', { headers: user.headers });
  const reader = res.body.getReader();
  const s = { text: '', reader, count: (name) => (s.text.match(new RegExp(`event: ${name}\n`, 'g')) || []).length };
  (async () => { for (;;) { const r = await reader.read().catch(() => ({ done: true })); if (r.done) break; s.text += Buffer.from(r.value).toString(); } })();
  return s;
}

test('who is on now, across instances: agent on one, viewer on another, the admin\'s dashboard on a third', { skip }, async () => {
  const c = await cluster(3);
  const [a, b, x] = c.list;
  let p = null;
  try {
    const [ownerA, ownerB, ownerX] = await signInAll(c.list);
    const device = await linkDevice(a, ownerA);
    const events = await listen(x, ownerX);
    const stranger = await x.user('stranger@example.org');
    const theirs = await listen(x, stranger);
    const sessionsAt = async (t, u) => (await t.api(u, 'GET', '/api/account/sessions')).body.sessions;

    // The agent comes online on a: the dashboard on x hears it.
    const agent = await connectDevice(a, device);
    await until(() => events.count('devices') >= 1, 5000, 'x to hear the device come online');

    // A viewer on b: x hears the session and lists it with who, since when, the rights and the answer.
    const perms = { control: true, clipboard: false, upload: false, download: false, system: false, approval: true };
    const viewer = await joinViewer(b, ownerB, { device: device.id, perms });
    const { sid } = await viewer.kind('joined');
    await agent.kind('viewer-join');
    await until(() => events.count('sessions') >= 1, 5000, 'x to hear the session start');
    const [s] = await sessionsAt(x, ownerX);
    assert.deepEqual({ ...s, since: typeof s.since }, { sid, deviceId: device.id, deviceName: 'Office PC', email: 'owner@example.org', since: 'string',
      rights: ['control', 'approval'], answer: 'no answer' });
    // The answer at the computer shows on every instance.
    agent.sendJSON({ t: 'approved', sid });
    await viewer.kind('approved');
    await until(async () => (await sessionsAt(a, ownerA))[0]?.answer === 'accepted', 5000, 'the answer on a');

    // A member of the organisation on b: their own session only; another organisation sees none
    // and cannot end any.
    const member = await invited(b, ownerB, 'member@example.org', 'member');
    const mv = await joinViewer(b, member, { device: device.id, perms });
    const { sid: msid } = await mv.kind('joined');
    await agent.kind('viewer-join');
    assert.deepEqual((await sessionsAt(b, member)).map((e) => e.sid), [msid]);
    assert.equal((await sessionsAt(x, ownerX)).length, 2);
    assert.deepEqual(await sessionsAt(x, stranger), []);
    assert.equal((await x.api(stranger, 'POST', '/api/account/sessions/end', { sid })).status, 404);
    assert.equal((await b.api(member, 'POST', '/api/account/sessions/end', { sid })).status, 403);

    // The admin on x ends the owner's session held by b: the agent on a hears the viewer left,
    // the viewer hears "ended", the trail names who ended it.
    assert.equal((await x.api(ownerX, 'POST', '/api/account/sessions/end', { sid })).status, 200);
    assert.deepEqual(await agent.kind('viewer-leave'), { t: 'viewer-leave', sid });
    assert.deepEqual(await viewer.kind('end'), { t: 'end', reason: 'ended' });
    assert.equal((await x.api(ownerX, 'POST', '/api/account/sessions/end', { sid })).status, 404);
    await until(async () => {
      const r = await x.api(ownerX, 'GET', `/api/account/audit?kind=session.end&device=${device.id}`);
      return r.body.records.find((e) => e.detail.sid === sid)?.detail.endedBy === 'owner@example.org';
    }, 5000, 'the end in the trail');
    // Removing the member on x ends their session on b.
    const mid = (await x.api(ownerX, 'GET', '/api/org/members')).body.members.find((m) => m.email === 'member@example.org').id;
    assert.equal((await x.api(ownerX, 'POST', '/api/org/members/remove', { id: mid })).status, 200);
    assert.deepEqual(await mv.kind('end'), { t: 'end', reason: 'ended' });
    await until(async () => (await sessionsAt(x, ownerX)).length === 0, 5000, 'no sessions left');

    // A viewer on an instance that is then killed: its session stops counting within the lease.
    p = await spawnInstance(c.db, `s_${process.pid}`);
    const ownerP = await signInAt(p.base, 'owner@example.org', 'correct horse battery');
    const pv = await joinViewer({ ws: p.ws, base: p.base }, ownerP, { device: device.id, perms });
    const { sid: psid } = await pv.kind('joined');
    await agent.kind('viewer-join');
    assert.deepEqual((await sessionsAt(x, ownerX)).map((e) => e.sid), [psid]);
    const killed = Date.now();
    p.child.kill('SIGKILL');
    await p.child.exited;
    await until(async () => (await sessionsAt(x, ownerX)).length === 0, (LEASE + 3) * 1000, 'the dead instance\'s session gone');
    assert.ok((Date.now() - killed) / 1000 < LEASE + 3);

    // The agent going offline is heard on x; the other organisation heard none of this.
    const before = events.count('devices');
    agent.close();
    await until(() => events.count('devices') > before, 5000, 'x to hear the device go');
    assert.equal(theirs.count('devices') + theirs.count('sessions'), 0);
    await events.reader.cancel();
    await theirs.reader.cancel();
  } finally {
    if (p) { p.child.kill('SIGKILL'); fs.rmSync(p.data, { recursive: true, force: true }); }
    await c.close();
  }
});

test('"replaced", "revoked", busy and the viewers\' budget hold across instances', { skip }, async () => {
  const c = await cluster(3);
  const [a, b, x] = c.list;
  try {
    const [ownerA, ownerB, ownerX] = await signInAll(c.list);
    const device = await linkDevice(a, ownerA);
    const first = await connectDevice(a, device);
    const v = await joinViewer(x, ownerX, { device: device.id });
    await v.kind('joined');
    // The same device connects to another instance: the first connection is closed there.
    const second = await connectDevice(b, device);
    assert.deepEqual(await first.closed, { code: 4003, reason: 'replaced' });
    assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'ended' });
    await until(async () => (await a.svc.relay.onlineSet([device.id])).has(device.id), 3000, 'the device online again');

    // Eight viewers spread over the instances; the ninth is "busy".
    const viewers = [];
    for (let i = 0; i < 8; i++) {
      const t = c.list[i % 3];
      const w = await joinViewer(t, [ownerA, ownerB, ownerX][i % 3], { device: device.id });
      await w.kind('joined');
      viewers.push(w);
    }
    const ninth = await joinViewer(x, ownerX, { device: device.id });
    assert.deepEqual(await ninth.kind('end'), { t: 'end', reason: 'busy' });
    for (const w of viewers) w.close();
    for (let i = 0; i < 8; i++) await second.kind('viewer-leave');

    // A viewer on another instance whose messages the agent does not read is dropped, never the agent.
    const flooder = await joinViewer(a, ownerA, { device: device.id });
    const { sid } = await flooder.kind('joined');
    await second.kind('viewer-join');
    second.pause();
    const big = { t: 'offer', sdp: { type: 'offer', sdp: 'x'.repeat(200 << 10) } };
    for (let i = 0; i < 100 && flooder.readyState === flooder.OPEN; i++) { flooder.sendJSON(big); await sleep(5); }
    const closed = await flooder.closed;
    assert.ok([1000, 1006].includes(closed.code), JSON.stringify(closed));
    second.resume();
    await second.next((m) => m.t === 'viewer-leave' && m.sid === sid, 30000);
    assert.equal(second.readyState, second.OPEN, 'the agent stays');

    // Removed on the dashboard of one instance: the agent on another is told "revoked".
    const r = await x.api(ownerX, 'POST', '/api/account/devices/remove', { id: device.id });
    assert.equal(r.status, 200);
    assert.deepEqual(await second.closed, { code: 4003, reason: 'revoked' });
  } finally {
    await c.close();
  }
});

test('support codes and the limits are shared by the instances', { skip }, async () => {
  const c = await cluster(3);
  const [a, b, x] = c.list;
  try {
    const [ownerA, ownerB, ownerX] = await signInAll(c.list);
    const s = await a.req('POST', '/api/support/start', { name: 'Aunt PC', version: '1.0.2' });
    assert.equal(s.status, 201);
    const run = await open(b.ws + '/ws/support');
    run.sendJSON({ t: 'auth', code: s.body.code, secret: s.body.secret });
    await run.kind('ready');

    const v = await joinViewer(x, ownerX, { support: s.body.display, perms: { control: true, system: true } });
    const joined = await v.kind('joined');
    assert.equal(joined.name, 'Aunt PC');
    assert.equal(joined.approval, true);
    const join = await run.kind('viewer-join');
    assert.equal(join.perms.approval, true);
    assert.equal(join.perms.system, false);

    // Ended on one instance: the run on another gets 4001 and its viewer "ended".
    assert.equal((await a.control('support/expire', { code: s.body.code })).status, 200);
    assert.equal((await run.closed).code, 4001);
    assert.deepEqual(await v.kind('end'), { t: 'end', reason: 'ended' });

    // Wrong codes counted across instances: ten in all, then "too-many-attempts" everywhere.
    for (let i = 0; i < 10; i++) {
      const t = c.list[i % 3];
      const w = await joinViewer(t, [ownerA, ownerB, ownerX][i % 3], { support: '000000000' });
      assert.deepEqual(await w.kind('end'), { t: 'end', reason: 'not-found' });
    }
    const w = await joinViewer(b, ownerB, { support: '000000000' });
    assert.deepEqual(await w.kind('end'), { t: 'end', reason: 'too-many-attempts' });

    // Support codes started per address: 30 per 10 minutes over all instances (one is used).
    const statuses = [];
    for (let i = 0; i < 30; i++) statuses.push((await c.list[i % 3].req('POST', '/api/support/start', { name: 'n', version: '1' })).status);
    assert.equal(statuses.filter((st) => st === 201).length, 29);
    assert.equal(statuses.filter((st) => st === 429).length, 1);
    assert.equal(statuses.at(-1), 429);
  } finally {
    await c.close();
  }
});

test('sign-in attempts count once over all instances: the pair locks, parallel guesses wait, the owner gets in', { skip }, async () => {
  const c = await cluster(3, { trustProxy: '127.0.0.1/32' });
  try {
    const owner = await c.list[0].user('owner@example.org', 'the right one');
    const signIn = (t, from, password, email = owner.email) => t.req('POST', '/api/signin', { email, password }, { Origin: t.base, 'X-Forwarded-For': from });
    // The owner signed in from home before.
    assert.equal((await signIn(c.list[2], '198.51.100.7', 'the right one')).status, 200);
    // Five failures from one address, spread over the instances: that pair is locked everywhere.
    for (let i = 0; i < 5; i++) assert.equal((await signIn(c.list[i % 3], '203.0.113.5', 'wrong ' + i)).status, 401);
    for (const t of c.list) assert.equal((await signIn(t, '203.0.113.5', 'the right one')).status, 429);
    // Thirty guesses at once from thirty addresses over the instances: the e-mail's five free
    // attempts are taken before any password is judged, then one after each growing delay
    // (1 s, 2 s, 4 s …), so only a few are judged at all (with counts per instance, fifteen
    // would be).
    await c.list[0].svc.addAccount('victim@example.org', 'victim password');
    const t0 = Date.now();
    const r = await Promise.all(Array.from({ length: 30 }, (_, i) => signIn(c.list[i % 3], `192.0.2.${i + 1}`, 'guess ' + i, 'victim@example.org')));
    const judged = r.filter((x) => x.status === 401).length;
    const took = (Date.now() - t0) / 1000;
    assert.ok(judged <= 5 + Math.ceil(Math.log2(took + 1)), `${judged} guesses judged in ${took} s`);
    assert.equal(r.filter((x) => x.status === 429).length, 30 - judged);
    // The owner from home is neither locked nor slowed.
    assert.equal((await signIn(c.list[1], '198.51.100.7', 'the right one')).status, 200);
  } finally {
    await c.close();
  }
});

test('a killed instance: its devices go offline within the lease, its agent comes back elsewhere; SIGTERM drains', { skip }, async () => {
  const c = await cluster(1);
  const [b] = c.list;
  const procs = [];
  try {
    const p = await spawnInstance(c.db, `k_${process.pid}`);
    procs.push(p);
    const [owner] = await signInAll([b]);
    const device = await linkDevice(b, owner);
    const agent = await connectDevice({ ws: p.ws }, device);
    const viewer = await joinViewer(b, owner, { device: device.id });
    await viewer.kind('joined');
    await agent.kind('viewer-join');
    const online = async () => (await b.api(owner, 'GET', '/api/account/devices')).body.devices[0].online;
    assert.equal(await online(), true);

    const killed = Date.now();
    p.child.kill('SIGKILL');
    await p.child.exited;
    // The viewer on the surviving instance is ended "offline" once the lease has run out.
    assert.deepEqual(await viewer.kind('end', (LEASE + 5) * 1000), { t: 'end', reason: 'offline' });
    await until(async () => !(await online()), (LEASE + 3) * 1000, 'the device offline');
    const took = (Date.now() - killed) / 1000;
    assert.ok(took < LEASE + 3, `offline after ${took} s`);

    // The agent comes back through another instance; a viewer connects again.
    const back = await connectDevice(b, device);
    assert.equal(await online(), true);
    const again = await joinViewer(b, owner, { device: device.id });
    await again.kind('joined');
    await back.kind('viewer-join');

    // SIGTERM: the agent on the draining instance is told to come back soon (1012), the
    // process ends by itself, and its device's presence is gone at once.
    const q = await spawnInstance(c.db, `d_${process.pid}`);
    procs.push(q);
    assert.equal((await fetch(q.base + '/healthz')).status, 200);
    const moved = await connectDevice({ ws: q.ws }, device);
    assert.deepEqual(await back.closed, { code: 4003, reason: 'replaced' });
    // A viewer on the draining instance, joined to a device held here.
    const other = await linkDevice(b, owner, 'Second PC');
    const otherAgent = await connectDevice(b, other);
    const signin = await fetch(q.base + '/api/signin', { method: 'POST', headers: { Origin: q.base, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: owner.email, password: owner.password }) });
    const far = await joinViewer({ ws: q.ws, base: q.base }, { cookie: signin.headers.get('set-cookie').split(';')[0] }, { device: other.id });
    await far.kind('joined');
    await otherAgent.kind('viewer-join');
    q.child.kill('SIGTERM');
    assert.deepEqual(await moved.closed, { code: 1012, reason: 'service restart' });
    // Its viewers' sockets close without an "end" (a running session goes on).
    assert.deepEqual(await far.closed, { code: 1001, reason: 'going away' });
    assert.equal(far.queue.filter((m) => m.t === 'end').length, 0);
    assert.deepEqual(await q.child.exited, { code: 0, signal: null });
    assert.equal(await online(), false);
    // The slot that viewer took at the agent here is freed, without a "viewer-leave".
    await until(() => b.svc.relay.devices.get(other.id)?.viewers.size === 0, (LEASE + 2) * 1000, 'the slot freed');
    assert.equal(otherAgent.queue.filter((m) => m.t === 'viewer-leave').length, 0);
  } finally {
    for (const p of procs) { p.child.kill('SIGKILL'); fs.rmSync(p.data, { recursive: true, force: true }); }
    await c.close();
  }
});

test('/healthz answers ready only while the store and the bus answer; /metrics is not public', { skip }, async () => {
  const c = await cluster(1, { trustProxy: '127.0.0.1/32' });
  const [a] = c.list;
  try {
    const h = await a.req('GET', '/healthz');
    assert.equal(h.status, 200);
    assert.equal(h.body.status, 'ready');
    const m = await fetch(a.base + '/metrics');
    assert.equal(m.status, 200);
    assert.match(m.headers.get('content-type'), /text\/plain/);
    const text = await m.text();
    for (const name of ['kv_devices_online', 'kv_viewers', 'kv_sessions_total', 'kv_relayed_messages_total', 'kv_relayed_bytes_total',
      'kv_dropped_messages_total', 'kv_http_responses_total', 'nodejs_eventloop_lag_p99_seconds', 'kv_bus_round_trip_seconds']) {
      assert.ok(text.includes(name), name);
    }
    // Through the balancer, a client elsewhere does not read the metrics.
    assert.equal((await fetch(a.base + '/metrics', { headers: { 'X-Forwarded-For': '203.0.113.9' } })).status, 403);
    // The bus stops answering: not ready.
    a.svc.bus.pub.disconnect();
    const down = await a.req('GET', '/healthz');
    assert.equal(down.status, 503);
    assert.equal(down.body.status, 'the bus does not answer');
  } finally {
    await c.close();
  }
});
