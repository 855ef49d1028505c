// morvane-site as it is installed and started: one built file with the editor beside it, its
// configuration from a file and the environment, a health endpoint, one log line per request,
// and a stop on SIGTERM that finishes the request under way and keeps what it answered.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ConfigError, loadConfig } from "../src/site/config";
import { DEFAULT_RATE_LIMITS } from "../src/relay/rateLimit";
import { DEFAULT_LIMITS } from "../src/relay/store";
import { signingPair } from "./relayHarness";

const pages = resolve(__dirname, "..");
const work = mkdtempSync(join(tmpdir(), "morvane-site-test-"));
const built = join(work, "site");
const children: ChildProcess[] = [];

function run(command: string, args: string[], env: NodeJS.ProcessEnv = {}): Promise<number | null> {
  return new Promise((done, fail) => {
    const child = spawn(command, args, { cwd: pages, env: { ...process.env, ...env }, stdio: ["ignore", "inherit", "pipe"] });
    const limit = setTimeout(() => child.kill("SIGKILL"), 120_000);
    child.on("error", fail);
    child.on("exit", (code) => {
      clearTimeout(limit);
      done(code);
    });
  });
}

beforeAll(async () => {
  expect(await run(process.execPath, ["scripts/build-dev-services.mjs", "editor", "site"], { MORVANE_DEV_SERVICES_OUT: built })).toBe(0);
}, 120_000);

afterAll(() => {
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
});

interface Site {
  child: ChildProcess;
  log(): string;
  relay: string;
  editor: string;
  exited: Promise<number | null>;
}

