// Connectivity as in real networks: the viewer and the agent sit in two network namespaces
// that cannot reach each other; both reach only a third one with the cloud service and TURN
// servers (coturn) on its "public" address (tests/e2e/netns3-run.sh). The portable agent links
// to the service from the dashboard, and a viewer's session connects through the relay: the
// browser's selected candidate pair is a relayed one, the video plays the X screen and a click
// lands. Then the ICE servers the service hands out reach the agent's WebRTC layer one kind at
// a time: TURN over UDP and over TCP (each coturn listens on that transport only and has its own
// range of relay ports, so the port of the agent's relayed candidate names the server that
// allocated it), TURN over TLS (a coturn that speaks only TLS, with a certificate the test
// makes and the agent trusts, and one whose certificate it does not trust), and STUN (a small
// STUN server of the test that records who asks).
// Screenshots go to KV_ARTIFACTS (default build/turn-relay-e2e).
//   tests/e2e/netns3-run.sh node tests/e2e/turn-relay.test.mjs <path of kestrelvane-agent>
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const require = createRequire(path.join(HERE, 'package.json'));
const { launch, CHROMIUM } = require('./lib/browser.js');
const { until, start, startXvfb } = require('./lib/procs.js');
const { startService } = await import(path.join(ROOT, 'cloud', 'test', 'helpers.js'));

const { KV_NS_VIEWER, KV_NS_AGENT, KV_NS_PUBLIC: PUB, KV_NS_VIEWER_IP, KV_NS_AGENT_IP } = process.env;
if (!KV_NS_VIEWER || !KV_NS_AGENT || !PUB) {
  console.log('FAIL run this inside tests/e2e/netns3-run.sh');
  process.exit(1);
}
const agentPath = process.argv[2];
const ART = process.env.KV_ARTIFACTS || path.join(ROOT, 'build', 'turn-relay-e2e');
fs.mkdirSync(ART, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-turn-'));
const W = 1280, H = 720;
const EMAIL = 'owner@example.org', PASSWORD = 'a password for tests';
// A credential with characters that must be escaped on their way into the stack's URL.
const TURN_USER = 'kv-agent', TURN_PASS = 'p@ss/w+rd=:%';
const MAPPED = '10.77.99.2';  // what the STUN server claims the agent's address is
let failures = 0, passes = 0;
const check = (ok, what) => {
  if (ok) { passes++; console.log('ok   ' + what); } else { failures++; console.log('FAIL ' + what); }
};
const shot = (p, name) => p.screenshot({ path: path.join(ART, name + '.png') }).catch(() => {});
const inNs = (ns, cmd, args, env) => start('nsenter', ['--net=' + ns, cmd, ...args], env);

// One TCP connection attempt from a namespace: "connected" or the error code.
async function probe(ns, host, port) {
  const p = inNs(ns, process.execPath, ['-e', `const s = require('net').connect(${port}, '${host}');
    s.on('connect', () => { console.log('connected'); s.end(); }); s.on('error', (e) => console.log(e.code));`]);
  await p.done;
  return p.out.trim();
}

// coturn on the public address, listening on one transport only; p.out is its log.
function coturn(name, args) {
  const p = start('stdbuf', ['-oL', '-eL', 'turnserver', '-v', '-n', '--no-cli', '--log-file=stdout', '--simple-log', '-L', PUB, '-E', PUB,
    '--lt-cred-mech', `--user=${TURN_USER}:${TURN_PASS}`, '--realm=kestrelvane.test', '--no-dtls',
    `--userdb=${path.join(tmp, name + '.db')}`, `--pidfile=${path.join(tmp, name + '.pid')}`, ...args]);
  p.name = name;
  return p;
}

// A STUN server that records the source of every Binding request and answers it with MAPPED
// and the request's source port.
function fakeStun(port) {
  const sock = dgram.createSocket('udp4');
  sock.requests = [];
  sock.on('message', (msg, from) => {
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001 || msg.readUInt32BE(4) !== 0x2112a442) return;
    sock.requests.push(from.address);
    const res = Buffer.alloc(20 + 12 + 8);
    res.writeUInt16BE(0x0101, 0);
    res.writeUInt16BE(12 + 8, 2);
    msg.copy(res, 4, 4, 20);  // cookie and transaction id
    res.writeUInt16BE(0x0020, 20);  // XOR-MAPPED-ADDRESS
    res.writeUInt16BE(8, 22);
    res.writeUInt16BE(0x0001, 24);
    res.writeUInt16BE(from.port ^ 0x2112, 26);
    const ip = MAPPED.split('.').reduce((a, b) => (a << 8) | +b, 0) >>> 0;
    res.writeUInt32BE((ip ^ 0x2112a442) >>> 0, 28);
    res.writeUInt16BE(0x8028, 32);  // FINGERPRINT
    res.writeUInt16BE(4, 34);
    res.writeUInt32BE((zlib.crc32(res.subarray(0, 32)) ^ 0x5354554e) >>> 0, 36);
    sock.send(res, from.port, from.address);
  });
  return new Promise((r) => sock.bind(port, PUB, () => r(sock)));
}

