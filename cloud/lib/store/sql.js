// The store's records and queries, the same for both backends. A backend hands in a small
// adapter: run/get/all(sql, params) and tx(fn), where fn gets an adapter bound to the
// transaction. Parameters are written "?" here; the PostgreSQL adapter numbers them.
import { MIGRATIONS } from './migrations.js';
import { StoreConflict } from './errors.js';
import { ORG_METHODS, ORG_WRITES } from './org-queries.js';

// An account is a person: a member of one organisation with a role there. Devices and team
// keys belong to the organisation (their account_id is the organisation's id).
export const account = (r) => r && ({
  id: r.id, email: r.email, salt: r.salt, hash: r.hash, kdf: JSON.parse(r.kdf), created: Number(r.created),
  orgId: r.org_id, role: r.role, access: r.access === '*' ? '*' : JSON.parse(r.access || '[]'),
  totpSecret: r.totp_secret || '', totpStep: Number(r.totp_step || 0), recovery: JSON.parse(r.recovery || '[]'),
});
export const device = (r) => r && ({
  id: r.id, accountId: r.account_id, name: r.name, platform: r.platform, publicKey: r.public_key,
  version: r.version, created: Number(r.created), lastSeen: r.last_seen == null ? null : Number(r.last_seen),
  tags: JSON.parse(r.tags || '[]'), os: r.os || '',
});
const teamKey = (r) => r && ({ id: r.id, accountId: r.account_id, name: r.name, keyHash: r.key_hash, created: Number(r.created) });
const linkCode = (r) => r && ({
  userCode: r.user_code, deviceCodeHash: r.device_code_hash, publicKey: r.public_key, name: r.name,
  platform: r.platform, os: r.os || '', address: r.address, status: r.status, deviceId: r.device_id || null,
  created: Number(r.created), expires: Number(r.expires),
});
const support = (r) => r && ({
  code: r.code, secretHash: r.secret_hash, name: r.name, version: r.version, address: r.address,
  created: Number(r.created), expires: Number(r.expires),
});

export class SqlStore {
  constructor(db) { this.db = db; }

  // ---- schema -------------------------------------------------------------------------------

