// A child of scale.js: plays many idle agents. Each is a bare WebSocket client (the upgrade,
// text frames, answers to pings; nothing else kept per socket) that signs its challenge with
// its device key, as the agent does, and then stays connected. A Node process can hold only as
// many sockets as its descriptor limit, so scale.js runs several of these.
import crypto from 'node:crypto';
import net from 'node:net';
import { deviceKey } from './keys.js';

const sockets = [];
let ready = 0, closed = 0, failed = 0;
const errors = new Map();

function frame(opcode, payload) {
  // Client frames are masked; a zero mask leaves the payload as it is.
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, 0x80 | n]) : Buffer.from([0x80 | opcode, 0x80 | 126, n >> 8, n & 255]);
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}

function agent(i, port, host, secret) {
  return new Promise((resolve) => {
    const key = deviceKey(secret, i);
    const s = net.connect({ port, host: '127.0.0.1', localAddress: host });
    let buf = Buffer.alloc(0), upgraded = false, done = false, stage = 0;
    const finish = (ok, why) => {
      if (done) return;
      done = true;
      if (ok) { ready++; sockets.push(s); } else { failed++; errors.set(why, (errors.get(why) || 0) + 1); s.destroy(); }
      resolve(ok);
    };
    s.setNoDelay(true);
    s.on('connect', () => s.write(`GET /ws/device HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Kestrelvane-Agent/1.0.0 (bench)\r\n\r\n`));
    s.on('error', (e) => finish(false, e.code || e.message));
    s.on('close', () => { if (done && upgraded && stage === 2) closed++; finish(false, 'closed during the handshake'); });
    s.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, 12).toString().includes('101')) return finish(false, 'upgrade refused: ' + buf.subarray(0, 12));
        upgraded = true;
        buf = buf.subarray(end + 4);
      }
      while (buf.length >= 2) {
        const op = buf[0] & 15;
        let len = buf[1] & 127, off = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + len) return;
        const payload = buf.subarray(off, off + len);
        buf = buf.subarray(off + len);
        if (op === 9) { s.write(frame(10, payload)); continue; }
        if (op === 8) { s.end(); return; }
        if (op !== 1) continue;
        const m = JSON.parse(payload.toString());
        if (stage === 0 && m.t === 'challenge') {
          const signature = crypto.sign(null, Buffer.from(m.nonce, 'base64'), key).toString('base64url');
          s.write(frame(1, Buffer.from(JSON.stringify({ t: 'auth', deviceId: 'd_scale' + i, signature }))));
          stage = 1;
        } else if (stage === 1 && m.t === 'ready') {
          stage = 2;
          finish(true);
        }
      }
    });
  });
}

process.on('message', async (m) => {
  if (m.cmd === 'connect') {
    const t0 = Date.now();
    let next = m.from;
    const lane = async () => {
      while (next < m.to) {
        const i = next++;
        // Each instance's agents from source addresses of their own, at most perSource from
        // each (127.0.A.B: B the instance, A the next block of perSource): no shortage of ports.
        const k = i % m.ports.length;
        const block = Math.floor(Math.floor(i / m.ports.length) / (m.perSource || 20000));
        await agent(i, m.ports[k], `127.0.${block}.${2 + k}`, m.secret);
      }
    };
    await Promise.all(Array.from({ length: m.parallel || 64 }, lane));
    process.send({ cmd: 'connected', ready, failed, closed, seconds: (Date.now() - t0) / 1000, errors: [...errors].slice(0, 5) });
  } else if (m.cmd === 'count') {
    process.send({ cmd: 'count', ready, failed, closed });
  } else if (m.cmd === 'stop') {
    for (const s of sockets) s.destroy();
    process.exit(0);
  }
});
