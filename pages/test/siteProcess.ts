// morvane-site run as a separate process for the service tests: its settings from a file and
// MORVANE_SITE_* variables, a database of its own (SQLite or PostgreSQL) that the tests read
// with the sqlite3 and psql tools, and, unless a test asks for the real one, a wall clock the
// test sets and moves (libfaketime; the monotonic clock, which times timeouts, runs as usual).
import { execFile, spawn, spawnSync, type ChildProcess } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createDatabase } from "./postgresServer";
import { checkSiteCommand, editorRoot } from "./siteCommand";

/** The engine the service tests run against: SQLite unless MORVANE_RELAY_TEST_ENGINE=postgres. */
export const ENGINE: "sqlite" | "postgres" = process.env.MORVANE_RELAY_TEST_ENGINE === "postgres" ? "postgres" : "sqlite";

const FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
/** A kept delivery or a forgotten offer lives this long past its end. */
export const RETENTION_MS = 600_000;

export interface RelayLimits {
  offers: number;
  connections: number;
  pendingTransactions: number;
  finishedTransactions: number;
  storedCharacters: number;
}

export interface Rate {
  burst: number;
  perSecond: number;
}

export interface RateLimits {
  perClient: Rate;
  perToken: Rate;
  offersPerClient: Rate;
}

/** The service's rate limits when its settings name none (as the README gives them). */
export const DEFAULT_RATE_LIMITS: RateLimits = {
  perClient: { burst: 600, perSecond: 200 },
  perToken: { burst: 60, perSecond: 5 },
  offersPerClient: { burst: 20, perSecond: 0.2 },
};

/** Rates no test reaches unless it means to. */
const UNLIMITED: Rate = { burst: 1_000_000, perSecond: 1_000_000 };
const UNLIMITED_RATES: RateLimits = { perClient: UNLIMITED, perToken: UNLIMITED, offersPerClient: UNLIMITED };

