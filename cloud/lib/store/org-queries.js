// The store's queries for organisations, members, invitations, device tags, the second factor
// and the audit trail; mixed into SqlStore (sql.js), so both backends have them.
import { account, device } from './sql.js';
import { StoreConflict } from './errors.js';

const org = (r) => r && ({ id: r.id, name: r.name, require2fa: r.require_2fa, created: Number(r.created) });
const invite = (r) => r && ({
  tokenHash: r.token_hash, orgId: r.org_id, email: r.email, role: r.role, access: r.access === '*' ? '*' : JSON.parse(r.access),
  createdBy: r.created_by, created: Number(r.created), expires: Number(r.expires),
});
const auditRecord = (r) => ({
  id: r.id, at: Number(r.at), kind: r.kind, actor: r.actor, address: r.address, deviceId: r.device_id,
  deviceName: r.device_name, detail: JSON.parse(r.detail),
});
const accessText = (access) => (access === '*' ? '*' : JSON.stringify(access));

// Refuses a change that would leave the organisation without an owner.
async function keepAnOwner(db, orgId, accountId, newRole) {
  const a = await db.get(`SELECT role FROM accounts WHERE id = ? AND org_id = ?`, [accountId, orgId]);
  if (!a) return null;
  if (a.role === 'owner' && newRole !== 'owner') {
    const n = Number((await db.get(`SELECT COUNT(*) AS n FROM accounts WHERE org_id = ? AND role = 'owner'`, [orgId])).n);
    if (n <= 1) throw new StoreConflict('An organisation needs an owner: make another member an owner first.');
  }
  return a;
}

