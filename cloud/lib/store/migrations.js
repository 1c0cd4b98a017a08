// The schema, as numbered migrations. Each runs once, in order, in one transaction; the same
// SQL serves SQLite and PostgreSQL (TEXT and BIGINT only; times in milliseconds since 1970).
// Never change a migration that has shipped: add the next number.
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
];
