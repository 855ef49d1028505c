import type { DatabaseLocation, SqlDatabase } from "./database";
import { migrate, type MigrationResult } from "./migrations";
import { PostgresDatabase } from "./postgres";
import { SqliteDatabase } from "./sqlite";

export interface OpenOptions {
  /** The SQLite addon when it is not found in node_modules (the packaged site). */
  sqliteBinding?: string | object;
  poolSize?: number;
}

/** Opens the database and brings its schema up to date; a failed upgrade closes it again. */
export async function openDatabase(
  location: DatabaseLocation,
  options: OpenOptions = {},
): Promise<{ db: SqlDatabase; migrated: MigrationResult }> {
  const db: SqlDatabase =
    location.engine === "sqlite"
      ? new SqliteDatabase({ path: location.path, nativeBinding: options.sqliteBinding })
      : new PostgresDatabase({ url: location.url, poolSize: options.poolSize });
  try {
    return { db, migrated: await migrate(db) };
  } catch (error) {
    await db.close().catch(() => {});
    throw error;
  }
}