export const ORG_METHODS = {
  // ---- organisations and members ------------------------------------------------------------

  async org(id) { return org(await this.db.get(`SELECT * FROM orgs WHERE id = ?`, [id])); },
  async setOrg(id, { name, require2fa }) {
    if (name !== undefined) await this.db.run(`UPDATE orgs SET name = ? WHERE id = ?`, [name, id]);
    if (require2fa !== undefined) await this.db.run(`UPDATE orgs SET require_2fa = ? WHERE id = ?`, [require2fa, id]);
  },
  async members(orgId) {
    return (await this.db.all(`SELECT * FROM accounts WHERE org_id = ? ORDER BY created, email`, [orgId])).map(account);
  },
  // A member's role and device access; false when there is no such member.
  async setMember(orgId, accountId, { role, access }) {
    return this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      const a = await keepAnOwner(db, orgId, accountId, role);
      if (!a) return false;
      await db.run(`UPDATE accounts SET role = ?, access = ? WHERE id = ? AND org_id = ?`, [role, accessText(access), accountId, orgId]);
      // A member whose rights shrink signs in again.
      await db.run(`DELETE FROM sessions WHERE account_id = ?`, [accountId]);
      return true;
    });
  },
  // A member leaves: the account and its sessions go. False when there is no such member.
  async removeMember(orgId, accountId) {
    return this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      if (!(await keepAnOwner(db, orgId, accountId, null))) return false;
      await db.run(`DELETE FROM sessions WHERE account_id = ?`, [accountId]);
      await db.run(`DELETE FROM accounts WHERE id = ? AND org_id = ?`, [accountId, orgId]);
      return true;
    });
  },

  // ---- invitations (the link's token only as its SHA-256) -----------------------------------

  async addInvite(i, { max }) {
    return this.db.tx(async (db) => {
      if (db.lock) await db.lock();
      const n = Number((await db.get(`SELECT COUNT(*) AS n FROM invites WHERE org_id = ? AND expires > ?`, [i.orgId, i.created])).n);
      if (n >= max) return false;
      await db.run(`INSERT INTO invites (token_hash, org_id, email, role, access, created_by, created, expires) VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
        [i.tokenHash, i.orgId, i.email, i.role, accessText(i.access), i.createdBy, i.created, i.expires]);
      return true;
    });
  },
  async invite(tokenHash) { return invite(await this.db.get(`SELECT * FROM invites WHERE token_hash = ?`, [tokenHash])); },
  async invitesOf(orgId, now) {
    return (await this.db.all(`SELECT * FROM invites WHERE org_id = ? AND expires > ? ORDER BY created`, [orgId, now])).map(invite);
  },
  async removeInvite(orgId, tokenHash) {
    return (await this.db.run(`DELETE FROM invites WHERE org_id = ? AND token_hash = ?`, [orgId, tokenHash])).changes > 0;
  },
  // Uses an invitation up: the new account joins its organisation, once. Returns the account,
  // or null when the invitation is gone or has expired.
  async acceptInvite(tokenHash, a, now) {
    return this.db.tx(async (db) => {
      const i = invite(await db.get(`SELECT * FROM invites WHERE token_hash = ?`, [tokenHash]));
      if (!i || i.expires <= now) return null;
      await db.run(`DELETE FROM invites WHERE token_hash = ?`, [tokenHash]);
      const full = { ...a, email: i.email, orgId: i.orgId, role: i.role, access: i.access };
      try {
        await db.run(`INSERT INTO accounts (id, email, salt, hash, kdf, created, org_id, role, access) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
          [full.id, full.email, full.salt, full.hash, JSON.stringify(full.kdf), full.created, full.orgId, full.role, accessText(full.access)]);
      } catch (e) {
        if (e instanceof StoreConflict) throw new StoreConflict(`An account for ${i.email} exists already.`);
        throw e;
      }
      return full;
    });
  },

  // ---- devices ------------------------------------------------------------------------------

  async setDeviceTags(id, orgId, tags) {
    return (await this.db.run(`UPDATE devices SET tags = ? WHERE id = ? AND account_id = ?`, [JSON.stringify(tags), id, orgId])).changes > 0;
  },
  async orgDevice(id, orgId) { return device(await this.db.get(`SELECT * FROM devices WHERE id = ? AND account_id = ?`, [id, orgId])); },

  // ---- passwords, sessions, the second factor -----------------------------------------------

  // A new password; every other session of the account ends.
  async changePassword(accountId, p, keepTokenHash) {
    await this.db.tx(async (db) => {
      await db.run(`UPDATE accounts SET salt = ?, hash = ?, kdf = ? WHERE id = ?`, [p.salt, p.hash, JSON.stringify(p.kdf), accountId]);
      await db.run(`DELETE FROM sessions WHERE account_id = ? AND token_hash <> ?`, [accountId, keepTokenHash || '']);
    });
  },
  async endSessionsOf(accountId, keepTokenHash = '') {
    return (await this.db.run(`DELETE FROM sessions WHERE account_id = ? AND token_hash <> ?`, [accountId, keepTokenHash])).changes;
  },
  // Moves a session on from one stage to the next; false when it is not at that stage.
  async setSessionStage(tokenHash, from, to, expires) {
    return (await this.db.run(`UPDATE sessions SET stage = ?, expires = ? WHERE token_hash = ? AND stage = ?`,
      [to, expires, tokenHash, from])).changes > 0;
  },
  // The second factor on (a sealed secret and the recovery codes' hashes) or off ('' and []).
  async setTotp(accountId, sealedSecret, recoveryHashes) {
    await this.db.run(`UPDATE accounts SET totp_secret = ?, totp_step = 0, recovery = ? WHERE id = ?`,
      [sealedSecret, JSON.stringify(recoveryHashes), accountId]);
  },
  async setTotpByEmail(email, sealedSecret, recoveryHashes) {
    return (await this.db.run(`UPDATE accounts SET totp_secret = ?, totp_step = 0, recovery = ? WHERE email = ?`,
      [sealedSecret, JSON.stringify(recoveryHashes), email])).changes > 0;
  },
  // A time step is good once: true when `step` is later than the last one used.
  async useTotpStep(accountId, step) {
    return (await this.db.run(`UPDATE accounts SET totp_step = ? WHERE id = ? AND totp_step < ?`, [step, accountId, step])).changes > 0;
  },
  // A recovery code is good once: true when its hash was there (it is gone now).
  async useRecoveryCode(accountId, hash) {
    return this.db.tx(async (db) => {
      const r = await db.get(`SELECT recovery FROM accounts WHERE id = ?`, [accountId]);
      const list = r ? JSON.parse(r.recovery || '[]') : [];
      if (!list.includes(hash)) return false;
      await db.run(`UPDATE accounts SET recovery = ? WHERE id = ?`, [JSON.stringify(list.filter((h) => h !== hash)), accountId]);
      return true;
    });
  },

  // ---- the audit trail (append-only) --------------------------------------------------------

  async addAudit(r) {
    await this.db.run(`INSERT INTO audit (id, org_id, at, kind, actor, address, device_id, device_name, detail, keep_until)
                       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [r.id, r.orgId, r.at, r.kind, r.actor, r.address, r.deviceId, r.deviceName, JSON.stringify(r.detail), r.keepUntil]);
  },
  // One page of an organisation's records, oldest first after `after`, or newest first before
  // `before`; filters by time, kind (a kind or its group: "session" is every "session.*"; or
  // a list of those), device and person.
  async audit(orgId, { since, until, kind, device: deviceId, actor, after, before, limit }) {
    const where = ['org_id = ?'];
    const params = [orgId];
    if (since != null) { where.push('at >= ?'); params.push(since); }
    if (until != null) { where.push('at < ?'); params.push(until); }
    const kinds = Array.isArray(kind) ? kind : kind ? [kind] : [];
    if (kinds.length) {
      where.push('(' + kinds.map(() => '(kind = ? OR kind LIKE ?)').join(' OR ') + ')');
      for (const k of kinds) params.push(k, k + '.%');
    }
    if (deviceId) { where.push('device_id = ?'); params.push(deviceId); }
    if (actor) { where.push('actor = ?'); params.push(actor); }
    if (after) { where.push('id > ?'); params.push(after); }
    if (before) { where.push('id < ?'); params.push(before); }
    params.push(limit);
    const rows = await this.db.all(`SELECT * FROM audit WHERE ${where.join(' AND ')} ORDER BY id ${before ? 'DESC' : 'ASC'} LIMIT ?`, params);
    return rows.map(auditRecord);
  },
};

export const ORG_WRITES = ['setOrg', 'setMember', 'removeMember', 'addInvite', 'removeInvite', 'acceptInvite', 'setDeviceTags',
  'changePassword', 'endSessionsOf', 'setSessionStage', 'setTotp', 'setTotpByEmail', 'useTotpStep', 'useRecoveryCode', 'addAudit'];
