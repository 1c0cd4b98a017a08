// A Redis server of the test's own: a temporary folder, a Unix socket there and no TCP port,
// nothing saved, stopped and removed when the process ends. What the bus of several instances
// runs on (cloud/lib/bus/).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.KV_REDIS_BIN || '/usr/bin/redis-server';
let server = null;

export const redisAvailable = () => fs.existsSync(BIN);

const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Starts the server once per process; returns { dir, socket, url, pid(), stop() }.
export function startRedis() {
  if (server) return server;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-redis-'));
  fs.chmodSync(dir, 0o700);
  const socket = path.join(dir, 'redis.sock');
  const pidfile = path.join(dir, 'redis.pid');
  execFileSync(BIN, ['--port', '0', '--unixsocket', socket, '--unixsocketperm', '700', '--dir', dir, '--save', '',
    '--appendonly', 'no', '--daemonize', 'yes', '--pidfile', pidfile, '--logfile', path.join(dir, 'log'),
    '--maxmemory', '256mb', '--maxclients', '1000'], { stdio: 'pipe' });
  for (let i = 0; i < 200 && !(fs.existsSync(socket) && fs.existsSync(pidfile)); i++) sleepSync(25);
  if (!fs.existsSync(socket)) {
    const log = fs.existsSync(path.join(dir, 'log')) ? fs.readFileSync(path.join(dir, 'log'), 'utf8') : '';
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`can't start Redis:\n${log}`);
  }
  const pid = () => Number(fs.readFileSync(pidfile, 'utf8'));
  server = {
    dir, socket, url: 'unix:' + socket, pid: pid(),
    stop() {
      try { process.kill(server.pid, 'SIGKILL'); } catch { /* gone */ }
      fs.rmSync(dir, { recursive: true, force: true });
      server = null;
    },
  };
  process.on('exit', () => server?.stop());
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { server?.stop(); process.exit(130); });
  return server;
}
