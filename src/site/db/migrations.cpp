/*
 * Creates and upgrades the tables by running, for the engine in use, the statements of those steps
 * that the database has not recorded yet. The highest version in schema_migrations is the measure
 * of progress: migrate reads it first, runs what lies above it and adds one row for each step it
 * runs. The built-in list is constant data handed out as a span, and the shorter migrate passes it
 * to the longer one, which works on any list sorted by ascending version. The lock, the version
 * check, the steps and their rows share one transaction callback.
 */
#include "site/db/migrations.hpp"

#include <algorithm>
#include <chrono>

namespace morvane::site {
namespace {

// Booleans are 0/1 integers and times are Unix milliseconds in both engines.
const std::vector<Migration>& all_migrations() {
  // Versions must ascend, since the last entry is taken as the newest and steps run in list order.
  // After the name come the SQLite statements, then the PostgreSQL ones; both must lead to the
  // same tables and columns. Step 1 inserts the one relay_totals row that its CHECK (id = 1)
  // allows, so the totals have a row to update from the start. In step 2 the new NOT NULL columns
  // need a default because the tables may already hold rows.
  static const std::vector<Migration> steps = {
      {1,
       "offers, connections, deliveries and the totals their caps are kept on",
       {
           R"(CREATE TABLE offers (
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
        ))",
           "CREATE INDEX offers_slot ON offers (expires_at) WHERE holds_slot = 1",
           "CREATE INDEX offers_waiting ON offers (expires_at) WHERE connection_id IS NULL",
           R"(CREATE TABLE connections (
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
        ))",
           R"(CREATE TABLE transactions (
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
        ))",
           "CREATE INDEX transactions_pending ON transactions (connection_id, seq) WHERE receipt IS NULL",
           "CREATE INDEX transactions_connection ON transactions (connection_id, seq)",
           "CREATE INDEX transactions_envelope ON transactions (expires_at) WHERE jwe_size > 0",
           "CREATE INDEX transactions_keep ON transactions (keep_until)",
           R"(CREATE TABLE relay_totals (
          id INTEGER PRIMARY KEY CHECK (id = 1),
          waiting_offers INTEGER NOT NULL,
          connections INTEGER NOT NULL,
          stored_characters INTEGER NOT NULL
        ))",
           "INSERT INTO relay_totals (id, waiting_offers, connections, stored_characters) VALUES (1, 0, 0, 0)",
       },
       {
           R"(CREATE TABLE offers (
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
        ))",
           "CREATE INDEX offers_slot ON offers (expires_at) WHERE holds_slot = 1",
           "CREATE INDEX offers_waiting ON offers (expires_at) WHERE connection_id IS NULL",
           R"(CREATE TABLE connections (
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
        ))",
           R"(CREATE TABLE transactions (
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
        ))",
           "CREATE INDEX transactions_pending ON transactions (connection_id, seq) WHERE receipt IS NULL",
           "CREATE INDEX transactions_connection ON transactions (connection_id, seq)",
           "CREATE INDEX transactions_envelope ON transactions (expires_at) WHERE jwe_size > 0",
           "CREATE INDEX transactions_keep ON transactions (keep_until)",
           R"(CREATE TABLE relay_totals (
          id SMALLINT PRIMARY KEY CHECK (id = 1),
          waiting_offers BIGINT NOT NULL,
          connections BIGINT NOT NULL,
          stored_characters BIGINT NOT NULL
        ))",
           "INSERT INTO relay_totals (id, waiting_offers, connections, stored_characters) VALUES (1, 0, 0, 0)",
       }},
      {2,
       "connections remember when they were last used, so idle ones expire; offers and connections "
       "remember the address that made them, for per-address quotas",
       {
           "ALTER TABLE connections ADD COLUMN used_at INTEGER NOT NULL DEFAULT 0",
           // Connections there already count as used at the upgrade, so that their first polls
           // do not all write.
           "UPDATE connections SET used_at = $1",
           "ALTER TABLE connections ADD COLUMN client TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE offers ADD COLUMN client TEXT NOT NULL DEFAULT ''",
           "CREATE INDEX connections_used ON connections (used_at)",
           "CREATE INDEX connections_client ON connections (client)",
           "CREATE INDEX offers_client ON offers (client) WHERE holds_slot = 1",
       },
       {
           "ALTER TABLE connections ADD COLUMN used_at BIGINT NOT NULL DEFAULT 0",
           // Connections there already count as used at the upgrade, so that their first polls
           // do not all write.
           "UPDATE connections SET used_at = $1",
           "ALTER TABLE connections ADD COLUMN client TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE offers ADD COLUMN client TEXT NOT NULL DEFAULT ''",
           "CREATE INDEX connections_used ON connections (used_at)",
           "CREATE INDEX connections_client ON connections (client)",
           "CREATE INDEX offers_client ON offers (client) WHERE holds_slot = 1",
       }},
  };
  return steps;
}

