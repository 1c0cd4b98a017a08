// A PostgreSQL server of the test's own: initdb into a temporary folder, listening only on a
// Unix socket there, stopped and removed when the process ends. PostgreSQL refuses to run as
// root; as root the server runs as "nobody" (setpriv), owning only its temporary folder.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.KV_PG_BIN || '/usr/lib/postgresql/15/bin';

function asServer(cmd, args, uid) {
  if (uid === null) return execFileSync(path.join(BIN, cmd), args, { stdio: 'pipe' });
  return execFileSync('setpriv', [`--reuid=${uid}`, `--regid=${uid === 65534 ? 65534 : uid}`, '--clear-groups', '--',
    path.join(BIN, cmd), ...args], { stdio: 'pipe' });
}

let server = null;

export function postgresAvailable() {
  return fs.existsSync(path.join(BIN, 'initdb')) && fs.existsSync(path.join(BIN, 'pg_ctl'));
}

// Starts the server once per process; returns { dir, url(db), newDatabase(), stop() }. The
// tests' server does not sync (only the service is ever killed under them, never the
// server); `durable` keeps a real server's syncing (the benchmark).
export function startPostgres({ durable = false } = {}) {
  if (server) return server;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-pg-'));
  const uid = process.getuid() === 0 ? 65534 : null;
  if (uid !== null) fs.chownSync(dir, uid, uid);
  fs.chmodSync(dir, 0o700);
  const data = path.join(dir, 'data');
  try {
    asServer('initdb', ['-D', data, '-U', 'kv', '--auth=trust', '-E', 'UTF8', '--locale=C', '--no-sync'], uid);
    const conf = [`listen_addresses = ''`, `unix_socket_directories = '${dir}'`, // The server is never killed under the service (only the service is): no need to sync.
      'fsync = off', 'synchronous_commit = off', 'full_page_writes = off', 'max_connections = 200',
      'shared_buffers = 16MB', `log_min_messages = fatal`].join('\n');
    fs.appendFileSync(path.join(data, 'postgresql.conf'), '\n' + conf + '\n');
    asServer('pg_ctl', ['-D', data, '-l', path.join(dir, 'log'), '-w', '-t', '30', 'start'], uid);
  } catch (e) {
    const log = fs.existsSync(path.join(dir, 'log')) ? fs.readFileSync(path.join(dir, 'log'), 'utf8') : '';
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`can't start PostgreSQL: ${e.stderr || e.message}\n${log}`);
  }
  // The client connects as root through the socket: the folder must let it in.
  fs.chmodSync(dir, 0o711);
  let n = 0;
  server = {
    dir,
    url: (db) => `postgres://kv@/${db}?host=${encodeURIComponent(dir)}`,
    // A fresh database for one service.
    newDatabase() {
      const name = `kv_${process.pid}_${++n}`;
      execFileSync(path.join(BIN, 'psql'), ['-h', dir, '-U', 'kv', '-d', 'postgres', '-q', '-c', `CREATE DATABASE ${name}`], { stdio: 'pipe' });
      return server.url(name);
    },
    // Stops and starts the server under running services (a database outage).
    halt() { asServer('pg_ctl', ['-D', data, '-m', 'fast', '-w', 'stop'], uid); },
    resume() { asServer('pg_ctl', ['-D', data, '-l', path.join(dir, 'log'), '-w', '-t', '30', 'start'], uid); },
    stop() {
      try { asServer('pg_ctl', ['-D', data, '-m', 'immediate', '-w', 'stop'], uid); } catch { /* already gone */ }
      fs.rmSync(dir, { recursive: true, force: true });
      server = null;
    },
  };
  process.on('exit', () => server?.stop());
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { server?.stop(); process.exit(130); });
  return server;
}
