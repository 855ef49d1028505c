// A PostgreSQL server of the tests' own: Debian's server binaries, a cluster made by initdb in
// a temporary folder, listening on a free loopback port and a socket in that folder. The
// server refuses to run as root, so as root (CI) it runs as the "postgres" account that
// Debian's package creates.
import { execFile, execFileSync, spawnSync } from "node:child_process";
import { chownSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CLUSTER_USER = "morvane";

function serverBinaries(): string {
  const root = "/usr/lib/postgresql";
  const versions = existsSync(root) ? readdirSync(root).filter((name) => /^[0-9]+$/.test(name)) : [];
  const newest = versions.sort((a, b) => Number(b) - Number(a))[0];
  if (newest === undefined) throw new Error("PostgreSQL's server is not installed (scripts/setup.sh installs Debian's postgresql)");
  return join(root, newest, "bin");
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => resolve(port));
    });
  });
}

let databases = 0;

/** A new empty database on the server that `adminUrl` reaches; its URL. */
export async function createDatabase(adminUrl: string): Promise<string> {
  databases += 1;
  const name = `relay_${process.pid}_${databases}`;
  await new Promise<void>((resolve, reject) => {
    execFile("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", adminUrl, "-c", `CREATE DATABASE ${name}`], { timeout: 30_000 }, (error, _out, stderr) =>
      error ? reject(new Error(`creating the database failed: ${stderr}${error.message}`)) : resolve(),
    );
  });
  const url = new URL(adminUrl);
  url.pathname = `/${name}`;
  return url.href;
}

export class TestPostgres {

  private constructor(
    readonly folder: string,
    readonly port: number,
    private readonly bin: string,
    private readonly runAs: string | null,
  ) {}

  /** initdb and start; `durable` keeps fsync on (for tests that kill and restart the server). */
  static async start(options: { durable?: boolean } = {}): Promise<TestPostgres> {
    const bin = serverBinaries();
    const runAs = process.getuid?.() === 0 ? "postgres" : null;
    const folder = mkdtempSync(join(tmpdir(), "morvane-postgres-"));
    if (runAs !== null) {
      const id = (flag: string) => Number(execFileSync("id", [flag, runAs], { encoding: "utf8" }).trim());
      chownSync(folder, id("-u"), id("-g"));
    }
    const server = new TestPostgres(folder, await freePort(), bin, runAs);
    server.run("initdb", ["-D", server.dataDir, "-A", "trust", "-U", CLUSTER_USER, "-E", "UTF8", "--locale=C", "--no-sync"]);
    const settings = options.durable ? "" : " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    server.options = `-p ${server.port} -k ${folder} -c listen_addresses=127.0.0.1 -c max_connections=200${settings}`;
    server.startServer();
    return server;
  }

  private options = "";

  get dataDir(): string {
    return join(this.folder, "data");
  }

  url(database = "postgres"): string {
    return `postgres://${CLUSTER_USER}@127.0.0.1:${this.port}/${database}`;
  }

  /** A new empty database; its URL. */
  createDatabase(): Promise<string> {
    return createDatabase(this.url());
  }

  startServer(): void {
    this.run("pg_ctl", ["-D", this.dataDir, "-l", join(this.folder, "server.log"), "-w", "-t", "30", "-o", this.options, "start"]);
  }

  /** A fast stop: sessions are cut, the server shuts down cleanly. */
  stopServer(): Promise<void> {
    return this.runAsync("pg_ctl", ["-D", this.dataDir, "-m", "fast", "-w", "-t", "30", "stop"]);
  }

  /** Starts the stopped server again, without holding this process meanwhile. */
  restartServer(): Promise<void> {
    return this.runAsync("pg_ctl", ["-D", this.dataDir, "-l", join(this.folder, "server.log"), "-w", "-t", "30", "-o", this.options, "start"]);
  }

  private runAsync(tool: string, args: string[]): Promise<void> {
    const command = join(this.bin, tool);
    const [file, argv] = this.runAs === null ? [command, args] : ["runuser", ["-u", this.runAs, "--", command, ...args]];
    return new Promise((resolve, reject) => {
      execFile(file, argv, { timeout: 60_000 }, (error, stdout, stderr) =>
        error ? reject(new Error(`${tool} failed: ${stderr}${stdout}\n${this.log()}`)) : resolve(),
      );
    });
  }

  log(): string {
    return existsSync(join(this.folder, "server.log")) ? readFileSync(join(this.folder, "server.log"), "utf8") : "";
  }

  async stop(): Promise<void> {
    if (existsSync(join(this.dataDir, "postmaster.pid"))) this.run("pg_ctl", ["-D", this.dataDir, "-m", "immediate", "-w", "-t", "30", "stop"]);
    rmSync(this.folder, { recursive: true, force: true });
  }

  private run(tool: string, args: string[]): void {
    const command = join(this.bin, tool);
    const result =
      this.runAs === null
        ? spawnSync(command, args, { encoding: "utf8", timeout: 60_000 })
        : spawnSync("runuser", ["-u", this.runAs, "--", command, ...args], { encoding: "utf8", timeout: 60_000 });
    if (result.status !== 0) {
      throw new Error(`${tool} failed (${result.status ?? result.signal}): ${result.stderr}${result.stdout}\n${this.log()}`);
    }
  }
}
