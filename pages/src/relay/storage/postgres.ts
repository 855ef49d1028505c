// The engine for many relay instances: PostgreSQL through postgres.js (no native parts, no
// dependencies, statements prepared and parameters bound). Every wait has a limit: connecting,
// each statement, and a connection found dead is replaced on the next query.
import postgres from "postgres";
import { DatabaseUnavailable, UniqueViolation, type Row, type SqlDatabase, type SqlExecutor, type SqlValue } from "./database";

export interface PostgresOptions {
  url: string;
  /** Connections this process keeps to the server. */
  poolSize?: number;
  connectTimeoutSeconds?: number;
  statementTimeoutMs?: number;
}

// SQLSTATE classes that mean "not now": the connection failed or the server is going away,
// out of resources, or the statement ran out of time. Retrying later may succeed.
const UNAVAILABLE_STATES = /^(08|53|57|58)|^55P03$|^57014$/;
// Two transactions crossed; running the loser again is always safe (it changed nothing).
const RETRY_STATES = new Set(["40001", "40P01"]);

function translated(error: unknown): unknown {
  if (error instanceof UniqueViolation || error instanceof DatabaseUnavailable) return error;
  const code = (error as { code?: unknown }).code;
  if (code === "23505") return new UniqueViolation(String((error as Error).message));
  if (typeof code === "string" && (UNAVAILABLE_STATES.test(code) || /^(E[A-Z]+|CONNECT_TIMEOUT|CONNECTION_[A-Z]+)$/.test(code))) {
    return new DatabaseUnavailable(error);
  }
  return error;
}

export class PostgresDatabase implements SqlDatabase {
  readonly dialect = "postgres" as const;
  private readonly sql: postgres.Sql;

  constructor(options: PostgresOptions) {
    this.sql = postgres(options.url, {
      max: options.poolSize ?? 10,
      connect_timeout: options.connectTimeoutSeconds ?? 5,
      idle_timeout: 60,
      max_lifetime: 30 * 60,
      // While the server is away, each query tries to connect again at most half a second after
      // the last try failed, and fails itself, rather than wait in a queue for a backoff that
      // grows to 20 s by default: the caller answers 503 at once and the desktop polls again.
      backoff: (retries: number) => Math.min(0.05 * retries, 0.5),
      onnotice: () => {},
      // Times and sizes are 64-bit integers in the schema and safe integers in the relay.
      types: { int8: { to: 20, from: [20], serialize: (value: number) => String(value), parse: (text: string) => Number(text) } },
      connection: { application_name: "morvane-site", statement_timeout: options.statementTimeoutMs ?? 10_000 },
    });
  }

  async query<T extends Row = Row>(text: string, params: readonly SqlValue[] = []): Promise<T[]> {
    try {
      return (await this.sql.unsafe(text, params as SqlValue[], { prepare: true })) as unknown as T[];
    } catch (error) {
      throw translated(error);
    }
  }

  async transaction<T>(work: (tx: SqlExecutor) => Promise<T>): Promise<T> {
    for (let attempt = 1; ; attempt += 1) {
      try {
        return (await this.sql.begin(async (tx) =>
          work({
            query: async <R extends Row>(text: string, params: readonly SqlValue[] = []) =>
              (await tx.unsafe(text, params as SqlValue[], { prepare: true })) as unknown as R[],
          }),
        )) as T;
      } catch (error) {
        const code = (error as { code?: unknown }).code;
        if (typeof code === "string" && RETRY_STATES.has(code) && attempt < 3) continue;
        throw translated(error);
      }
    }
  }

  async ping(): Promise<void> {
    await this.query("SELECT 1");
  }

  async close(): Promise<void> {
    await this.sql.end({ timeout: 5 });
  }
}