function run(file: string, args: string[], env: NodeJS.ProcessEnv = process.env): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: 30_000, maxBuffer: 256 * 1024 * 1024 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${file} ${args.join(" ")} failed: ${stderr}${error.message}`)) : resolve(stdout),
    );
  });
}

/** A database the service keeps its data in, read here as the service's operators would. */
export class TestDatabase {
  private constructor(
    /** As the service's `database` setting writes it. */
    readonly location: string,
    private readonly folder: string | null,
  ) {}

  /** A new empty database of the engine under test (PostgreSQL: on the run's server). */
  static async create(engine = ENGINE, adminUrl?: string): Promise<TestDatabase> {
    if (engine === "postgres") {
      // The run's server, from the tests' global set-up (vitest is loaded only inside a test run).
      const server = adminUrl ?? (await import("vitest")).inject("postgresUrl");
      return new TestDatabase(await createDatabase(server), null);
    }
    const folder = mkdtempSync(join(tmpdir(), "morvane-site-db-"));
    return new TestDatabase(`sqlite:${join(folder, "relay.db")}`, folder);
  }

  static at(location: string): TestDatabase {
    return new TestDatabase(location, null);
  }

  get engine(): "sqlite" | "postgres" {
    return this.location.startsWith("sqlite:") ? "sqlite" : "postgres";
  }

  get path(): string {
    return this.location.slice("sqlite:".length);
  }

  /** The rows of one statement, as JSON objects. */
  async query<Row = Record<string, unknown>>(sql: string): Promise<Row[]> {
    if (this.engine === "sqlite") {
      const out = await run("sqlite3", ["-bail", "-cmd", ".timeout 10000", "-json", this.path, sql]);
      return out.trim() === "" ? [] : (JSON.parse(out) as Row[]);
    }
    const wrapped = /^\s*select/i.test(sql) ? `SELECT coalesce(json_agg(q), '[]'::json) FROM (${sql}) q` : sql;
    const out = await run("psql", ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", this.location, "-c", wrapped]);
    return /^\s*select/i.test(sql) ? (JSON.parse(out) as Row[]) : [];
  }

  /** Several statements in one go, read from standard input (set-up of a database by hand). */
  async execute(sql: string): Promise<void> {
    const [tool, args] = this.engine === "sqlite" ? ["sqlite3", ["-bail", this.path]] : ["psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", this.location, "-f", "-"]];
    const done = spawnSync(tool, args, { input: sql, encoding: "utf8", timeout: 30_000 });
    if (done.status !== 0) throw new Error(`${tool} failed: ${done.stderr}`);
  }

  /** Every row of the service's tables, for "nothing changed" checks. */
  async tables(): Promise<unknown[]> {
    const names = ["offers", "connections", "transactions", "relay_totals", "schema_migrations"];
    return Promise.all(names.map((table) => this.query(`SELECT * FROM ${table} ORDER BY 1`)));
  }

  remove(): void {
    if (this.folder !== null) rmSync(this.folder, { recursive: true, force: true });
  }
}

export interface SiteOptions {
  /** Default: a new database of the engine under test, removed with the site. */
  database?: TestDatabase;
  /** Written into the settings file. */
  limits?: Partial<RelayLimits>;
  /** Default: rates no test reaches; "service" leaves the service's own defaults. */
  rateLimits?: Partial<RateLimits> | "service";
  /** Further settings for the file (relayListen, origins, logTimes, ...). */
  settings?: Record<string, unknown>;
  /** Variables over the harness's own. */
  env?: NodeJS.ProcessEnv;
  /** Default 0: a free port. */
  relayPort?: number;
  /** Serve the built editor too, on a free port. */
  editor?: boolean;
  /** "test" (default): a wall clock this side sets and moves; "real": the machine's. */
  clock?: "test" | "real";
  /** Where the test clock starts (Unix ms; default now). */
  clockStart?: number;
  /** In place of `--config FILE`. */
  args?: string[];
  /** HOME and the folder of the site's own files (default: a new one, removed with the site). */
  home?: string;
  /** Standard error as a pipe this side reads until `stopReadingLog` (default: a file). */
  logPipe?: boolean;
}

/** The environment a site process gets: nothing of this one's beyond PATH. */
function siteEnvironment(folder: string, options: SiteOptions, database: TestDatabase, clockFile: string | null): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    HOME: folder,
    TZ: "UTC",
    MORVANE_SITE_RELAY_LISTEN: `127.0.0.1:${options.relayPort ?? 0}`,
    MORVANE_SITE_EDITOR_LISTEN: options.editor ? "127.0.0.1:0" : "off",
    MORVANE_SITE_EDITOR_ROOT: editorRoot(),
    MORVANE_SITE_DATABASE: database.location,
  };
  if (clockFile !== null) {
    Object.assign(env, {
      LD_PRELOAD: FAKETIME,
      FAKETIME_TIMESTAMP_FILE: clockFile,
      FAKETIME_NO_CACHE: "1",
      FAKETIME_DONT_FAKE_MONOTONIC: "1",
    });
  }
  const merged = { ...env, ...options.env };
  // A variable given as undefined is one the site must not see.
  for (const [name, value] of Object.entries(merged)) if (value === undefined) delete merged[name];
  return merged;
}

/**
 * libfaketime's absolute form, frozen at `ms` (read in the process's time zone, UTC). Half a
 * millisecond more, since the fraction is read as a floating-point number and then cut down.
 */
function clockText(ms: number): string {
  return `${new Date(ms).toISOString().replace("T", " ").replace("Z", "")}500\n`;
}

export class SiteProcess {
  /** Where its standard error goes: a file, so that a busy reader never holds the site up. */
  private readonly logFile: string;
  private piped: string | null = null;
  private time: number;
  readonly exited: Promise<number | null>;
  url = "";
  editorUrl: string | null = null;

  private constructor(
    readonly child: ChildProcess,
    readonly database: TestDatabase,
    private readonly folder: string,
    private readonly clockFile: string | null,
    private readonly ownsDatabase: boolean,
    time: number,
  ) {
    this.time = time;
    this.logFile = join(folder, "stderr.log");
    this.exited = new Promise((done) => child.on("exit", (code, signal) => done(code ?? (signal ? -1 : null))));
  }

  private static launch(options: SiteOptions, database: TestDatabase, ownsDatabase: boolean): SiteProcess {
    const command = checkSiteCommand();
    const folder = mkdtempSync(join(options.home ?? tmpdir(), "morvane-site-"));
    const clock = options.clock ?? "test";
    const clockFile = clock === "test" ? join(folder, "clock") : null;
    const time = options.clockStart ?? Date.now();
    if (clockFile !== null) writeFileSync(clockFile, clockText(time));
    const config = join(folder, "site.json");
    writeFileSync(
      config,
      JSON.stringify({
        ...(options.rateLimits === "service" ? {} : { rateLimits: { ...UNLIMITED_RATES, ...options.rateLimits } }),
        ...(options.limits ? { limits: options.limits } : {}),
        ...options.settings,
      }),
    );
    const stderr = options.logPipe ? "pipe" : openSync(join(folder, "stderr.log"), "a", 0o600);
    const child = spawn(command[0], [...command.slice(1), ...(options.args ?? ["--config", config])], {
      env: siteEnvironment(folder, options, database, clockFile),
      stdio: ["ignore", "ignore", stderr],
    });
    if (typeof stderr === "number") closeSync(stderr);
    const site = new SiteProcess(child, database, folder, clockFile, ownsDatabase, time);
    if (options.logPipe) {
      site.piped = "";
      child.stderr!.on("data", (chunk: Buffer) => (site.piped += chunk.toString()));
    }
    return site;
  }

  /** Starts the site and waits until it says it is ready (relay only unless `editor`). */
  static async start(options: SiteOptions = {}): Promise<SiteProcess> {
    const database = options.database ?? (await TestDatabase.create());
    const site = SiteProcess.launch(options, database, options.database === undefined);
    const started = Date.now();
    while (!/morvane-site ready:.*\n/.test(site.output())) {
      if (Date.now() - started > 30_000 || site.child.exitCode !== null || site.child.signalCode !== null) {
        site.child.kill("SIGKILL");
        throw new Error(`the site did not start: ${site.output()}`);
      }
      await new Promise((wait) => setTimeout(wait, 10));
    }
    site.url = /relay (http:\/\/[0-9.]+:[0-9]+)/.exec(site.output())![1];
    site.editorUrl = /editor (http:\/\/[0-9.]+:[0-9]+)\/editor\//.exec(site.output())?.[1] ?? null;
    return site;
  }

  /** Runs a start expected to fail: its exit status and what it said. */
  static async refused(options: SiteOptions = {}): Promise<{ status: number | null; log: string }> {
    const database = options.database ?? (await TestDatabase.create());
    const site = SiteProcess.launch(options, database, options.database === undefined);
    const limit = setTimeout(() => site.child.kill("SIGKILL"), 30_000);
    const status = await site.exited;
    clearTimeout(limit);
    const log = site.output();
    site.cleanUp();
    return { status, log };
  }

  /** The site's HOME, where its settings file and clock are kept. */
  get home(): string {
    return this.folder;
  }

  /** With `logPipe`: nothing reads the pipe any more (once this side's small buffer is full). */
  stopReadingLog(): void {
    this.child.stderr!.pause();
  }

  resumeReadingLog(): void {
    this.child.stderr!.resume();
  }

  private output(): string {
    if (this.piped !== null) return this.piped;
    try {
      return readFileSync(this.logFile, "utf8");
    } catch {
      return "";
    }
  }

  get port(): number {
    return Number(new URL(this.url).port);
  }

  /** Everything the site wrote to standard error. */
  log(): string {
    return this.output();
  }

  /** The relay's request lines, without their "relay " prefix. */
  relayLines(): string[] {
    return this.output()
      .split("\n")
      .filter((line) => line.startsWith("relay "))
      .map((line) => line.slice("relay ".length));
  }

  /** Waits (up to 10 s) until the log satisfies `done`; the log either way. */
  async waitForLog(done: (log: string) => boolean, limitMs = 10_000): Promise<string> {
    const deadline = Date.now() + limitMs;
    while (!done(this.output()) && Date.now() < deadline) await new Promise((wait) => setTimeout(wait, 10));
    return this.output();
  }

  /** The site's wall clock, in Unix milliseconds. */
  now(): number {
    if (this.clockFile === null) return Date.now();
    return this.time;
  }

  /** Moves the site's wall clock on by `ms`. */
  advance(ms: number): void {
    if (this.clockFile === null) throw new Error("this site runs on the real clock");
    this.time += ms;
    writeFileSync(this.clockFile, clockText(this.time));
  }

  query<Row = Record<string, unknown>>(sql: string): Promise<Row[]> {
    return this.database.query<Row>(sql);
  }

  /** What the service holds, counted as it counts against its caps, read from its database. */
  async usage(): Promise<{ offers: number; connections: number; transactions: number; storedCharacters: number }> {
    const now = this.now();
    const [[offers], [connections], [transactions], [totals]] = await Promise.all([
      this.query<{ n: number }>(`SELECT count(*) AS n FROM offers WHERE connection_id IS NOT NULL OR expires_at > ${now - RETENTION_MS}`),
      this.query<{ n: number }>("SELECT count(*) AS n FROM connections"),
      this.query<{ n: number }>(`SELECT count(*) AS n FROM transactions WHERE keep_until > ${now}`),
      this.query<{ n: number }>("SELECT stored_characters AS n FROM relay_totals WHERE id = 1"),
    ]);
    return { offers: Number(offers.n), connections: Number(connections.n), transactions: Number(transactions.n), storedCharacters: Number(totals.n) };
  }

  /**
   * The usage once the service's upkeep has given back what outlived its time: it sweeps on a
   * timer of its own, so this waits (up to 45 s) for the counts to become `expected`.
   */
  async usageAfterUpkeep(expected: Partial<Awaited<ReturnType<SiteProcess["usage"]>>>): Promise<Awaited<ReturnType<SiteProcess["usage"]>>> {
    const deadline = Date.now() + 45_000;
    for (;;) {
      const usage = await this.usage();
      const matches = Object.entries(expected).every(([key, value]) => usage[key as keyof typeof usage] === value);
      if (matches || Date.now() > deadline) return usage;
      // A request wakes a service whose timers wait on an older reading of the clock.
      await fetch(`${this.url}/healthz`).then((reply) => reply.arrayBuffer(), () => undefined);
      await new Promise((wait) => setTimeout(wait, 100));
    }
  }

  async kill(): Promise<void> {
    this.child.kill("SIGKILL");
    await this.exited;
  }

  /** SIGTERM; its exit status. */
  async stop(): Promise<number | null> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const limit = setTimeout(() => this.child.kill("SIGKILL"), 15_000);
    const status = await this.exited;
    clearTimeout(limit);
    return status;
  }

  /** Stops the site and throws its database away (unless a test gave it one). */
  async close(): Promise<void> {
    await this.stop();
    this.cleanUp();
  }

  private cleanUp(): void {
    rmSync(this.folder, { recursive: true, force: true });
    if (this.ownsDatabase) this.database.remove();
  }
}
