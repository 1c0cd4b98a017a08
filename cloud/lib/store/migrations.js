// The schema, as numbered migrations. Each runs once, in order, in one transaction; the same
// SQL serves SQLite and PostgreSQL (TEXT and BIGINT only; times in milliseconds since 1970).
// Never change a migration that has shipped: add the next number. A migration may add
// statements for one backend only (`sqlite`, `postgres`), run after its shared ones.
export const MIGRATIONS = [
  {
    version: 1,
    name: 'accounts, devices, team keys, link codes, sessions, support codes',
    sql: [
      `CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)`,
      `CREATE TABLE accounts (
         id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, salt TEXT NOT NULL, hash TEXT NOT NULL,
         kdf TEXT NOT NULL, created BIGINT NOT NULL)`,
      `CREATE TABLE devices (
         id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL, platform TEXT NOT NULL,
         public_key TEXT NOT NULL, version TEXT NOT NULL, created BIGINT NOT NULL, last_seen BIGINT)`,
      `CREATE INDEX devices_account ON devices (account_id)`,
      `CREATE TABLE team_keys (
         id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL, key_hash TEXT NOT NULL UNIQUE,
         created BIGINT NOT NULL)`,
      `CREATE INDEX team_keys_account ON team_keys (account_id)`,
      `CREATE TABLE link_codes (
         user_code TEXT PRIMARY KEY, device_code_hash TEXT NOT NULL UNIQUE, public_key TEXT NOT NULL,
         name TEXT NOT NULL, platform TEXT NOT NULL, address TEXT NOT NULL, status TEXT NOT NULL,
         device_id TEXT, created BIGINT NOT NULL, expires BIGINT NOT NULL)`,
      `CREATE INDEX link_codes_address ON link_codes (address, status)`,
      `CREATE TABLE sessions (
         token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL, created BIGINT NOT NULL, expires BIGINT NOT NULL)`,
      `CREATE INDEX sessions_account ON sessions (account_id)`,
      `CREATE TABLE support_codes (
         code TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, name TEXT NOT NULL, version TEXT NOT NULL,
         address TEXT NOT NULL, created BIGINT NOT NULL, expires BIGINT NOT NULL)`,
      `CREATE INDEX support_codes_address ON support_codes (address)`,
    ],
  },
  {
    version: 2,
    name: 'organisations, roles, invitations, device tags, second factor, the audit trail',
    // Every account made before is the owner of an organisation of its own whose id is the
    // account's id: devices and team keys keep their account_id, which names the organisation.
    sql: [
      `CREATE TABLE orgs (
         id TEXT PRIMARY KEY, name TEXT NOT NULL, require_2fa TEXT NOT NULL, created BIGINT NOT NULL)`,
      `INSERT INTO orgs (id, name, require_2fa, created) SELECT id, email, 'off', created FROM accounts`,
      `ALTER TABLE accounts ADD COLUMN org_id TEXT NOT NULL DEFAULT ''`,
      `ALTER TABLE accounts ADD COLUMN role TEXT NOT NULL DEFAULT 'owner'`,
      `ALTER TABLE accounts ADD COLUMN access TEXT NOT NULL DEFAULT '*'`,
      `ALTER TABLE accounts ADD COLUMN totp_secret TEXT NOT NULL DEFAULT ''`,
      `ALTER TABLE accounts ADD COLUMN totp_step BIGINT NOT NULL DEFAULT 0`,
      `ALTER TABLE accounts ADD COLUMN recovery TEXT NOT NULL DEFAULT '[]'`,
      `UPDATE accounts SET org_id = id`,
      `CREATE INDEX accounts_org ON accounts (org_id)`,
      `ALTER TABLE devices ADD COLUMN tags TEXT NOT NULL DEFAULT '[]'`,
      `ALTER TABLE sessions ADD COLUMN stage TEXT NOT NULL DEFAULT 'full'`,
      `CREATE TABLE invites (
         token_hash TEXT PRIMARY KEY, org_id TEXT NOT NULL, email TEXT NOT NULL, role TEXT NOT NULL,
         access TEXT NOT NULL, created_by TEXT NOT NULL, created BIGINT NOT NULL, expires BIGINT NOT NULL)`,
      `CREATE INDEX invites_org ON invites (org_id)`,
      // Append-only: a record may be removed only once its keep_until has passed (the retention
      // in force when it was written); nothing may change one.
      `CREATE TABLE audit (
         id TEXT PRIMARY KEY, org_id TEXT NOT NULL, at BIGINT NOT NULL, kind TEXT NOT NULL,
         actor TEXT NOT NULL, address TEXT NOT NULL, device_id TEXT NOT NULL, device_name TEXT NOT NULL,
         detail TEXT NOT NULL, keep_until BIGINT NOT NULL)`,
      `CREATE INDEX audit_org ON audit (org_id, id)`,
      `CREATE INDEX audit_keep ON audit (keep_until)`,
    ],
    sqlite: [
      `CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit
         BEGIN SELECT RAISE(ABORT, 'audit records cannot be changed'); END`,
      `CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit
         WHEN OLD.keep_until > CAST(strftime('%s', 'now') AS INTEGER) * 1000
         BEGIN SELECT RAISE(ABORT, 'audit records cannot be removed before their time'); END`,
    ],
    postgres: [
      `CREATE FUNCTION audit_refuse() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN
           IF TG_OP = 'DELETE' AND OLD.keep_until <= (extract(epoch FROM clock_timestamp()) * 1000)::bigint THEN
             RETURN OLD;
           END IF;
           RAISE EXCEPTION 'audit records cannot be changed or removed';
         END $$`,
      `CREATE TRIGGER audit_append_only BEFORE UPDATE OR DELETE ON audit FOR EACH ROW EXECUTE FUNCTION audit_refuse()`,
      `CREATE TRIGGER audit_no_truncate BEFORE TRUNCATE ON audit FOR EACH STATEMENT EXECUTE FUNCTION audit_refuse()`,
    ],
  },
  {
    version: 3,
    name: 'the operating system a device runs, as its agent names it',
    sql: [
      `ALTER TABLE devices ADD COLUMN os TEXT NOT NULL DEFAULT ''`,
      `ALTER TABLE link_codes ADD COLUMN os TEXT NOT NULL DEFAULT ''`,
    ],
  },
];
