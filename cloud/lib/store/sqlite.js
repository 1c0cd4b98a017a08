// The SQLite backend as the service sees it: every store method, sent to the database thread.
import { Worker } from 'node:worker_threads';
import { METHODS } from './sql.js';
import { StoreError, StoreUnavailable, StoreConflict } from './errors.js';

const DAMAGED = new Set(['SQLITE_NOTADB', 'SQLITE_CORRUPT', 'SQLITE_CANTOPEN', 'SQLITE_READONLY']);

export class SqliteStore {
  constructor(file) {
    this.file = file;
    this.kind = 'sqlite';
    this.worker = null;
    this.pending = new Map();
    this.nextId = 1;
    for (const m of METHODS) this[m] = (...args) => this.call(m, args);
  }

  async open() {
    await this.spawn();
    return this;
  }

  spawn() {
    const w = new Worker(new URL('./sqlite-worker.js', import.meta.url), { workerData: { file: this.file } });
    this.worker = w;
    return new Promise((resolve, reject) => {
      w.once('message', (m) => {
        if (!m.ready) {
          this.worker = null;
          const e = m.error;
          reject(new StoreError(DAMAGED.has(e.code) ? `${this.file} is not a database this service can use (${e.message})` : `can't open ${this.file}: ${e.message}`));
          return;
        }
        w.on('message', (r) => this.answer(r));
        resolve();
      });
      w.on('error', (e) => this.lost(w, e));
      w.on('exit', () => this.lost(w, new Error('the database thread ended')));
    });
  }

  // The thread died: what was asked is failed; the next call starts a new thread.
  lost(w, e) {
    if (this.worker !== w) return;
    this.worker = null;
    for (const p of this.pending.values()) p.reject(new StoreUnavailable(`the database is unavailable: ${e.message}`));
    this.pending.clear();
  }

  answer(r) {
    const p = this.pending.get(r.id);
    if (!p) return;
    this.pending.delete(r.id);
    if (r.ok) return p.resolve(r.value);
    const e = r.error;
    if (e.code.startsWith('SQLITE_CONSTRAINT') || e.name === 'StoreConflict') p.reject(new StoreConflict(e.message));
    else p.reject(new StoreUnavailable(`the database could not do that: ${e.message}`));
  }

  async call(method, args) {
    if (this.closed) throw new StoreUnavailable('the store is closed');
    if (!this.worker) {
      try { await this.spawn(); } catch (e) { throw new StoreUnavailable(e.message); }
    }
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      this.pending.set(id, { resolve, reject });
      this.worker.postMessage({ id, method, args });
    });
  }

  async close() {
    if (this.closed || !this.worker) { this.closed = true; return; }
    const w = this.worker;
    await this.call('_close', []).catch(() => {});
    this.closed = true;
    this.worker = null;
    await w.terminate();
  }
}
