// The PostgreSQL backend: a connection pool; the store's "?" parameters become $1, $2, ...
import pg from 'pg';
import { SqlStore, METHODS } from './sql.js';
import { StoreError, StoreUnavailable, StoreConflict } from './errors.js';
import { redact } from './redact.js';

// Counts and times come back as numbers, not texts.
pg.types.setTypeParser(20, (v) => Number(v));

const numbered = new Map();
function number(sql) {
  let s = numbered.get(sql);
  if (!s) {
    let n = 0;
    s = sql.replace(/\?/g, () => '$' + ++n);
    numbered.set(sql, s);
  }
  return s;
}

function wrap(e) {
  if (e instanceof StoreConflict || e instanceof StoreUnavailable) return e;
  if (e.code === '23505') return new StoreConflict(e.message);
  return new StoreUnavailable(`the database could not do that: ${e.message}`);
}

function adapter(q, inTx) {
  const a = {
    kind: 'postgres',
    run: async (sql, params = []) => ({ changes: (await q(number(sql), params)).rowCount }),
    get: async (sql, params = []) => (await q(number(sql), params)).rows[0],
    all: async (sql, params = []) => (await q(number(sql), params)).rows,
  };
  if (inTx) {
    // One lock for the writers that count rows before adding (link and support codes, migrations).
    a.lock = () => q('SELECT pg_advisory_xact_lock(72630517)', []);
    a.tx = (fn) => fn(a);
  }
  return a;
}

export class PostgresStore {
  constructor(url) {
    this.url = url;
    this.kind = 'postgres';
    this.pool = new pg.Pool({ connectionString: url, max: 10, connectionTimeoutMillis: 5000, idleTimeoutMillis: 30000 });
    // An idle connection that breaks is replaced by the pool; it must not end the process.
    this.pool.on('error', () => {});
    const q = async (sql, params) => {
      try { return await this.pool.query(sql, params); } catch (e) { throw wrap(e); }
    };
    const db = adapter(q, false);
    db.tx = async (fn) => {
      let client;
      try { client = await this.pool.connect(); } catch (e) { throw wrap(e); }
      const cq = async (sql, params) => {
        try { return await client.query(sql, params); } catch (e) { throw wrap(e); }
      };
      try {
        await cq('BEGIN', []);
        const r = await fn(adapter(cq, true));
        await cq('COMMIT', []);
        return r;
      } catch (e) {
        await client.query('ROLLBACK').catch(() => {});
        throw wrap(e);
      } finally {
        client.release();
      }
    };
    const store = new SqlStore(db);
    for (const m of METHODS) this[m] = (...args) => store[m](...args);
  }

  async open() {
    try {
      await this.pool.query('SELECT 1');
    } catch (e) {
      await this.pool.end().catch(() => {});
      throw new StoreError(`can't reach the database ${redact(this.url)}: ${e.message}`);
    }
    return this;
  }

  async close() { await this.pool.end().catch(() => {}); }
}

// A connection URL without its password, for messages.
