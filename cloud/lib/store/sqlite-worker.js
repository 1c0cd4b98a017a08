// The SQLite backend's thread: better-sqlite3 is synchronous, so every query, write and sync
// runs here, off the service's event loop. Requests are answered one at a time, in order.
import { parentPort, workerData } from 'node:worker_threads';
import Database from 'better-sqlite3';
import { SqlStore, METHODS } from './sql.js';

let db;
try {
  db = new Database(workerData.file, { timeout: 5000 });
  db.pragma('journal_mode = WAL');
  // A commit is on the disk before the service answers.
  db.pragma('synchronous = FULL');
  db.pragma('foreign_keys = OFF');
  // Opening reads nothing yet: make a damaged file show here.
  db.prepare('SELECT COUNT(*) FROM sqlite_master').get();
} catch (e) {
  parentPort.postMessage({ ready: false, error: { message: e.message, code: e.code || '' } });
  process.exit(0);
}

const statements = new Map();
const prepare = (sql) => {
  let s = statements.get(sql);
  if (!s) {
    s = db.prepare(sql);
    if (statements.size > 500) statements.clear();
    statements.set(sql, s);
  }
  return s;
};
let depth = 0;
const adapter = {
  kind: 'sqlite',
  run: (sql, params = []) => ({ changes: prepare(sql).run(...params).changes }),
  get: (sql, params = []) => prepare(sql).get(...params),
  all: (sql, params = []) => prepare(sql).all(...params),
  async tx(fn) {
    if (depth) return fn(adapter);
    db.exec('BEGIN IMMEDIATE');
    depth++;
    try {
      const r = await fn(adapter);
      db.exec('COMMIT');
      return r;
    } catch (e) {
      if (db.inTransaction) db.exec('ROLLBACK');
      throw e;
    } finally {
      depth--;
      // A schema change makes cached statements stale.
      statements.clear();
    }
  },
};
const store = new SqlStore(adapter);

let chain = Promise.resolve();
parentPort.on('message', (m) => {
  chain = chain.then(async () => {
    try {
      if (m.method === '_close') { db.close(); return parentPort.postMessage({ id: m.id, ok: true }); }
      if (!METHODS.includes(m.method)) throw new Error(`no store method ${m.method}`);
      const value = await store[m.method](...m.args);
      parentPort.postMessage({ id: m.id, ok: true, value });
    } catch (e) {
      parentPort.postMessage({ id: m.id, ok: false, error: { message: e.message, code: String(e.code || ''), name: e.name } });
    }
  });
});
parentPort.postMessage({ ready: true });