// Any number will do, as long as it stays the same: it keeps two instances from migrating at once.
constexpr std::int64_t migration_lock = 7'305'313'104;

// Reads the system clock because the value is stored: a steady clock's reading would mean nothing
// after a restart.
std::int64_t wall_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The span points into a function-local static, so it stays valid for as long as the program runs
// normally.
std::span<const Migration> migrations() { return all_migrations(); }

// Relies on the list being non-empty and ascending; with the steps above it gives 2.
int schema_version() { return all_migrations().back().version; }

MigrationResult migrate(Database& db, int up_to) { return migrate(db, up_to, migrations()); }

// Works upward only. A database at version 1 with the built-in list and the default limit skips
// step 1, runs step 2 and yields {1, 2}; a second call finds 2 recorded, runs no step and yields
// {2, 2}.
MigrationResult migrate(Database& db, int up_to, std::span<const Migration> steps) {
  MigrationResult result;
  // The dialect decides three things below: whether a lock is taken, the type of applied_at and
  // which statement list of a step runs.
  const bool postgres = db.dialect() == Dialect::postgres;
  db.transaction([&](SqlExecutor& tx) {
    // Must come before the version is read: an instance that read first could see the old version
    // and repeat steps another is about to commit. PostgreSQL releases this kind of lock itself
    // when the transaction ends, by commit or rollback, so there is no unlock call.
    if (postgres) tx.query("SELECT pg_advisory_xact_lock($1)", {SqlValue(migration_lock)});
    // Has to exist before the query below, also on a new database. PostgreSQL needs BIGINT for the
    // time, as its INTEGER has 32 bits and Unix milliseconds no longer fit; SQLite's INTEGER holds
    // 64.
    tx.query(postgres ? "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at BIGINT NOT NULL)"
                      : "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
    const Rows rows = tx.query("SELECT max(version) AS version FROM schema_migrations");
    // max() over an empty table still returns one row, holding null, so a new database counts as
    // version 0 and gets every step up to the limit.
    const int from = rows.empty() || rows[0].is_null("version") ? 0 : static_cast<int>(rows[0].integer("version"));
    const int newest = steps.empty() ? 0 : steps.back().version;
    // Compared with the end of the list, not with up_to, so a low up_to alone does not cause a
    // refusal. With steps up to 2, a recorded 3 throws here, before any step has run.
    if (from > newest) {
      throw std::runtime_error("the database has schema version " + std::to_string(from) + ", newer than this program's " +
                               std::to_string(newest) + "; use a newer morvane-site");
    }
    for (const Migration& step : steps) {
      // `from` stays as it was read, so a step's own new row does not affect the ones after it. An
      // up_to below `from` skips everything; nothing is ever downgraded.
      if (step.version <= from || step.version > up_to) continue;
      // A step's statements may name $1: the time of the upgrade.
      const std::int64_t now = wall_milliseconds();
      for (const std::string& statement : postgres ? step.postgres : step.sqlite) {
        // The value is bound only where the text names it, because PostgreSQL rejects a parameter
        // the statement has no place for. This is a plain text search, so a step must not contain
        // $1 for any other purpose.
        if (statement.find("$1") != std::string::npos) {
          tx.query(statement, {SqlValue(now)});
        } else {
          tx.query(statement);
        }
      }
      // Written in the same transaction as the step's changes, so neither can be kept without the
      // other. The version is the primary key, so recording a step twice fails. The time equals
      // the one bound to $1 in this step.
      tx.query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, $3)",
               {SqlValue(std::int64_t{step.version}), SqlValue(step.name), SqlValue(now)});
    }
    // The default up_to is cut down to the newest version, and `to` never falls below `from`: from
    // 0 with the default gives {0, 2}, while from 2 with an up_to of 1 gives {2, 2}.
    result = {from, std::max(from, std::min(up_to, newest))};
  });
  return result;
}

}  // namespace morvane::site
