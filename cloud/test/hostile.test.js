// What a stranger on the internet can send, each case once a way to end the service, lose its
// data or get around a limit. After each table the service must still serve a marker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startService, linkDevice, connectDevice, joinViewer, open, keyPair, sleep } from './helpers.js';
import { validators } from '../lib/schemas.js';
import { Viewers, Viewer, AGENT_BUFFER_BUDGET } from '../lib/relay/viewers.js';

// Raw bytes to the service; resolves to the first line of the answer ('' when none).
function raw(t, text) {
  return new Promise((resolve) => {
    let got = '';
    const s = net.connect(new URL(t.base).port, '127.0.0.1', () => s.write(text));
    s.setTimeout(3000, () => s.destroy());
    s.on('data', (d) => { got += d; });
    s.on('close', () => resolve(got.split('\r\n')[0]));
    s.on('error', () => {});
  });
}

async function serves(t) {
  const r = await t.req('GET', '/signin');
  assert.equal(r.status, 200, 'the service still serves');
}

test('every shape of outside input compiles (they are compiled at first use)', () => {
  for (const [name, validate] of Object.entries(validators)) assert.equal(typeof validate, 'function', name);
});

test('upgrade requests with targets no URL parser takes are refused, and the service stays up', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const agent = await connectDevice(t, await linkDevice(t, owner));
    for (const target of ['/\\[', '/\\\\evil.example/ws/device', '//[', 'http://[/', '*', '/ws/device\\..']) {
      const first = await raw(t, `GET ${target} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
      assert.match(first, /^HTTP\/1\.1 (400|404)/, target);
    }
    // The same targets as plain requests: 400, not 500.
    for (const target of ['/\\[', '//[']) assert.match(await raw(t, `GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`), /^HTTP\/1\.1 (400|404)/);
    await serves(t);
    assert.equal(agent.readyState, agent.OPEN, 'the agent stayed connected');
  } finally {
    await t.close();
  }
});

test('values that cannot be turned into text, odd prototypes and huge values are refused with 400 or dropped', async () => {
  const t = await startService();
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    const agent = await connectDevice(t, device);
    const odd = { toString: 1, valueOf: 1 };
    const http = [
      ['POST', '/api/signin', { email: odd, password: 'x' }],
      ['POST', '/api/signin', { email: 'a@b.c', password: odd }],
      ['POST', '/api/signin', '{"email":"a@b.c","password":"x","__proto__":{"isAdmin":true}}'],
      ['POST', '/api/account/link/check', { code: odd }],
      ['POST', '/api/account/link', { code: ['ABCD-EFGH'], accept: true }],
      ['POST', '/api/account/devices/rename', { id: odd, name: 'x' }],
      ['POST', '/api/account/devices/rename', { id: device.id, name: 1e308 }],
      ['POST', '/api/account/teamkeys/create', { name: { length: 1e9 } }],
      ['POST', '/api/devices/code', { publicKey: odd }],
      ['POST', '/api/devices/code', { publicKey: keyPair().publicKey, name: odd }],
      ['POST', '/api/devices/token', { deviceCode: odd }],
      ['POST', '/api/support/start', { name: odd }],
      ['POST', '/api/support/start', { version: [1, 2, 3] }],
    ];
    for (const [method, p, body] of http) {
      const r = await t.api(owner, method, p, body);
      assert.ok([400, 401].includes(r.status) || (p === '/api/signin' && r.status === 401), `${p} ${JSON.stringify(body)}: ${r.status}`);
      assert.notEqual(r.status, 500);
    }
    // A viewer's join with such a support code, a device id that is an object, huge perms.
    const joins = [
      { support: odd }, { support: { toString: 'x' } }, { device: odd }, { device: ['x'] }, { support: 1e308 },
      { device: device.id, support: '123456789' },
    ];
    for (const j of joins) {
      const v = await joinViewer(t, owner, j);
      const end = await v.kind('end');
      assert.ok(['not-found', 'empty-app-limit'].includes(end.reason) || end.t === 'end', JSON.stringify(j));
    }
    // A huge list of applications is cut to what the agent takes.
    const many = await joinViewer(t, owner, { device: device.id, perms: { apps: Array(30000).fill('a.exe') } });
    await many.kind('joined');
    assert.equal((await agent.kind('viewer-join')).perms.apps.length, 32);
    const state = (await t.req('GET', '/control/state')).body;
    assert.ok(state.counters.badViewer >= 5);
    assert.equal(state.counters.internal, 0, 'nothing reached a handler unchecked');
    await serves(t);
    assert.equal(agent.readyState, agent.OPEN);
  } finally {
    await t.close();
  }
});

test('a header block over the limit is answered 431; the next request is served', async () => {
  const t = await startService();
  try {
    assert.match(await raw(t, `GET /signin HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(20000)}\r\n\r\n`), /^HTTP\/1\.1 431/);
    await serves(t);
  } finally {
    await t.close();
  }
});

test('the sign-in page refuses a "next" that leaves the site; /static/ serves no pages', async () => {
  const t = await startService();
  try {
    for (const next of ['/%09/evil.example', '//evil.example', '/\\evil.example', 'https://evil.example', '/%5Cevil', '/ /x']) {
      const r = await fetch(`${t.base}/signin?next=${encodeURIComponent(decodeURIComponent(next))}`, { redirect: 'manual' });
      assert.equal(r.status, 303, next);
      assert.equal(r.headers.get('location'), '/signin');
    }
    const ok = await fetch(`${t.base}/signin?next=${encodeURIComponent('/dashboard?add=ABCD-EFGH')}`, { redirect: 'manual' });
    assert.equal(ok.status, 200);
    assert.match(ok.headers.get('content-security-policy'), /frame-ancestors 'none'/);
    for (const p of ['/static/dashboard.html', '/static/signin.html', '/static/viewer.html']) assert.equal((await t.req('GET', p)).status, 404, p);
    assert.equal((await t.req('GET', '/static/style.css')).status, 200);
  } finally {
    await t.close();
  }
});

test('names with newlines and terminal escapes cannot forge log lines', async () => {
  const lines = [];
  const t = await startService({ quiet: false });
  const real = console.log;
  console.log = (...a) => lines.push(a.join(' '));
  try {
    await t.req('POST', '/api/support/start', { name: 'PC\n2026-01-01 00:00:00 admin@example.org signed in\u001b[2K', version: '1' });
    await sleep(50);
  } finally {
    console.log = real;
    await t.close();
  }
  const line = lines.find((l) => l.includes('support code for'));
  assert.ok(line && !line.includes('\n') && !line.includes('\u001b'), JSON.stringify(lines));
  assert.match(line, /PC\\x0a2026/);
});

test('the control interface: a token, JSON, no Origin, our Host; counts are bounded', async () => {
  const t = await startService();
  try {
    const url = t.base + '/control/state';
    const auth = { Authorization: `Bearer ${t.svc.controlToken}` };
    assert.equal((await fetch(url)).status, 401, 'no token');
    assert.equal((await fetch(url, { headers: { Authorization: 'Bearer wrong' } })).status, 401);
    assert.equal((await fetch(url, { headers: auth })).status, 200);
    // A web page: a cross-site text/plain POST (no preflight), or any request with an Origin.
    const post = (headers, body = '{"mode":"short"}') => fetch(t.base + '/control/challenge', { method: 'POST', headers, body });
    assert.equal((await post({ ...auth, 'Content-Type': 'text/plain' })).status, 415);
    assert.equal((await post({ ...auth, 'Content-Type': 'application/json', Origin: 'http://evil.example' })).status, 403);
    assert.equal((await post({ 'Content-Type': 'text/plain' })).status, 401);
    // DNS rebinding: the page's own host name in Host.
    const rebound = await raw(t, `GET /control/state HTTP/1.1\r\nHost: evil.example:${t.svc.port}\r\nAuthorization: Bearer ${t.svc.controlToken}\r\nConnection: close\r\n\r\n`);
    assert.match(rebound, /^HTTP\/1\.1 403/);
    for (const count of [0, -1, 1e9, 1.5, 'many']) {
      assert.equal((await t.control('challenge', { mode: 'short', count })).status, 400, String(count));
      assert.equal((await t.control('http-fault', { path: '/x', count })).status, 400, String(count));
      assert.equal((await t.control('throw', { in: 'agent', count })).status, 400, String(count));
    }
    assert.equal((await post({ ...auth, 'Content-Type': 'application/json' })).status, 200);
  } finally {
    await t.close();
  }
});

test('a viewer that floods is dropped, never the agent; a silent or dead viewer frees its slot', async () => {
  // Pings far apart here: the agent below stops reading for a while and must not be dropped
  // for missing pongs (that part has a service of its own further down).
  const t = await startService({ viewerMessageRate: 20, viewerMessageBurst: 40, pingInterval: 30, viewerIdle: 0.6 });
  try {
    const owner = await t.user();
    const device = await linkDevice(t, owner);
    // The agent does not read: what the flooder sends piles up for it.
    const agent = await connectDevice(t, device);
    const v = await joinViewer(t, owner, { device: device.id });
    const { sid } = await v.kind('joined');
    await agent.kind('viewer-join');
    agent.pause();
    const big = { t: 'offer', sdp: { type: 'offer', sdp: 'x'.repeat(200 << 10) } };
    for (let i = 0; i < 100 && v.readyState === v.OPEN; i++) v.sendJSON(big);
    const closed = await v.closed;
    assert.ok([1000, 1006].includes(closed.code), JSON.stringify(closed));
    agent.resume();
    assert.equal(agent.readyState, agent.OPEN, 'the agent stays');
    await agent.next((m) => m.t === 'viewer-leave' && m.sid === sid, 10000);

    // Many small messages: the message budget.
    const w = await joinViewer(t, owner, { device: device.id });
    await w.kind('joined');
    for (let i = 0; i < 500 && w.readyState === w.OPEN; i++) w.sendJSON({ t: 'ice', candidate: { candidate: 'c' + i } });
    await w.closed;
    assert.equal(agent.readyState, agent.OPEN);

    // Joined but silent: ended as idle, and its slot is free again.
    const s = await joinViewer(t, owner, { device: device.id });
    await s.kind('joined');
    assert.deepEqual(await s.kind('end', 3000), { t: 'end', reason: 'idle' });
    await s.closed;
    const state = (await t.req('GET', '/control/state')).body;
    assert.ok(state.counters.viewerFlood >= 2);
    assert.equal(state.viewers, 0);
  } finally {
    await t.close();
  }
  // A viewer whose browser stops answering pings is dropped.
  const p = await startService({ pingInterval: 0.3 });
  try {
    const owner = await p.user();
    const device = await linkDevice(p, owner);
    await connectDevice(p, device);
    const dead = await open(p.ws + '/ws/viewer', { headers: { Cookie: owner.cookie, Origin: p.base }, autoPong: false });
    dead.sendJSON({ t: 'join', device: device.id });
    await dead.kind('joined');
    assert.equal((await dead.closed).code, 1006);
  } finally {
    await p.close();
  }
});

test('what viewers send waits for the agent on their own account: the one that filled its buffer is dropped, not the next to speak', () => {
  // An agent that reads nothing until flush(): what is sent to it piles up (`extra` stands for
  // what viewers that left had sent).
  const waiting = [];
  const agentWs = {
    OPEN: 1, readyState: 1, extra: 0,
    get bufferedAmount() { return waiting.reduce((n, w) => n + w.size, 0) + this.extra; },
    send(text, cb) { waiting.push({ size: Buffer.byteLength(text), cb, msg: JSON.parse(text) }); },
  };
  const flush = () => { for (const w of waiting.splice(0)) w.cb?.(); };
  const agent = { ws: agentWs, viewers: new Map(), kind: 'device', send: (msg) => agentWs.send(JSON.stringify(msg)) };
  const counters = { viewerFlood: 0, badViewer: 0 };
  const viewers = new Viewers({ svc: { counters }, cfg: {}, dropped() {}, counted() {} });
  const join = (sid) => {
    const ws = { OPEN: 1, readyState: 1, bufferedAmount: 0, sent: [], send(t) { this.sent.push(JSON.parse(t)); }, close() { this.readyState = 3; }, terminate() { this.readyState = 3; } };
    const v = new Viewer(ws, sid, agent, sid + '@example.org', {}, 0);
    agent.viewers.set(sid, v);
    return v;
  };
  const say = (v, m) => viewers.fromViewer(v, m, JSON.stringify(m).length);
  const offer = (kib, sid) => ({ t: 'offer', sdp: { type: 'offer', sdp: sid + ' ' + 'x'.repeat(kib << 10) } });
  const dropped = (v) => v.ws.sent.some((m) => m.t === 'end' && m.reason === 'flooding');
  const reached = (sid) => waiting.some((w) => w.msg.sid === sid && w.msg.t !== 'viewer-leave');

  // The flooder fills nearly all of the budget; the other viewer's next message would pass it:
  // the flooder goes, the other's message reaches the agent.
  const flooder = join('flooder'), other = join('other');
  for (let i = 0; i < 4; i++) say(flooder, offer(240, 'flooder'));
  assert.ok(agentWs.bufferedAmount < AGENT_BUFFER_BUDGET && !dropped(flooder));
  say(other, offer(100, 'other'));
  assert.equal(dropped(flooder), true, 'the flooder is dropped');
  assert.equal(dropped(other), false, 'the other viewer stays');
  assert.ok(reached('other'));
  assert.ok(waiting.some((w) => w.msg.t === 'viewer-leave' && w.msg.sid === flooder.sid), 'the agent hears the flooder left');
  // What the flooder left unread is not charged to anyone still there.
  say(other, { t: 'ice', candidate: { candidate: 'after' } });
  assert.ok(waiting.some((w) => w.msg.candidate?.candidate === 'after'));
  // A viewer that fills the budget itself is dropped at the message that would pass it.
  const greedy = join('greedy');
  for (let i = 0; i < 6 && !dropped(greedy); i++) say(greedy, offer(240, 'greedy'));
  assert.equal(dropped(greedy), true);
  assert.equal(dropped(other), false);
  // Read out, everything is paid back.
  flush();
  assert.equal(other.pending, 0);
  // With more than the agent's limit waiting from viewers that left, the one that speaks goes:
  // never the agent.
  agentWs.extra = 3 << 20;
  say(other, { t: 'ice', candidate: { candidate: 'late' } });
  assert.equal(dropped(other), true);
  assert.equal(counters.viewerFlood, 3);
});

test('open connections per address are capped', async () => {
  const t = await startService({ maxConnectionsPerAddress: 5 });
  try {
    const socks = [];
    for (let i = 0; i < 5; i++) socks.push(await open(t.ws + '/ws/device'));
    await assert.rejects(open(t.ws + '/ws/device'));
    for (const s of socks) s.close();
    await Promise.all(socks.map((s) => s.closed));
    await sleep(50);
    await serves(t);
  } finally {
    await t.close();
  }
});

test('behind a trusted proxy, open connections are capped per client it names', async () => {
  const t = await startService({ maxConnectionsPerAddress: 3, trustProxy: '127.0.0.1/32' });
  try {
    const from = (client) => ({ headers: { 'X-Forwarded-For': client } });
    // WebSocket upgrades: three for one client (the addresses of one /64 are one client), the
    // fourth refused; another client of the same proxy is not.
    const socks = [];
    for (let i = 0; i < 2; i++) socks.push(await open(t.ws + '/ws/device', from('2001:db8:5:6::' + (i + 1))));
    socks.push(await open(t.ws + '/ws/device', from('2001:db8:5:6::99')));
    await assert.rejects(open(t.ws + '/ws/device', from('2001:db8:5:6::100')), /HTTP 429/);
    const other = await open(t.ws + '/ws/device', from('198.51.100.8'));
    // Requests in flight count as well: bodies that never end hold three.
    const port = new URL(t.base).port;
    const held = [];
    for (let i = 0; i < 3; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      s.write('POST /api/devices/code HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.5\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{');
      held.push(s);
    }
    await sleep(100);
    const busy = await t.req('GET', '/signin', undefined, { 'X-Forwarded-For': '203.0.113.5' });
    assert.equal(busy.status, 429);
    await assert.rejects(open(t.ws + '/ws/device', from('203.0.113.5')), /HTTP 429/);
    // Closed ones make room again.
    for (const s of held) s.destroy();
    socks[0].close();
    await socks[0].closed;
    await sleep(100);
    assert.equal((await t.req('GET', '/signin', undefined, { 'X-Forwarded-For': '203.0.113.5' })).status, 200);
    socks.push(await open(t.ws + '/ws/device', from('2001:db8:5:6::100')));
    assert.ok((await t.req('GET', '/control/state')).body.counters.refusedConnections >= 3);
    for (const s of [...socks, other]) s.close();
  } finally {
    await t.close();
  }
});