// What the browser's peer connection knows: the selected pair's two candidates and every
// remote (agent) candidate.
async function iceReport(page) {
  return page.evaluate(async () => {
    const pc = window.kestrelvane && window.kestrelvane.pc;
    if (!pc) return null;
    const report = await pc.getStats();
    const all = [...report.values()];
    const byId = new Map(all.map((s) => [s.id, s]));
    const transport = all.find((s) => s.type === 'transport' && s.selectedCandidatePairId);
    const pair = transport && byId.get(transport.selectedCandidatePairId);
    const brief = (c) => c && { type: c.candidateType, address: c.address, port: c.port, protocol: c.protocol,
      relayProtocol: c.relayProtocol };
    return {
      selected: pair && { local: brief(byId.get(pair.localCandidateId)), remote: brief(byId.get(pair.remoteCandidateId)),
        state: pair.state },
      remote: all.filter((s) => s.type === 'remote-candidate').map(brief),
    };
  });
}

// The agent's candidates as the browser holds them (trickled ones join the remote description).
const agentCandidates = (page) => page.evaluate(() => {
  const pc = window.kestrelvane && window.kestrelvane.pc;
  const sdp = (pc && pc.remoteDescription && pc.remoteDescription.sdp) || '';
  return [...new Set(sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:')).map((l) => l.replace(/^a=candidate:\S+ \d+ /, '')))];
}).catch(() => []);

async function centreColour(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(c.width / 2, c.height / 4, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
}
const near = (c, want) => c && want.every((w, i) => Math.abs(c[i] - w) < 40);
const status = (p) => p.textContent('#status').catch(() => '');

// The two ends reach the public address and not each other. A listener in the agent's
// namespace is the marker: reachable from there, unreachable from the viewer's.
const marker = inNs(KV_NS_AGENT, process.execPath, ['-e',
  `require('net').createServer((s) => s.end()).listen(7000, '${KV_NS_AGENT_IP}', () => console.log('listening'))`]);
await until(() => /listening/.test(marker.out), 10000, 'the marker listener');
const pubListener = (await import('node:net')).createServer((s) => s.end());
await new Promise((r) => pubListener.listen(7001, PUB, r));
check((await probe(KV_NS_AGENT, KV_NS_AGENT_IP, 7000)) === 'connected' &&
      (await probe(KV_NS_VIEWER, PUB, 7001)) === 'connected' && (await probe(KV_NS_AGENT, PUB, 7001)) === 'connected',
  'both ends reach the public address (and the marker listens)');
const cross = [await probe(KV_NS_VIEWER, KV_NS_AGENT_IP, 7000), await probe(KV_NS_AGENT, KV_NS_VIEWER_IP, 7000)];
check(cross.every((r) => /^E(NETUNREACH|HOSTUNREACH)$/.test(r)), `the viewer and the agent cannot reach each other (${cross})`);
marker.kill();
pubListener.close();

// The relay's certificate, trusted by the agent, and another one with the same address that is not.
for (const name of ['', 'other-']) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=relay.kestrelvane.test',
    '-addext', `subjectAltName=IP:${PUB}`, '-keyout', path.join(tmp, name + 'key.pem'), '-out', path.join(tmp, name + 'cert.pem')], { stdio: 'ignore' });
}
const turns = {
  udp: coturn('udp', ['--listening-port=3478', '--no-tcp', '--no-tls', '--min-port=40000', '--max-port=40999']),
  tcp: coturn('tcp', ['--listening-port=3479', '--no-udp', '--no-tls', '--min-port=41000', '--max-port=41999']),
  tls: coturn('tls', ['--tls-listening-port=5349', '--no-udp', '--no-tcp', `--cert=${path.join(tmp, 'cert.pem')}`,
    `--pkey=${path.join(tmp, 'key.pem')}`, '--min-port=42000', '--max-port=42999']),
  tlsUntrusted: coturn('tls-untrusted', ['--tls-listening-port=5350', '--no-udp', '--no-tcp', `--cert=${path.join(tmp, 'other-cert.pem')}`,
    `--pkey=${path.join(tmp, 'other-key.pem')}`, '--min-port=43000', '--max-port=43999']),
};
for (const p of Object.values(turns)) await until(() => /SQLite DB connection success/.test(p.out), 15000, 'coturn ' + p.name);
const stun = await fakeStun(3470);
const ice = {
  udp: { urls: `turn:${PUB}:3478?transport=udp`, username: TURN_USER, credential: TURN_PASS },
  tcp: { urls: `turn:${PUB}:3479?transport=tcp`, username: TURN_USER, credential: TURN_PASS },
  tls: { urls: `turns:${PUB}:5349?transport=tcp`, username: TURN_USER, credential: TURN_PASS },
  tlsUntrusted: { urls: `turns:${PUB}:5350`, username: TURN_USER, credential: TURN_PASS },
  stun: { urls: `stun:${PUB}:3470` },
};
// An agent candidate relayed by the coturn whose relay ports start at lo.
const relayedBy = (c, lo) => c.type === 'relay' && c.address === PUB && c.port >= lo && c.port < lo + 1000;
const RELAY_PORTS = { udp: 40000, tcp: 41000, tls: 42000, tlsUntrusted: 43000 };

