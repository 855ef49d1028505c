// The embedded engine: one SQLite file through better-sqlite3. WAL lets readers go on while a
// write commits; synchronous=FULL syncs the log at every commit, so an answered write survives
// a killed process and a lost machine alike (writes are rare: polls only read).
import { chmodSync, closeSync, existsSync, mkdirSync, openSync } from "node:fs";
import { dirname } from "node:path";
import BetterSqlite3 from "better-sqlite3";
import { DatabaseUnavailable, UniqueViolation, type Row, type SqlDatabase, type SqlExecutor, type SqlValue } from "./database";

export interface SqliteOptions {
  /** The database file, or ":memory:". */
  path: string;
  /** The compiled addon (or its path) when it does not sit in node_modules (the packaged site). */
  nativeBinding?: string | object;
  /** How long a write waits for another process's write to end. */
  busyTimeoutMs?: number;
}

interface Prepared {
  statement: BetterSqlite3.Statement;
  /** Which parameter (0-based) each `?` takes, in order. */
  order: number[];
}

/** `$1 ... $n` become `?`, and the parameter list follows the order they appear in. */
function rewrite(text: string): { sql: string; order: number[] } {
  const order: number[] = [];
  const sql = text.replace(/\$([0-9]+)/g, (_, number: string) => {
    order.push(Number(number) - 1);
    return "?";
  });
  return { sql, order };
}

function translated(error: unknown): unknown {
  const code = (error as { code?: unknown }).code;
  if (typeof code !== "string") return error;
  if (code === "SQLITE_CONSTRAINT_UNIQUE" || code === "SQLITE_CONSTRAINT_PRIMARYKEY") return new UniqueViolation(code);
  // A full disk, a file gone or locked past the busy timeout: nothing was written.
  if (/^SQLITE_(BUSY|LOCKED|IOERR|FULL|CANTOPEN|READONLY|PROTOCOL)/.test(code)) return new DatabaseUnavailable(error);
  return error;
}

export class SqliteDatabase implements SqlDatabase {
  readonly dialect = "sqlite" as const;
  private readonly db: BetterSqlite3.Database;
  private readonly statements = new Map<string, Prepared>();
  /** Transactions take turns: the one connection can hold only one at a time. */
  private queue: Promise<void> = Promise.resolve();
  private inTransaction = false;

  constructor(options: SqliteOptions) {
    if (options.path !== ":memory:") {
      const folder = dirname(options.path);
      if (!existsSync(folder)) mkdirSync(folder, { recursive: true, mode: 0o700 });
      // Created by us, readable by the service alone: it holds deliveries and credential digests.
      if (!existsSync(options.path)) closeSync(openSync(options.path, "wx", 0o600));
      else chmodSync(options.path, 0o600);
    }
    this.db = new BetterSqlite3(options.path, options.nativeBinding ? { nativeBinding: options.nativeBinding as string } : {});
    this.db.pragma("journal_mode = WAL");
    this.db.pragma("synchronous = FULL");
    this.db.pragma(`busy_timeout = ${options.busyTimeoutMs ?? 5_000}`);
    this.db.pragma("foreign_keys = ON");
  }

  async query<T extends Row = Row>(text: string, params: readonly SqlValue[] = []): Promise<T[]> {
    // Outside a transaction, a query waits for the one in progress rather than run inside it.
    if (this.inTransaction) await this.queue;
    return this.run<T>(text, params);
  }

  async transaction<T>(work: (tx: SqlExecutor) => Promise<T>): Promise<T> {
    const previous = this.queue;
    let release!: () => void;
    this.queue = new Promise((done) => (release = done));
    await previous;
    this.inTransaction = true;
    try {
      this.exec("BEGIN IMMEDIATE");
      try {
        const result = await work({ query: async <R extends Row>(text: string, params: readonly SqlValue[] = []) => this.run<R>(text, params) });
        this.exec("COMMIT");
        return result;
      } catch (error) {
        if (this.db.inTransaction) this.db.exec("ROLLBACK");
        throw error;
      }
    } finally {
      this.inTransaction = false;
      release();
    }
  }

  async ping(): Promise<void> {
    this.run("SELECT 1", []);
  }

  async close(): Promise<void> {
    await this.queue;
    this.db.close();
  }

  private exec(sql: string): void {
    try {
      this.db.exec(sql);
    } catch (error) {
      throw translated(error);
    }
  }

  private run<T>(text: string, params: readonly SqlValue[]): T[] {
    let prepared = this.statements.get(text);
    try {
      if (prepared === undefined) {
        const { sql, order } = rewrite(text);
        prepared = { statement: this.db.prepare(sql), order };
        this.statements.set(text, prepared);
      }
      const values = prepared.order.map((index) => params[index]);
      if (prepared.statement.reader) return prepared.statement.all(...values) as T[];
      prepared.statement.run(...values);
      return [];
    } catch (error) {
      throw translated(error);
    }
  }
}
