// The built morvane-site run as a real process, for tests that stop, kill and restart it.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { RelayLimits } from "../src/relay/store";
import type { TestRelay } from "./relayHarness";

const pages = resolve(__dirname, "..");

/** Builds morvane-site and the editor into `out`. */
export function buildSite(out: string): void {
  const built = spawnSync(process.execPath, ["scripts/build-dev-services.mjs", "editor", "site"], {
    cwd: pages,
    env: { ...process.env, MORVANE_DEV_SERVICES_OUT: out },
    encoding: "utf8",
    timeout: 180_000,
  });
  if (built.status !== 0) throw new Error(`building the site failed: ${built.stderr}${built.stdout}`);
}

export interface SiteOptions {
  database: string;
  /** Settings written into MORVANE_SITE_* variables (a port of 0 takes a free one). */
  env?: NodeJS.ProcessEnv;
  relayPort?: number;
  limits?: Partial<RelayLimits>;
}

export class SiteProcess {
  private output = "";
  readonly exited: Promise<number | null>;
  readonly url: string;

  private constructor(
    readonly child: ChildProcess,
    url: string,
    output: string,
    exited: Promise<number | null>,
  ) {
    this.url = url;
    this.output = output;
    this.exited = exited;
    child.stderr!.on("data", (chunk: Buffer) => (this.output += chunk.toString()));
  }

  /** Starts the site (relay only, rates no test reaches) and waits until it says it is ready. */
  static async start(folder: string, options: SiteOptions): Promise<SiteProcess> {
    const unlimited = { burst: 1_000_000, perSecond: 1_000_000 };
    const config = join(folder, `site-${Date.now()}-${Math.random().toString(36).slice(2)}.json`);
    writeFileSync(config, JSON.stringify({ rateLimits: { perClient: unlimited, perToken: unlimited, offersPerClient: unlimited }, limits: options.limits ?? {} }));
    const child = spawn(process.execPath, [join(folder, "morvane-site.mjs"), "--config", config], {
      env: {
        PATH: process.env.PATH,
        HOME: folder,
        MORVANE_SITE_RELAY_LISTEN: `127.0.0.1:${options.relayPort ?? 0}`,
        MORVANE_SITE_EDITOR_LISTEN: "off",
        MORVANE_SITE_DATABASE: options.database,
        ...options.env,
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    const exited = new Promise<number | null>((done) => child.on("exit", (code, signal) => done(code ?? (signal ? -1 : null))));
    let output = "";
    const collect = (chunk: Buffer) => (output += chunk.toString());
    child.stderr!.on("data", collect);
    const started = Date.now();
    while (!output.includes("morvane-site ready")) {
      if (Date.now() - started > 30_000 || child.exitCode !== null) throw new Error(`the site did not start: ${output}`);
      await new Promise((wait) => setTimeout(wait, 20));
    }
    child.stderr!.off("data", collect);
    return new SiteProcess(child, /relay (http:\/\/[0-9.]+:[0-9]+)/.exec(output)![1], output, exited);
  }

  get port(): number {
    return Number(new URL(this.url).port);
  }

  log(): string {
    return this.output;
  }

  /** The relay as the harness's call() and pairing helpers reach it. */
  asTestRelay(): TestRelay {
    return { relay: { url: this.url } } as TestRelay;
  }

  async kill(): Promise<void> {
    this.child.kill("SIGKILL");
    await this.exited;
  }

  async stop(): Promise<number | null> {
    if (this.child.exitCode === null) this.child.kill("SIGTERM");
    return this.exited;
  }
}