async function startSite(env: NodeJS.ProcessEnv, args: string[] = []): Promise<Site> {
  const child = spawn(process.execPath, [join(built, "morvane-site.mjs"), ...args], {
    env: { PATH: process.env.PATH, HOME: work, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  let log = "";
  child.stderr!.on("data", (chunk: Buffer) => (log += chunk.toString()));
  const exited = new Promise<number | null>((done) => child.on("exit", (code) => done(code)));
  const started = Date.now();
  while (!log.includes("morvane-site ready")) {
    if (Date.now() - started > 20_000 || child.exitCode !== null) throw new Error(`the site did not start: ${log}`);
    await new Promise((wait) => setTimeout(wait, 25));
  }
  return {
    child,
    log: () => log,
    relay: /relay (http:\/\/[0-9.]+:[0-9]+)/.exec(log)![1],
    editor: /editor (http:\/\/[0-9.]+:[0-9]+)\/editor\//.exec(log)![1],
    exited,
  };
}

describe("configuration", () => {
  const besides = "/opt/site";
  const file = (content: unknown) => {
    const path = join(work, `config-${Math.random().toString(36).slice(2)}.json`);
    writeFileSync(path, typeof content === "string" ? content : JSON.stringify(content));
    return path;
  };

  it("takes the defaults, then the file, then the environment", () => {
    expect(loadConfig(undefined, { HOME: "/home/u" }, besides)).toEqual({
      relayListen: { host: "127.0.0.1", port: 3001 },
      editorListen: { host: "127.0.0.1", port: 3000 },
      origins: ["http://localhost:3000"],
      relayPublicUrl: "http://localhost:3001",
      database: { engine: "sqlite", path: "/home/u/.local/state/morvane-site/relay.db" },
      editorRoot: "/opt/site/editor",
      trustedProxies: [],
      limits: DEFAULT_LIMITS,
      rateLimits: DEFAULT_RATE_LIMITS,
      logTimes: false,
    });
    // systemd's state folder for the service wins over the user's.
    expect(loadConfig(undefined, { HOME: "/home/u", STATE_DIRECTORY: "/var/lib/morvane-site" }, besides).database).toEqual({
      engine: "sqlite",
      path: "/var/lib/morvane-site/relay.db",
    });
    const path = file({
      relayListen: "0.0.0.0:8001",
      editorListen: "off",
      origins: ["https://morvane.example"],
      relayPublicUrl: "https://api.morvane.example/",
      database: "postgres://relay:secret@db.example:5432/relay",
      trustedProxies: ["127.0.0.1", "::1"],
      limits: { pendingTransactions: 4 },
      rateLimits: { perToken: { burst: 10, perSecond: 1 } },
    });
    const fromFile = loadConfig(path, {}, besides);
    expect(fromFile).toMatchObject({
      relayListen: { host: "0.0.0.0", port: 8001 },
      editorListen: null,
      origins: ["https://morvane.example"],
      relayPublicUrl: "https://api.morvane.example",
      database: { engine: "postgres", url: "postgres://relay:secret@db.example:5432/relay" },
      trustedProxies: ["127.0.0.1", "::1"],
      limits: { ...DEFAULT_LIMITS, pendingTransactions: 4 },
      rateLimits: { ...DEFAULT_RATE_LIMITS, perToken: { burst: 10, perSecond: 1 } },
    });
    const overridden = loadConfig(path, { MORVANE_SITE_RELAY_LISTEN: "[::1]:9001", MORVANE_SITE_ORIGINS: "https://a.example, https://b.example", MORVANE_SITE_LOG_TIMES: "1" }, besides);
    expect(overridden).toMatchObject({ relayListen: { host: "::1", port: 9001 }, origins: ["https://a.example", "https://b.example"], logTimes: true, editorListen: null });
  });

  it("refuses what it does not understand, saying what and where", () => {
    const cases: [file: unknown, env: NodeJS.ProcessEnv, message: RegExp][] = [
      [{ relayPort: 3001 }, {}, /relayPort|Unrecognized key/],
      ["{not json", {}, /is not JSON/],
      [{ relayListen: "3001" }, {}, /relayListen: must be HOST:PORT/],
      [{ relayListen: "127.0.0.1:70000" }, {}, /port out of range/],
      [{ origins: ["http://localhost:3000/"] }, {}, /invalid website origin/],
      [{ origins: [] }, {}, /origins/],
      [{ database: "mysql://db" }, {}, /database: the database must be/],
      [{ relayPublicUrl: "https://api.example/v1" }, {}, /invalid relayPublicUrl/],
      [{}, { MORVANE_SITE_EDITOR_LISTEN: "everywhere" }, /the environment: editorListen/],
      [{}, { MORVANE_SITE_LOG_TIMES: "yes" }, /MORVANE_SITE_LOG_TIMES must be 1 or 0/],
      [{ trustedProxies: ["proxy.example"] }, {}, /not an IP address/],
      [{ limits: { offers: 0 } }, {}, /limits.offers/],
      [{ rateLimits: { perClient: { burst: 10 } } }, {}, /rateLimits.perClient.perSecond/],
    ];
    for (const [content, env, message] of cases) {
      expect(() => loadConfig(file(content), env, besides)).toThrow(ConfigError);
      expect(() => loadConfig(file(content), env, besides)).toThrow(message);
    }
    expect(() => loadConfig(join(work, "missing.json"), {}, besides)).toThrow(/cannot read the configuration file/);
  });
});

describe("the built service", () => {
  it("serves the relay, its health and the editor pointed at the configured relay, and logs each request once", async () => {
    const config = join(work, "site.json");
    writeFileSync(
      config,
      JSON.stringify({ relayListen: "127.0.0.1:0", editorListen: "127.0.0.1:0", relayPublicUrl: "https://relay.example", origins: ["https://site.example"] }),
    );
    const site = await startSite({ MORVANE_SITE_DATABASE: `sqlite:${join(work, "one", "relay.db")}` }, ["--config", config]);
    try {
      expect(await (await fetch(`${site.relay}/healthz`)).json()).toEqual({ status: "ok" });
      const page = await fetch(`${site.editor}/editor/`);
      expect(page.headers.get("content-security-policy")).toContain("connect-src 'self' https://relay.example;");
      expect(await page.text()).toContain('<meta name="morvane-relay" content="https://relay.example">');
      const offer = await fetch(`${site.relay}/v1/pairings`, {
        method: "POST",
        headers: { Origin: "https://site.example", "Content-Type": "application/json" },
        body: JSON.stringify({ protocol: 1, browserPublic: (await signingPair()).publicJwk }),
      });
      expect(offer.status).toBe(201);
      const { claimToken, browserToken } = (await offer.json()) as { claimToken: string; browserToken: string };
      await new Promise((wait) => setTimeout(wait, 50));
      const lines = site.log().split("\n");
      expect(lines.filter((line) => line.startsWith("relay GET /healthz 200"))).toHaveLength(1);
      expect(lines.filter((line) => line.startsWith("editor GET /editor/ 200"))).toHaveLength(1);
      expect(lines.filter((line) => line.startsWith("relay POST /v1/pairings 201"))).toHaveLength(1);
      expect(site.log()).not.toContain(claimToken);
      expect(site.log()).not.toContain(browserToken);
    } finally {
      site.child.kill("SIGTERM");
      expect(await site.exited).toBe(0);
    }
  }, 30_000);

  it("on SIGTERM answers the request under way, keeps what it answered, and exits 0", async () => {
    const database = `sqlite:${join(work, "two", "relay.db")}`;
    const env = { MORVANE_SITE_RELAY_LISTEN: "127.0.0.1:0", MORVANE_SITE_EDITOR_LISTEN: "127.0.0.1:0", MORVANE_SITE_DATABASE: database };
    const site = await startSite(env);
    const body = Buffer.from(JSON.stringify({ protocol: 1, browserPublic: (await signingPair()).publicJwk }));
    const request = httpRequest(`${site.relay}/v1/pairings`, {
      method: "POST",
      headers: { Origin: "http://localhost:3000", "Content-Type": "application/json", "Content-Length": String(body.length) },
    });
    const answered = new Promise<[number, string]>((done, fail) => {
      request.on("response", (response) => {
        let text = "";
        response.on("data", (chunk: Buffer) => (text += chunk.toString()));
        response.on("end", () => done([response.statusCode ?? 0, text]));
      });
      request.on("error", fail);
    });
    request.write(body.subarray(0, 10));
    await new Promise((wait) => setTimeout(wait, 200));
    site.child.kill("SIGTERM");
    await new Promise((wait) => setTimeout(wait, 200));
    request.end(body.subarray(10));
    const [status, text] = await answered;
    expect(status).toBe(201);
    expect(await site.exited).toBe(0);
    expect(site.log()).toContain("morvane-site stopping (SIGTERM)");

    // The next start finds the offer it answered.
    const offer = JSON.parse(text) as { id: string; claimToken: string };
    const again = await startSite(env);
    try {
      const looked = await fetch(`${again.relay}/v1/pairings/${offer.id}`, { headers: { Authorization: `Bearer ${offer.claimToken}` } });
      expect(looked.status).toBe(200);
    } finally {
      again.child.kill("SIGTERM");
      expect(await again.exited).toBe(0);
    }
  }, 30_000);

  it("refuses to start with a bad configuration, with exit status 2", async () => {
    const child = spawn(process.execPath, [join(built, "morvane-site.mjs")], {
      env: { PATH: process.env.PATH, HOME: work, MORVANE_SITE_ORIGINS: "localhost:3000" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    child.stderr.on("data", (chunk: Buffer) => (log += chunk.toString()));
    expect(await new Promise((done) => child.on("exit", done))).toBe(2);
    expect(log).toContain("invalid website origin: localhost:3000");
  });
});
