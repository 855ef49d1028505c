// The built relay as it is started by hand: one file, flags, a log on standard error, and a
// stop on SIGTERM that lets a request in progress finish.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { relaySettings } from "../src/relay/settings";
import { signingPair } from "./relayHarness";

const pages = resolve(__dirname, "..");
const outDir = mkdtempSync(join(tmpdir(), "morvane-dev-services-"));
let relay: ChildProcess | undefined;

function run(command: string, args: string[], env: NodeJS.ProcessEnv = {}): Promise<number | null> {
  return new Promise((done, fail) => {
    const child = spawn(command, args, { cwd: pages, env: { ...process.env, ...env }, stdio: "inherit" });
    const limit = setTimeout(() => child.kill("SIGKILL"), 60_000);
    child.on("error", fail);
    child.on("exit", (code) => {
      clearTimeout(limit);
      done(code);
    });
  });
}

beforeAll(async () => {
  expect(await run(process.execPath, ["scripts/build-dev-services.mjs", "relay"], { MORVANE_DEV_SERVICES_OUT: outDir })).toBe(0);
}, 60_000);

afterAll(() => {
  if (relay?.exitCode === null) relay.kill("SIGKILL");
  rmSync(outDir, { recursive: true, force: true });
});

it("starts from its one file, serves, and stops on SIGTERM after the request in progress", async () => {
  const database = `sqlite:${join(outDir, "relay.db")}`;
  const child = spawn(process.execPath, [join(outDir, "relay.mjs"), "--port", "0", "--origin", "http://127.0.0.1:3000", "--database", database], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  relay = child;
  let log = "";
  child.stderr!.on("data", (chunk: Buffer) => (log += chunk.toString()));
  const exited = new Promise<number | null>((done) => child.on("exit", (code) => done(code)));
  const started = Date.now();
  while (!/http:\/\/127\.0\.0\.1:([0-9]+)/.test(log)) {
    if (Date.now() - started > 20_000 || child.exitCode !== null) throw new Error(`relay did not start: ${log}`);
    await new Promise((wait) => setTimeout(wait, 25));
  }
  const url = /http:\/\/127\.0\.0\.1:[0-9]+/.exec(log)![0];

  // An offer whose body is still on its way when the stop signal comes.
  const body = Buffer.from(JSON.stringify({ protocol: 1, browserPublic: (await signingPair()).publicJwk }));
  const request = httpRequest(`${url}/v1/pairings`, {
    method: "POST",
    headers: { Origin: "http://127.0.0.1:3000", "Content-Type": "application/json", "Content-Length": String(body.length) },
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
  child.kill("SIGTERM");
  await new Promise((wait) => setTimeout(wait, 200));
  request.end(body.subarray(10));

  const [status, text] = await answered;
  expect(status).toBe(201);
  expect(await exited).toBe(0);
  const offer = JSON.parse(text) as { claimToken: string; browserToken: string };
  expect(log).toContain("POST /v1/pairings 201");
  expect(log).toContain("stopping (SIGTERM)");
  expect(log).not.toContain(offer.claimToken);
  expect(log).not.toContain(offer.browserToken);
}, 60_000);

it("refuses to start with a bad flag", async () => {
  expect(await run(process.execPath, [join(outDir, "relay.mjs"), "--origin", "http://localhost:3000/editor"])).toBe(2);
});

it("reads its port, website origins and database from flags, then the environment, then the defaults", () => {
  const home = { HOME: "/home/someone" };
  const inState = { engine: "sqlite", path: "/home/someone/.local/state/morvane-site/relay.db" } as const;
  const cases: [string[], NodeJS.ProcessEnv, ReturnType<typeof relaySettings>][] = [
    [[], home, { port: 3001, origins: ["http://localhost:3000"], logTimes: false, database: inState }],
    [["--port", "4000", "--origin", "http://127.0.0.1:5173", "--origin", "https://editor.example", "--log-times", "--database", "postgres://relay@db.example/relay"], home, {
      port: 4000,
      origins: ["http://127.0.0.1:5173", "https://editor.example"],
      logTimes: true,
      database: { engine: "postgres", url: "postgres://relay@db.example/relay" },
    }],
    [[], { MORVANE_RELAY_PORT: "0", MORVANE_RELAY_ORIGINS: "http://a.example, http://b.example:8080", MORVANE_RELAY_DATABASE: "sqlite:/srv/relay.db" }, {
      port: 0,
      origins: ["http://a.example", "http://b.example:8080"],
      logTimes: false,
      database: { engine: "sqlite", path: "/srv/relay.db" },
    }],
    [["--port", "3002"], { ...home, MORVANE_RELAY_PORT: "4000", XDG_STATE_HOME: "/state" }, {
      port: 3002,
      origins: ["http://localhost:3000"],
      logTimes: false,
      database: { engine: "sqlite", path: "/state/morvane-site/relay.db" },
    }],
  ];
  for (const [args, environment, expected] of cases) expect(relaySettings(args, environment)).toEqual(expected);
  for (const args of [["--port", "65536"], ["--port", "-1"], ["--port", "x"], ["--origin", "http://localhost:3000/"], ["--origin", "localhost:3000"], ["--origin", "ftp://a.example"], ["--host", "0.0.0.0"], ["--log-times=yes"], ["extra"], ["--database", "mysql://x"], ["--database", "sqlite:"]]) {
    expect([args, typeof relaySettings(args, {})]).toEqual([args, "string"]);
  }
});