  // Applies the migrations not yet applied, in one transaction; several instances starting at
  // once take turns (PostgreSQL: an advisory lock; SQLite: the write lock).
  async migrate() {
    await this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      await db.run(`CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, name TEXT NOT NULL, applied BIGINT NOT NULL)`);
      const done = new Set((await db.all(`SELECT version FROM schema_migrations`)).map((r) => Number(r.version)));
      for (const m of MIGRATIONS) {
        if (done.has(m.version)) continue;
        for (const s of [...m.sql, ...(m[db.kind] || [])]) await db.run(s);
        await db.run(`INSERT INTO schema_migrations (version, name, applied) VALUES (?, ?, ?)`, [m.version, m.name, Date.now()]);
      }
    });
    return this.schemaVersion();
  }

  async schemaVersion() {
    const r = await this.db.get(`SELECT MAX(version) AS v FROM schema_migrations`);
    return Number(r?.v || 0);
  }

  async getMeta(key) { return (await this.db.get(`SELECT value FROM meta WHERE key = ?`, [key]))?.value ?? null; }

  // Imports an old state file's records in one transaction, once: the marker is written in the
  // same transaction. Returns false when it was imported before.
  async importState(data, marker) {
    return this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      if (await db.get(`SELECT value FROM meta WHERE key = 'state_imported'`)) return false;
      const ms = (t) => (t ? Date.parse(t) || 0 : null);
      // Each account owns an organisation of its own, named by the account's id.
      for (const a of data.accounts) {
        const r = await db.run(`INSERT INTO accounts (id, email, salt, hash, kdf, created, org_id, role, access)
                                VALUES (?, ?, ?, ?, ?, ?, ?, 'owner', '*') ON CONFLICT DO NOTHING`,
        [a.id, a.email, a.salt, a.hash, JSON.stringify(a.kdf || { N: 16384, r: 8, p: 1 }), ms(a.created) || 0, a.id]);
        if (r.changes) {
          await db.run(`INSERT INTO orgs (id, name, require_2fa, created) VALUES (?, ?, 'off', ?) ON CONFLICT DO NOTHING`,
            [a.id, a.email, ms(a.created) || 0]);
        }
      }
      for (const d of data.devices) {
        await db.run(`INSERT INTO devices (id, account_id, name, platform, public_key, version, created, last_seen)
                      VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING`,
        [d.id, d.accountId, d.name || '', d.platform || '', d.publicKey, d.version || '', ms(d.created) || 0, ms(d.lastSeen)]);
      }
      for (const k of data.teamKeys) {
        await db.run(`INSERT INTO team_keys (id, account_id, name, key_hash, created) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING`,
          [k.id, k.accountId, k.name || '', k.keyHash, ms(k.created) || 0]);
      }
      for (const c of data.linkCodes) {
        await db.run(`INSERT INTO link_codes (user_code, device_code_hash, public_key, name, platform, address, status, device_id, created, expires)
                      VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, ?) ON CONFLICT DO NOTHING`,
        [c.userCode, c.deviceCodeHash, c.publicKey, c.name || '', c.platform || '', c.status || 'pending', c.deviceId || null,
          ms(c.created) || 0, ms(c.expires) || 0]);
      }
      await db.run(`INSERT INTO meta (key, value) VALUES ('state_imported', ?)`, [marker]);
      return true;
    });
  }

  // ---- accounts -----------------------------------------------------------------------------

  // Adds an account as a member of a.orgId with a.role; with `org` ({id, name}) that
  // organisation is made in the same transaction.
  async addAccount(a, org = null) {
    try {
      await this.db.tx(async (db) => {
        if (org) await db.run(`INSERT INTO orgs (id, name, require_2fa, created) VALUES (?, ?, 'off', ?)`, [org.id, org.name, a.created]);
        await db.run(`INSERT INTO accounts (id, email, salt, hash, kdf, created, org_id, role, access) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
          [a.id, a.email, a.salt, a.hash, JSON.stringify(a.kdf), a.created, a.orgId, a.role, a.access === '*' ? '*' : JSON.stringify(a.access)]);
      });
    } catch (e) {
      if (e instanceof StoreConflict) throw new StoreConflict(`an account for ${a.email} exists already`);
      throw e;
    }
    return a;
  }
  async accountByEmail(email) { return account(await this.db.get(`SELECT * FROM accounts WHERE email = ?`, [email])); }
  async accountById(id) { return account(await this.db.get(`SELECT * FROM accounts WHERE id = ?`, [id])); }
  async firstAccount() { return account(await this.db.get(`SELECT * FROM accounts ORDER BY created, email LIMIT 1`)); }
  async listAccounts() { return (await this.db.all(`SELECT * FROM accounts ORDER BY email`)).map(account); }

  // A new password ends every session of the account.
  async setPassword(email, p) {
    return this.db.tx(async (db) => {
      const a = await db.get(`SELECT id FROM accounts WHERE email = ?`, [email]);
      if (!a) return false;
      await db.run(`UPDATE accounts SET salt = ?, hash = ?, kdf = ? WHERE id = ?`, [p.salt, p.hash, JSON.stringify(p.kdf), a.id]);
      await db.run(`DELETE FROM sessions WHERE account_id = ?`, [a.id]);
      return true;
    });
  }

  // Removes the account and its sessions. The last member of an organisation takes it along
  // with its devices, team keys and invitations (its audit trail stays until its time); the
  // last owner of one with other members is refused. Returns the removed device ids.
  async removeAccount(email) {
    return this.db.tx(async (db) => {
      const a = await db.get(`SELECT id, org_id, role FROM accounts WHERE email = ?`, [email]);
      if (!a) return null;
      const others = (await db.all(`SELECT role FROM accounts WHERE org_id = ? AND id <> ?`, [a.org_id, a.id])).map((r) => r.role);
      let ids = [];
      if (!others.length) {
        ids = (await db.all(`SELECT id FROM devices WHERE account_id = ?`, [a.org_id])).map((r) => r.id);
        for (const t of ['devices', 'team_keys']) await db.run(`DELETE FROM ${t} WHERE account_id = ?`, [a.org_id]);
        await db.run(`DELETE FROM invites WHERE org_id = ?`, [a.org_id]);
        await db.run(`DELETE FROM orgs WHERE id = ?`, [a.org_id]);
      } else if (a.role === 'owner' && !others.includes('owner')) {
        throw new StoreConflict(`${email} is the last owner of an organisation with other members; make another member an owner first`);
      }
      await db.run(`DELETE FROM sessions WHERE account_id = ?`, [a.id]);
      await db.run(`DELETE FROM accounts WHERE id = ?`, [a.id]);
      return ids;
    });
  }

  // ---- sign-in sessions (the token's hash only) ---------------------------------------------

  // stage: 'full' (signed in), 'second' (the password was right; the second factor is asked),
  // 'setup' (signed in only to set up the second factor its organisation requires).
  async addSession(tokenHash, accountId, created, expires, stage = 'full') {
    await this.db.run(`INSERT INTO sessions (token_hash, account_id, created, expires, stage) VALUES (?, ?, ?, ?, ?)`,
      [tokenHash, accountId, created, expires, stage]);
  }
  // The session's account with the session's `stage` and what its organisation requires
  // (`orgRequire2fa`).
  async sessionAccount(tokenHash, now) {
    const r = await this.db.get(`SELECT a.*, s.stage AS session_stage, o.require_2fa AS org_require_2fa FROM sessions s
                                 JOIN accounts a ON a.id = s.account_id LEFT JOIN orgs o ON o.id = a.org_id
                                 WHERE s.token_hash = ? AND s.expires > ?`, [tokenHash, now]);
    return r ? { ...account(r), stage: r.session_stage, orgRequire2fa: r.org_require_2fa || 'off' } : null;
  }
  async endSession(tokenHash) { await this.db.run(`DELETE FROM sessions WHERE token_hash = ?`, [tokenHash]); }

  // ---- devices ------------------------------------------------------------------------------

  async device(id) { return device(await this.db.get(`SELECT * FROM devices WHERE id = ?`, [id])); }
  async ownDevice(id, accountId) { return device(await this.db.get(`SELECT * FROM devices WHERE id = ? AND account_id = ?`, [id, accountId])); }
  async devicesOf(accountId) { return (await this.db.all(`SELECT * FROM devices WHERE account_id = ? ORDER BY created, id`, [accountId])).map(device); }
  async listDevices() { return (await this.db.all(`SELECT * FROM devices ORDER BY created, id`)).map(device); }
  async renameDevice(id, accountId, name) {
    return (await this.db.run(`UPDATE devices SET name = ? WHERE id = ? AND account_id = ?`, [name, id, accountId])).changes > 0;
  }
  async removeDevice(id) { return (await this.db.run(`DELETE FROM devices WHERE id = ?`, [id])).changes > 0; }
  // Seen now; a version or system given (by a connecting agent) is noted as well.
  async deviceSeen(id, version, at, os = '') {
    const sets = ['last_seen = ?'], params = [at];
    if (version) { sets.push('version = ?'); params.push(version); }
    if (os) { sets.push('os = ?'); params.push(os); }
    await this.db.run(`UPDATE devices SET ${sets.join(', ')} WHERE id = ?`, [...params, id]);
  }

  // ---- team install keys --------------------------------------------------------------------

  async addTeamKey(k) {
    await this.db.run(`INSERT INTO team_keys (id, account_id, name, key_hash, created) VALUES (?, ?, ?, ?, ?)`,
      [k.id, k.accountId, k.name, k.keyHash, k.created]);
  }
  async teamKeysOf(accountId) { return (await this.db.all(`SELECT * FROM team_keys WHERE account_id = ? ORDER BY created, id`, [accountId])).map(teamKey); }
  async teamKeyByHash(hash) { return teamKey(await this.db.get(`SELECT * FROM team_keys WHERE key_hash = ?`, [hash])); }
  async removeTeamKey(id, accountId) {
    return (await this.db.run(`DELETE FROM team_keys WHERE id = ? AND account_id = ?`, [id, accountId])).changes > 0;
  }

  // ---- link codes ---------------------------------------------------------------------------

  // Adds a pending link request within the limits (in total and per address); with `approve`
  // ({account, device}) the device is made in the same transaction. Returns 'full',
  // 'address-full', 'taken' (the user code exists: pick another) or 'ok'.
  async addLinkCode(c, { maxTotal, maxPerAddress, now, approve }) {
    return this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      // Requests that ended a while ago are forgotten (a late poll then gets 404).
      await db.run(`DELETE FROM link_codes WHERE expires <= ?`, [now - 600e3]);
      const total = Number((await db.get(`SELECT COUNT(*) AS n FROM link_codes WHERE status = 'pending' AND expires > ?`, [now])).n);
      if (total >= maxTotal) return 'full';
      const mine = Number((await db.get(`SELECT COUNT(*) AS n FROM link_codes WHERE address = ? AND status = 'pending' AND expires > ?`,
        [c.address, now])).n);
      if (mine >= maxPerAddress) return 'address-full';
      if (await db.get(`SELECT user_code FROM link_codes WHERE user_code = ?`, [c.userCode])) return 'taken';
      const status = approve ? 'approved' : 'pending';
      await db.run(`INSERT INTO link_codes (user_code, device_code_hash, public_key, name, platform, os, address, status, device_id, created, expires)
                    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      [c.userCode, c.deviceCodeHash, c.publicKey, c.name, c.platform, c.os || '', c.address, status, approve ? approve.id : null, c.created, c.expires]);
      if (approve) await insertDevice(db, approve);
      return 'ok';
    });
  }
  async linkCode(userCode) { return linkCode(await this.db.get(`SELECT * FROM link_codes WHERE user_code = ?`, [userCode])); }
  async linkCodeByHash(hash) { return linkCode(await this.db.get(`SELECT * FROM link_codes WHERE device_code_hash = ?`, [hash])); }
  async listLinkCodes() { return (await this.db.all(`SELECT * FROM link_codes ORDER BY created`)).map(linkCode); }

  // Approves a pending code into a new device, atomically; false when the code is no longer pending.
  async approveLinkCode(userCode, d) {
    return this.db.tx(async (db) => {
      const r = await db.run(`UPDATE link_codes SET status = 'approved', device_id = ? WHERE user_code = ? AND status = 'pending'`, [d.id, userCode]);
      if (!r.changes) return false;
      await insertDevice(db, d);
      return true;
    });
  }
  async setLinkCode(userCode, { status, expires }) {
    if (status) return (await this.db.run(`UPDATE link_codes SET status = ? WHERE user_code = ? AND status = 'pending'`, [status, userCode])).changes > 0;
    return (await this.db.run(`UPDATE link_codes SET expires = ? WHERE user_code = ?`, [expires, userCode])).changes > 0;
  }
  async removeLinkCode(userCode) { await this.db.run(`DELETE FROM link_codes WHERE user_code = ?`, [userCode]); }

  // ---- quick-support codes ------------------------------------------------------------------

  async addSupport(s, { maxTotal, maxPerAddress, now }) {
    return this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      const total = Number((await db.get(`SELECT COUNT(*) AS n FROM support_codes WHERE expires > ?`, [now])).n);
      if (total >= maxTotal) return 'full';
      const mine = Number((await db.get(`SELECT COUNT(*) AS n FROM support_codes WHERE address = ? AND expires > ?`, [s.address, now])).n);
      if (mine >= maxPerAddress) return 'address-full';
      if (await db.get(`SELECT code FROM support_codes WHERE code = ?`, [s.code])) return 'taken';
      await db.run(`INSERT INTO support_codes (code, secret_hash, name, version, address, created, expires) VALUES (?, ?, ?, ?, ?, ?, ?)`,
        [s.code, s.secretHash, s.name, s.version, s.address, s.created, s.expires]);
      return 'ok';
    });
  }
  async support(code) { return support(await this.db.get(`SELECT * FROM support_codes WHERE code = ?`, [code])); }
  async listSupport() { return (await this.db.all(`SELECT * FROM support_codes ORDER BY created`)).map(support); }
  async removeSupport(code) { return (await this.db.run(`DELETE FROM support_codes WHERE code = ?`, [code])).changes > 0; }
  async expiredSupport(now) { return (await this.db.all(`SELECT code FROM support_codes WHERE expires <= ?`, [now])).map((r) => r.code); }

  // ---- housekeeping -------------------------------------------------------------------------

  async purge(now) {
    await this.db.run(`DELETE FROM sessions WHERE expires <= ?`, [now]);
    await this.db.run(`DELETE FROM link_codes WHERE expires <= ?`, [now - 600e3]);
    await this.db.run(`DELETE FROM invites WHERE expires <= ?`, [now]);
    // Audit records by the database's own clock, which is the one its rule checks.
    await this.db.run(`DELETE FROM audit WHERE keep_until <= ${this.db.kind === 'postgres'
      ? '(extract(epoch FROM clock_timestamp()) * 1000)::bigint' : "CAST(strftime('%s', 'now') AS INTEGER) * 1000"}`);
  }
}
Object.assign(SqlStore.prototype, ORG_METHODS);

function insertDevice(db, d) {
  return db.run(`INSERT INTO devices (id, account_id, name, platform, os, public_key, version, created, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [d.id, d.accountId, d.name, d.platform, d.os || '', d.publicKey, d.version || '', d.created, d.lastSeen ?? null]);
}

// The methods a backend exposes (the SQLite worker forwards exactly these).
export const METHODS = Object.getOwnPropertyNames(SqlStore.prototype).filter((n) => n !== 'constructor');
// Those that change something (the control interface can make them fail).
export const WRITES = ['importState', 'addAccount', 'setPassword', 'removeAccount', 'addSession', 'endSession', 'renameDevice',
  'removeDevice', 'deviceSeen', 'addTeamKey', 'removeTeamKey', 'addLinkCode', 'approveLinkCode', 'setLinkCode', 'removeLinkCode',
  'addSupport', 'removeSupport', 'purge', ...ORG_WRITES];
