// The service's lasting state behind one interface, on SQLite (the default: a file in the data
// folder) or PostgreSQL (--db postgres://USER@HOST/DB, what several instances share). Opening
// applies the numbered migrations and imports an old state.json once, keeping it as a backup.
import fs from 'node:fs/promises';
import path from 'node:path';
import { SqliteStore } from './sqlite.js';
import { redact } from './redact.js';
import { StoreError } from './errors.js';
import { isObject } from '../util.js';

export { StoreError, StoreUnavailable, StoreConflict } from './errors.js';

export const DB_FILE = 'kestrelvane.db';

// "sqlite:PATH", "postgres://…" / "postgresql://…", or nothing (SQLite in the data folder).
export function describeDb(db, dataDir) {
  if (!db) return { kind: 'sqlite', file: path.resolve(dataDir, DB_FILE) };
  if (db.startsWith('sqlite:')) {
    const file = db.slice(7);
    if (!file) throw new Error('--db sqlite:PATH needs a path');
    return { kind: 'sqlite', file: path.resolve(file) };
  }
  if (/^postgres(ql)?:\/\//.test(db)) return { kind: 'postgres', url: db, shown: redact(db) };
  throw new Error(`--db wants sqlite:PATH or postgres://USER@HOST/DB, got "${redact(db)}"`);
}

// Opens the store; `log` gets the one-time notes (import). Throws StoreError.
export async function openStore({ db, data, log = () => {} }) {
  const where = describeDb(db, data);
  await fs.mkdir(path.resolve(data), { recursive: true, mode: 0o700 }).catch((e) => {
    throw new StoreError(`can't make the data folder ${data}: ${e.message}`);
  });
  let store;
  if (where.kind === 'sqlite') {
    await fs.mkdir(path.dirname(where.file), { recursive: true, mode: 0o700 }).catch(() => {});
    store = await new SqliteStore(where.file).open();
  } else {
    // Loaded only here: a service on SQLite starts without the PostgreSQL client's modules.
    const { PostgresStore } = await import('./postgres.js');
    store = await new PostgresStore(where.url).open();
  }
  try {
    await store.migrate();
    await importStateFile(store, path.resolve(data), log);
  } catch (e) {
    await store.close();
    throw e instanceof StoreError ? e : new StoreError(`can't prepare the database: ${e.message}`);
  }
  store.where = where;
  return store;
}

const REQUIRED = {
  accounts: ['id', 'email', 'salt', 'hash'],
  devices: ['id', 'accountId', 'publicKey'],
  teamKeys: ['id', 'accountId', 'keyHash'],
  linkCodes: ['userCode', 'deviceCodeHash', 'publicKey'],
};

// The state file of earlier versions: read, checked, imported once, renamed to
// state.json.imported. A file that does not read as that state stops the start, untouched.
async function importStateFile(store, dir, log) {
  const file = path.join(dir, 'state.json');
  let text;
  try {
    text = await fs.readFile(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return;
    throw new StoreError(`can't read ${file}: ${e.message}`);
  }
  const damaged = (why) => new StoreError(
    `${file} is damaged (${why}); it was left as it is: restore it from a backup, or move it away to start with an empty service`);
  let data;
  try { data = JSON.parse(text); } catch (e) { throw damaged(e.message); }
  if (!isObject(data) || data.version !== 1) throw damaged('not a version 1 state');
  for (const [k, fields] of Object.entries(REQUIRED)) {
    if (!Array.isArray(data[k]) || !data[k].every(isObject)) throw damaged(`"${k}" is not a list of records`);
    for (const r of data[k]) {
      for (const f of fields) if (typeof r[f] !== 'string' || !r[f]) throw damaged(`a record of "${k}" has no "${f}"`);
    }
  }
  const imported = await store.importState(data, new Date().toISOString());
  if (!imported) {
    log(`${file} was imported before; it is left as it is and not read`);
    return;
  }
  let backup = file + '.imported';
  try { await fs.access(backup); backup += '.' + Date.now(); } catch { /* free */ }
  await fs.rename(file, backup).catch((e) => log(`can't rename ${file} to ${backup}: ${e.message}`));
  log(`imported ${data.accounts.length} accounts, ${data.devices.length} devices, ${data.teamKeys.length} team keys and ` +
    `${data.linkCodes.length} link codes from ${file}; the file is kept as ${path.basename(backup)}`);
}
