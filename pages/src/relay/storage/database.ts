// The one interface the relay's store speaks to its database, whichever engine is behind it.
// Queries are written once, with PostgreSQL's numbered placeholders ($1, $2, ...); an engine
// that numbers them otherwise rewrites them. Every value reaches the database as a bound
// parameter, never as query text.

export type Dialect = "sqlite" | "postgres";

export type SqlValue = string | number | null;
export type Row = Record<string, unknown>;

export interface SqlExecutor {
  /** The rows the statement returns (none for a statement without RETURNING). */
  query<T extends Row = Row>(text: string, params?: readonly SqlValue[]): Promise<T[]>;
}

export interface SqlDatabase extends SqlExecutor {
  readonly dialect: Dialect;
  /**
   * Runs `work` in one transaction: committed (durably, before this resolves) when it
   * resolves, rolled back when it throws. `work` must only talk to the database through the
   * executor it is given and await nothing else.
   */
  transaction<T>(work: (tx: SqlExecutor) => Promise<T>): Promise<T>;
  /** Whether the database answers at all (the health endpoint). */
  ping(): Promise<void>;
  close(): Promise<void>;
}

/**
 * The database could not be reached or gave up (a server down, a connection cut, a timeout):
 * the request may succeed again later, and nothing it asked for was done.
 */
export class DatabaseUnavailable extends Error {
  constructor(cause: unknown) {
    super(`database unavailable: ${cause instanceof Error ? cause.message : String(cause)}`);
  }
}

/** A constraint refused a write: two requests raced for the same unique thing. */
export class UniqueViolation extends Error {}

/** A database URL as the configuration gives it: a SQLite file or a PostgreSQL server. */
export type DatabaseLocation = { engine: "sqlite"; path: string } | { engine: "postgres"; url: string };

export function parseDatabaseLocation(text: string): DatabaseLocation | string {
  if (text.startsWith("postgres://") || text.startsWith("postgresql://")) {
    try {
      new URL(text);
    } catch {
      return "the PostgreSQL address is not a valid URL";
    }
    return { engine: "postgres", url: text };
  }
  if (text.startsWith("sqlite:")) {
    const path = text.slice("sqlite:".length);
    if (path === "") return "the SQLite address names no file";
    return { engine: "sqlite", path };
  }
  return "the database must be sqlite:PATH or postgres://USER@HOST:PORT/NAME";
}

/** The address without its password, for logs and messages. */
export function describeLocation(location: DatabaseLocation): string {
  if (location.engine === "sqlite") return `sqlite:${location.path}`;
  const url = new URL(location.url);
  if (url.password !== "") url.password = "***";
  return url.href;
}