const t = await startService({ listen: `${PUB}:0`, control: false });
await t.svc.addAccount(EMAIL, PASSWORD);
t.svc.opts.ice = [ice.udp];
const xvfb = await startXvfb(W, H);
const env = { DISPLAY: xvfb.display };
const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
x('xsetroot', '-solid', '#ff0000');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-agent-home-'));
const agent = inNs(KV_NS_AGENT, agentPath, ['-portable', '-no-browser', '-server', t.base, '-web', t.base, '-name', 'Relay PC'],
  // The user's cache stays: GStreamer keeps its plugin registry there, and building it anew
  // takes long on a loaded machine.
  // The agent trusts the test's relay certificate only.
  { ...env, XDG_CONFIG_HOME: home, HOME: home, XDG_CACHE_HOME: process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'),
    SSL_CERT_FILE: path.join(tmp, 'cert.pem') });
const lastCode = () => (agent.out.match(/link code [A-Z0-9]{4}-[A-Z0-9]{4}/g) || []).map((s) => s.slice(10)).pop();

// The browser runs in the viewer's namespace.
const wrapper = path.join(tmp, 'chromium-in-viewer-ns');
fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=${KV_NS_VIEWER} ${CHROMIUM} "$@"\n`, { mode: 0o755 });

let browser;
try {
  const code = await until(() => lastCode(), 20000, 'the link code');
  browser = await launch({ command: wrapper, viewport: { width: 1280, height: 860 } });
  const page = await browser.newPage(`${t.base}/dashboard?add=${encodeURIComponent(code)}`);
  page.on('dialog', (d) => d.accept());
  await page.fill('#email', EMAIL);
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(/\/dashboard\?add=/);
  await page.click('#addForm button[type=submit]');
  await page.waitForSelector('#addConfirm:not([hidden])');
  await page.click('#addYes');
  await until(() => /online — reachable from your Kestrelvane dashboard/.test(agent.out), 20000, 'the agent online');
  check(true, 'the agent in its own namespace links through the service and goes online');
  await page.reload();
  const row = page.locator('tr[data-id]', { hasText: 'Relay PC' });
  await row.locator('.pill.ok').waitFor();

  async function connect() {
    await row.locator('text=Connect').click();
    await page.waitForSelector('#connectDialog[open]');
    await page.check('#pControl');
    await page.uncheck('#pApproval');
    const [viewer] = await Promise.all([browser.context.waitForEvent('page'), page.click('#connectOpen')]);
    await viewer.waitForLoadState();
    return viewer;
  }
  const isRelayed = (r) => r && r.selected && (r.selected.local.type === 'relay' || r.selected.remote.type === 'relay');

  // TURN over UDP for both: the session connects through the relay.
  const v1 = await connect();
  await until(async () => (await status(v1)) === 'Connected', 90000, 'the viewer connected');
  await until(() => v1.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
  await until(async () => near(await centreColour(v1), [255, 0, 0]), 10000, 'red');
  const r1 = await until(async () => { const r = await iceReport(v1); return isRelayed(r) && r; }, 10000, 'a selected pair');
  check(isRelayed(r1), `the selected candidate pair is relayed (${JSON.stringify(r1.selected)})`);
  check(r1.remote.some((c) => relayedBy(c, RELAY_PORTS.udp)), 'TURN over UDP: the agent offers a candidate relayed by the UDP server (its credential accepted)');
  check(true, 'the video plays the X screen through the relay');
  const xev = start('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'button'], env);
  await until(() => { try { return /IsViewable/.test(x('xwininfo', '-name', 'Event Tester')); } catch (e) { return false; } }, 10000, 'xev');
  const box = await v1.locator('#video').boundingBox();
  await v1.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await until(() => /ButtonRelease event/.test(xev.out), 10000, 'the click on the display');
  const m = xev.out.match(/ButtonPress event[^]*?root:\((\d+),(\d+)\)/);
  check(m && Math.abs(+m[1] - W / 2) <= 2 && Math.abs(+m[2] - H / 2) <= 2, `a click lands through the relay (${m && m.slice(1)})`);
  xev.kill();
  await shot(v1, '1-connected-through-turn-udp');
  await v1.click('#connect');
  await until(() => /session \d+: viewer left/.test(agent.out), 10000, '"viewer left"');
  await v1.close();

  // One kind of server at a time.
  async function session(name, servers) {
    t.svc.opts.ice = servers;
    const v = await connect();
    const end = await until(async () => { const s = await status(v); return ['Connected', 'Disconnected', 'Ended'].includes(s) && s; }, 40000, name + ' session')
      .catch(() => 'no answer');
    const r = end === 'Connected' ? await until(async () => { const x = await iceReport(v); return isRelayed(x) && x; }, 10000, 'a selected pair').catch(() => null) : null;
    const picture = end === 'Connected' && await until(async () => near(await centreColour(v), [255, 0, 0]), 20000, 'red').catch(() => false);
    const agentSide = await agentCandidates(v);
    console.log(`     ${name}: ${end}${picture ? ', the picture plays' : ''}; selected ${JSON.stringify(r && r.selected)}; agent candidates ${JSON.stringify(agentSide)}`);
    await shot(v, `2-${name}`);
    return { v, end: picture ? end : end + ' without a picture', r };
  }
  async function leave(v) {
    await v.click('#connect').catch(() => {});
    await v.close();
  }

  const tcp = await session('tcp', [ice.tcp]);
  check(tcp.end === 'Connected' && isRelayed(tcp.r), 'TURN over TCP: the session connects through the relay and the picture plays');
  check(tcp.r && tcp.r.remote.some((c) => relayedBy(c, RELAY_PORTS.tcp)), 'TURN over TCP: the agent offers a candidate relayed by the TCP-only server');
  await leave(tcp.v);

  // TURN over TLS: the agent checks the relay's certificate (made by the test and trusted
  // through SSL_CERT_FILE); a relay whose certificate it does not trust gives it nothing.
  const tls = await session('tls', [ice.tls]);
  check(tls.end === 'Connected' && isRelayed(tls.r), 'TURN over TLS: the session connects through the relay and the picture plays');
  check(tls.r && tls.r.remote.some((c) => relayedBy(c, RELAY_PORTS.tls)), 'TURN over TLS: the agent offers a candidate relayed by the TLS-only server');
  await leave(tls.v);
  const bad = await session('tls-untrusted', [ice.tlsUntrusted, ice.udp]);
  check(bad.end === 'Connected' && bad.r && !bad.r.remote.some((c) => relayedBy(c, RELAY_PORTS.tlsUntrusted)) &&
        bad.r.remote.some((c) => relayedBy(c, RELAY_PORTS.udp)),
    'TURN over TLS: a relay with a certificate the agent does not trust is not used (the UDP one is)');
  check(/TURN over TLS to [0-9.]+:5350: certificate verify failed/.test(agent.out), 'the agent logs the failed certificate check');
  check(!agent.out.includes(TURN_PASS), 'the agent never logs the TURN credential');
  await leave(bad.v);

  // STUN: the agent's Binding requests reach the STUN server from the join (TURN over UDP
  // alongside, so the session itself connects).
  const st = await session('stun', [ice.stun, ice.udp]);
  check(st.end === 'Connected' && stun.requests.includes(KV_NS_AGENT_IP), `STUN: the agent asks the STUN server from the join (requests from ${[...new Set(stun.requests)]})`);
  await leave(st.v);
} catch (e) {
  failures++;
  console.log('FAIL ' + e.message);
  for (const [i, p] of (browser ? browser.context.pages() : []).entries()) {
    console.log(`--- page ${i}: ${p.url()} status "${await status(p)}" ${await p.textContent('#hint').catch(() => '')}`);
    await shot(p, `failed-page-${i}`);
  }
} finally {
  if (failures) {
    for (const p of Object.values(turns)) fs.writeFileSync(path.join(ART, `coturn-${p.name}.log`), p.out);
    console.log('--- agent output\n' + agent.out);
  }
  await browser?.close();
  agent.kill('SIGINT');
  const code = await Promise.race([agent.done, new Promise((r) => setTimeout(() => r('still running'), 10000))]);
  console.log(`     the agent ended with ${code}`);
  for (const p of Object.values(turns)) p.kill();
  stun.close();
  xvfb.kill();
  await t.close();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
