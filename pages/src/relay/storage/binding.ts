import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const SQLITE_ADDON = "better_sqlite3.node";

/**
 * The SQLite addon shipped beside a built service file (the build copies it there), loaded,
 * or undefined when the service runs from the sources and node_modules has it. It is loaded
 * here because the bundled library cannot load a file by a path it is given.
 */
export function sqliteBinding(moduleUrl: string): object | undefined {
  if (!moduleUrl.startsWith("file:")) return undefined;
  const beside = join(dirname(fileURLToPath(moduleUrl)), SQLITE_ADDON);
  return existsSync(beside) ? (createRequire(moduleUrl)(beside) as object) : undefined;
}
