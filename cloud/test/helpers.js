// What the service's tests share: a service on a free loopback port with a fresh data folder,
// agents that link and sign challenges as the real agent does, and signed-in viewers.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Service } from '../lib/app.js';
import { startPostgres, postgresAvailable } from './postgres.js';

// The store the suite runs on: SQLite, or with KV_TEST_STORE=postgres a PostgreSQL server of
// the test's own (one per test process, a fresh database per service).
export const STORE = process.env.KV_TEST_STORE === 'postgres' ? 'postgres' : 'sqlite';
export function testDb() {
  if (STORE !== 'postgres') return '';
  if (!postgresAvailable()) throw new Error('KV_TEST_STORE=postgres, but PostgreSQL 15 is not installed (scripts/install.sh)');
  return startPostgres().newDatabase();
}

export async function startService(options = {}) {
  const data = options.data || fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cloud-'));
  const db = options.db ?? testDb();
  const svc = await new Service({ listen: '127.0.0.1:0', data, db, control: true, quiet: true, ...options }).start();
  const base = svc.url;
  const t = {
    svc, base, data, db,
    ws: base.replace(/^http/, 'ws'),
    async close() { await svc.close(); if (!options.data) fs.rmSync(data, { recursive: true, force: true }); },
    // A JSON request; returns { status, body, headers }. Control requests carry the token.
    async req(method, p, body, headers = {}) {
      const auth = p.startsWith('/control/') && svc.controlToken ? { Authorization: `Bearer ${svc.controlToken}` } : {};
      const res = await fetch(base + p, {
        method, headers: { 'Content-Type': 'application/json', ...auth, ...headers },
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
        redirect: 'manual',
      });
      const text = await res.text();
      let parsed = text;
      try { parsed = JSON.parse(text); } catch { /* not JSON */ }
      return { status: res.status, body: parsed, headers: res.headers };
    },
    control: (p, body) => t.req('POST', '/control/' + p, body ?? {}),
    async user(email = 'owner@example.org', password = 'correct horse battery') {
      await svc.addAccount(email, password);
      const r = await t.req('POST', '/api/signin', { email, password }, { Origin: base });
      if (r.status !== 200) throw new Error('sign-in failed: ' + JSON.stringify(r.body));
      const cookie = r.headers.get('set-cookie').split(';')[0];
      return { email, password, cookie, headers: { Cookie: cookie, Origin: base } };
    },
    // The account API as that user.
    api: (user, method, p, body) => t.req(method, p, body, user.headers),
  };
  return t;
}

// Signs a person in by an invitation of `by`; returns { email, cookie, headers }.
export async function invited(t, by, email, role, access = '*') {
  const inv = await t.api(by, 'POST', '/api/org/invite', { email, role, access });
  if (inv.status !== 201) throw new Error('invitation failed: ' + JSON.stringify(inv.body));
  const token = new URL(inv.body.link).hash.slice(1);
  const r = await t.req('POST', '/api/invite', { token, password: 'password of ' + email }, { Origin: t.base });
  if (r.status !== 200) throw new Error('joining failed: ' + JSON.stringify(r.body));
  const cookie = r.headers.get('set-cookie').split(';')[0];
  return { email, password: 'password of ' + email, cookie, headers: { Cookie: cookie, Origin: t.base } };
}

export function keyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  return { publicKey: publicKey.export({ format: 'jwk' }).x, privateKey };
}

// Links a new device into the user's account as the agent and a person would (`more`: more of
// the agent's request, e.g. { os }).
export async function linkDevice(t, user, name = 'Office PC', more = {}) {
  const keys = keyPair();
  const code = await t.req('POST', '/api/devices/code', { platform: 'windows', publicKey: keys.publicKey, name, ...more });
  const ok = await t.api(user, 'POST', '/api/account/link', { code: code.body.userCode, accept: true });
  if (ok.status !== 200) throw new Error('link failed: ' + JSON.stringify(ok.body));
  const tok = await t.req('POST', '/api/devices/token', { deviceCode: code.body.deviceCode });
  return { id: tok.body.deviceId, ...keys };
}

// A WebSocket whose messages are queued; next(pred) waits for the next matching one.
export function queued(ws) {
  const queue = [];
  const waiters = [];
  ws.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    let m;
    try { m = JSON.parse(data.toString()); } catch { m = { raw: data.toString(), isBinary }; }
    const w = waiters.findIndex((x) => x.pred(m));
    if (w >= 0) waiters.splice(w, 1)[0].resolve(m);
    else queue.push(m);
  });
  ws.next = (pred = () => true, ms = 5000) => {
    const i = queue.findIndex(pred);
    if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve: (m) => { clearTimeout(timer); resolve(m); } };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error('timed out waiting for a message; queued: ' + JSON.stringify(queue)));
      }, ms);
      waiters.push(w);
    });
  };
  ws.kind = (t, ms) => ws.next((m) => m.t === t, ms);
  ws.sendJSON = (m) => ws.send(JSON.stringify(m));
  ws.queue = queue;
  return ws;
}

export function open(url, options) {
  const ws = queued(new WebSocket(url, options));
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (req, res) => reject(new Error('HTTP ' + res.statusCode)));
    ws.once('error', reject);
  });
}

// An agent's device connection up to "ready".
export async function connectDevice(t, device, { userAgent = 'Kestrelvane-Agent/1.0.2 (windows)', autoPong = true, os } = {}) {
  const ws = await open(t.ws + '/ws/device', { headers: { 'User-Agent': userAgent }, autoPong });
  const ch = await ws.kind('challenge');
  const nonce = Buffer.from(ch.nonce, 'base64');
  const signature = crypto.sign(null, nonce, device.privateKey).toString('base64url');
  ws.sendJSON({ t: 'auth', deviceId: device.id, signature, ...(os ? { os } : {}) });
  ws.ready = ws.kind('ready');
  await ws.ready;
  return ws;
}

// A signed-in viewer's relay connection, joined to a device (or support code).
export async function joinViewer(t, user, join) {
  const ws = await open(t.ws + '/ws/viewer', { headers: { Cookie: user.cookie, Origin: t.base } });
  ws.sendJSON({ t: 'join', ...join });
  return ws;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it gives a true value.
export async function until(fn, ms = 5000, what = 'a condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

// Everything the service has stored, as text: the records through the store, and with SQLite
// the database files' bytes as well (nothing secret may appear in either).
export async function storedText(t) {
  const s = t.svc.store;
  const accounts = await s.listAccounts();
  const keys = [];
  for (const a of accounts) keys.push(...await s.teamKeysOf(a.id));
  let text = JSON.stringify({ accounts, devices: await s.listDevices(), codes: await s.listLinkCodes(), keys, support: await s.listSupport() });
  if (s.kind === 'sqlite') {
    for (const f of [s.file, s.file + '-wal']) if (fs.existsSync(f)) text += fs.readFileSync(f).toString('latin1');
  }
  return text;
}
