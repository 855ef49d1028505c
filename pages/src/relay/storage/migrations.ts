// The relay's schema, one list of versioned steps per engine, applied in order at start. A
// step is never edited once released: a change is a new step, so an old file or database is
// upgraded in place and never dropped.
import type { Dialect, SqlDatabase } from "./database";

export interface Migration {
  version: number;
  name: string;
  statements: Record<Dialect, readonly string[]>;
}

/** Booleans are 0/1 integers and times are Unix milliseconds in both engines. */
export const MIGRATIONS: readonly Migration[] = [
  {
    version: 1,
    name: "offers, connections, deliveries and the totals their caps are kept on",
    statements: {
      sqlite: [
        `CREATE TABLE offers (
          id TEXT PRIMARY KEY,
          origin TEXT NOT NULL,
          browser_public TEXT NOT NULL,
          claim_digest TEXT NOT NULL,
          browser_digest TEXT NOT NULL,
          expires_at INTEGER NOT NULL,
          holds_slot INTEGER NOT NULL DEFAULT 1,
          claim TEXT,
          claim_nonce TEXT,
          connection_id TEXT UNIQUE
        )`,
        "CREATE INDEX offers_slot ON offers (expires_at) WHERE holds_slot = 1",
        "CREATE INDEX offers_waiting ON offers (expires_at) WHERE connection_id IS NULL",
        `CREATE TABLE connections (
          id TEXT PRIMARY KEY,
          pairing_id TEXT NOT NULL UNIQUE,
          origin TEXT NOT NULL,
          browser_public TEXT NOT NULL,
          browser_digest TEXT NOT NULL,
          device_key TEXT NOT NULL UNIQUE,
          device_id TEXT NOT NULL,
          device_digest TEXT NOT NULL,
          signing_public TEXT NOT NULL,
          encryption_public TEXT NOT NULL
        )`,
        `CREATE TABLE transactions (
          seq INTEGER PRIMARY KEY AUTOINCREMENT,
          key TEXT NOT NULL UNIQUE,
          id TEXT NOT NULL,
          connection_id TEXT NOT NULL REFERENCES connections (id),
          device_id TEXT NOT NULL,
          revision INTEGER NOT NULL,
          digest TEXT NOT NULL,
          jwe TEXT NOT NULL,
          jwe_size INTEGER NOT NULL,
          expires_at INTEGER NOT NULL,
          received INTEGER NOT NULL DEFAULT 0,
          receipt TEXT,
          receipt_size INTEGER NOT NULL DEFAULT 0,
          answered_at INTEGER,
          keep_until INTEGER NOT NULL
        )`,
        "CREATE INDEX transactions_pending ON transactions (connection_id, seq) WHERE receipt IS NULL",
        "CREATE INDEX transactions_connection ON transactions (connection_id, seq)",
        "CREATE INDEX transactions_envelope ON transactions (expires_at) WHERE jwe_size > 0",
        "CREATE INDEX transactions_keep ON transactions (keep_until)",
        `CREATE TABLE relay_totals (
          id INTEGER PRIMARY KEY CHECK (id = 1),
          waiting_offers INTEGER NOT NULL,
          connections INTEGER NOT NULL,
          stored_characters INTEGER NOT NULL
        )`,
        "INSERT INTO relay_totals (id, waiting_offers, connections, stored_characters) VALUES (1, 0, 0, 0)",
      ],
      postgres: [
        `CREATE TABLE offers (
          id TEXT PRIMARY KEY,
          origin TEXT NOT NULL,
          browser_public TEXT NOT NULL,
          claim_digest TEXT NOT NULL,
          browser_digest TEXT NOT NULL,
          expires_at BIGINT NOT NULL,
          holds_slot SMALLINT NOT NULL DEFAULT 1,
          claim TEXT,
          claim_nonce TEXT,
          connection_id TEXT UNIQUE
        )`,
        "CREATE INDEX offers_slot ON offers (expires_at) WHERE holds_slot = 1",
        "CREATE INDEX offers_waiting ON offers (expires_at) WHERE connection_id IS NULL",
        `CREATE TABLE connections (
          id TEXT PRIMARY KEY,
          pairing_id TEXT NOT NULL UNIQUE,
          origin TEXT NOT NULL,
          browser_public TEXT NOT NULL,
          browser_digest TEXT NOT NULL,
          device_key TEXT NOT NULL UNIQUE,
          device_id TEXT NOT NULL,
          device_digest TEXT NOT NULL,
          signing_public TEXT NOT NULL,
          encryption_public TEXT NOT NULL
        )`,
        `CREATE TABLE transactions (
          seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
          key TEXT NOT NULL UNIQUE,
          id TEXT NOT NULL,
          connection_id TEXT NOT NULL REFERENCES connections (id),
          device_id TEXT NOT NULL,
          revision BIGINT NOT NULL,
          digest TEXT NOT NULL,
          jwe TEXT NOT NULL,
          jwe_size BIGINT NOT NULL,
          expires_at BIGINT NOT NULL,
          received SMALLINT NOT NULL DEFAULT 0,
          receipt TEXT,
          receipt_size BIGINT NOT NULL DEFAULT 0,
          answered_at BIGINT,
          keep_until BIGINT NOT NULL
        )`,
        "CREATE INDEX transactions_pending ON transactions (connection_id, seq) WHERE receipt IS NULL",
        "CREATE INDEX transactions_connection ON transactions (connection_id, seq)",
        "CREATE INDEX transactions_envelope ON transactions (expires_at) WHERE jwe_size > 0",
        "CREATE INDEX transactions_keep ON transactions (keep_until)",
        `CREATE TABLE relay_totals (
          id SMALLINT PRIMARY KEY CHECK (id = 1),
          waiting_offers BIGINT NOT NULL,
          connections BIGINT NOT NULL,
          stored_characters BIGINT NOT NULL
        )`,
        "INSERT INTO relay_totals (id, waiting_offers, connections, stored_characters) VALUES (1, 0, 0, 0)",
      ],
    },
  },
];

export const SCHEMA_VERSION = MIGRATIONS.at(-1)!.version;

// Any number will do, as long as it stays the same: it keeps two instances from migrating at once.
const MIGRATION_LOCK = 7_305_313_104;

export interface MigrationResult {
  from: number;
  to: number;
}

/**
 * Brings the schema up to `upTo` (default: the newest) in one transaction, so a failed step
 * leaves the database as it was. A database newer than this program is refused, not touched.
 */
export async function migrate(
  db: SqlDatabase,
  upTo: number = Number.MAX_SAFE_INTEGER,
  steps: readonly Migration[] = MIGRATIONS,
): Promise<MigrationResult> {
  return db.transaction(async (tx) => {
    if (db.dialect === "postgres") await tx.query("SELECT pg_advisory_xact_lock($1)", [MIGRATION_LOCK]);
    await tx.query(
      db.dialect === "postgres"
        ? "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at BIGINT NOT NULL)"
        : "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)",
    );
    const [{ version }] = await tx.query<{ version: number | null }>("SELECT max(version) AS version FROM schema_migrations");
    const from = Number(version ?? 0);
    const newest = steps.at(-1)?.version ?? 0;
    if (from > newest) {
      throw new Error(`the database has schema version ${from}, newer than this program's ${newest}; use a newer morvane-site`);
    }
    for (const step of steps) {
      if (step.version <= from || step.version > upTo) continue;
      for (const statement of step.statements[db.dialect]) await tx.query(statement);
      await tx.query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, $3)", [step.version, step.name, Date.now()]);
    }
    return { from, to: Math.max(from, Math.min(upTo, newest)) };
  });
}
