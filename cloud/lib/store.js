// The service's lasting state (accounts, devices, team keys, pending link codes) in one JSON
// file in the data folder. Every save writes a temporary file, syncs it and renames it over the
// old one, so the file is always either the old or the new state. A file that cannot be read as
// this state stops the start and is left untouched.
import fs from 'node:fs';
import path from 'node:path';
import { isObject } from './util.js';

export class StoreError extends Error {}

const LISTS = ['accounts', 'devices', 'teamKeys', 'linkCodes'];
const empty = () => ({ version: 1, rev: 0, accounts: [], devices: [], teamKeys: [], linkCodes: [] });

export class Store {
  constructor(dir) {
    this.dir = path.resolve(dir);
    this.file = path.join(this.dir, 'state.json');
    this.data = null;
    this.timer = null;
    this.watching = false;
  }

  // Reads the file (an absent file is an empty state). Throws StoreError on a damaged file.
  load() {
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    this.data = this.read() || empty();
    return this;
  }

  read() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw new StoreError(`can't read ${this.file}: ${e.message}`);
    }
    const damaged = (why) => new StoreError(
      `${this.file} is damaged (${why}); it was left as it is: restore it from a backup, or move it away to start with an empty service`);
    let data;
    try {
      data = JSON.parse(text);
    } catch (e) {
      throw damaged(e.message);
    }
    if (!isObject(data) || data.version !== 1) throw damaged('not a version 1 state');
    for (const k of LISTS) {
      if (!Array.isArray(data[k]) || !data[k].every(isObject)) throw damaged(`"${k}" is not a list of records`);
    }
    if (!Number.isInteger(data.rev)) data.rev = 0;
    return data;
  }

  // Writes the state now (atomically). Throws on a write error.
  save() {
    if (this.timer) { clearTimeout(this.timer); this.timer = null; }
    this.data.rev++;
    const tmp = `${this.file}.${process.pid}.tmp`;
    const fd = fs.openSync(tmp, 'w', 0o600);
    try {
      fs.writeSync(fd, JSON.stringify(this.data, null, 2) + '\n');
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, this.file);
    try {
      const d = fs.openSync(this.dir, 'r');
      try { fs.fsyncSync(d); } finally { fs.closeSync(d); }
    } catch { /* some file systems cannot sync a folder */ }
  }

  // Writes the state soon, once for many changes: link codes within 200 ms, last-seen times
  // and versions (delayMs 10000) at most every ten seconds, however many agents come and go.
  saveSoon(onError, delayMs = 200) {
    const due = Date.now() + delayMs;
    if (this.timer && this.due <= due) return;
    if (this.timer) clearTimeout(this.timer);
    this.due = due;
    this.timer = setTimeout(() => {
      this.timer = null;
      try { this.save(); } catch (e) { onError?.(e); }
    }, delayMs);
    this.timer.unref?.();
  }

  flush() {
    if (this.timer) this.save();
  }

  // Accounts added by the operator command while the service runs: picked up from the file.
  watch(onAccount, onError) {
    this.watching = true;
    fs.watchFile(this.file, { interval: 1000 }, () => {
      let disk;
      try { disk = this.read(); } catch (e) { onError?.(e); return; }
      if (!disk || disk.rev <= this.data.rev) return;
      for (const a of disk.accounts) {
        if (!this.data.accounts.some((b) => b.id === a.id || b.email === a.email)) {
          this.data.accounts.push(a);
          onAccount?.(a);
        }
      }
      this.data.rev = disk.rev;
    });
  }

  close() {
    if (this.watching) fs.unwatchFile(this.file);
    this.watching = false;
    this.flush();
  }
}
