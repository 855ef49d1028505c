// The website service under the load of polling desktops and applying browsers, on each engine,
// next to two references answering the same small JSON in the same run: a bare Node http
// server and the least a Boost.Beast server can do (bench/beast_minimal.cpp), all loaded by wrk
// (Debian) on this machine. The service is the one the service tests start
// (pages/test/siteCommand.ts: MORVANE_SITE_COMMAND, else the build's). Run through
// bench/site_bench.sh; not a test.
//
// For each engine it prints:
//   - empty-inbox polls per second, kept alive and with a new connection per poll, for the
//     relay and for both references, and per core (requests per second of each server
//     process's own CPU time); each server runs on cores of its own, wrk on two others and
//     PostgreSQL on others again, so no two of them take turns on a core, and what PostgreSQL
//     spent on the relay's polls is shown beside;
//   - p99 latency at 70 % of each peak rate, the references' under the same pacing beside;
//   - the relay's memory (RSS) idle and with 10,000 connections open, and its time from start
//     to its first healthy answer;
//   - polling desktops one relay core holds at one poll every 2 s (twice its polls per core);
//   - delivery latency: from the browser's POST to the desktop stand-in's poll answer that
//     carries it, with stand-ins polling every 2 s on new connections beside a background of
//     1,000 desktops doing the same.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest, type IncomingMessage } from "node:http";
import { connect, type Socket } from "node:net";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { generateDeviceKeys, signReceipt, type DeviceKeys } from "../pages/src/shared/envelope";
import { freePort, TestPostgres } from "../pages/test/postgresServer";
import { makeOffer, pairDesktop, signingPair } from "../pages/test/relayHarness";
import { siteCommand } from "../pages/test/siteCommand";
import { SiteProcess, TestDatabase } from "../pages/test/siteProcess";

const DESKTOPS = 2_000;
const STAND_INS = 20;
const SECONDS = Number(process.env.SITE_BENCH_SECONDS ?? 8);
const CONNECTIONS = 64;
const WRK_THREADS = 2;
const HELD_CONNECTIONS = 10_000;
/** The Beast reference, built by bench/site_bench.sh. */
const BEAST_MINIMAL = process.env.SITE_BENCH_BEAST ?? "";

// --- cores -------------------------------------------------------------------------------

/** The cores this process may run on, from its affinity mask. */
function allowedCores(): number[] {
  const run = spawnSync("taskset", ["-cp", String(process.pid)], { encoding: "utf8" });
  const list = /:\s*([0-9,-]+)\s*$/.exec(run.stdout ?? "")?.[1];
  if (!list) return cpus().map((_, index) => index);
  return list.split(",").flatMap((part) => {
    const [from, to] = part.split("-").map(Number);
    return Array.from({ length: (to ?? from) - from + 1 }, (_, index) => from + index);
  });
}

/** Each allowed core's busy share over a short look, from /proc/stat. */
function busyShares(cores: number[]): Map<number, number> {
  const sample = () => {
    const ticks = new Map<number, { busy: number; total: number }>();
    for (const line of readFileSync("/proc/stat", "utf8").split("\n")) {
      const match = /^cpu([0-9]+) (.*)$/.exec(line);
      if (!match) continue;
      const fields = match[2].trim().split(/\s+/).map(Number);
      const idle = fields[3] + (fields[4] ?? 0);
      const total = fields.slice(0, 8).reduce((sum, value) => sum + value, 0);
      ticks.set(Number(match[1]), { busy: total - idle, total });
    }
    return ticks;
  };
  const before = sample();
  spawnSync("sleep", ["1"]);
  const after = sample();
  const shares = new Map<number, number>();
  for (const core of cores) {
    const [first, second] = [before.get(core), after.get(core)];
    shares.set(core, first && second && second.total > first.total ? (second.busy - first.busy) / (second.total - first.total) : 1);
  }
  return shares;
}

// The servers under test get two cores of their own, so that another program of the machine on
// one of them does not take half of theirs; wrk gets the next two and PostgreSQL four more, the
// idlest when the run starts first, and no two of the measured programs share a core. Per core
// counts each server's CPU time, however its threads spread over its cores.
const CORES = allowedCores();
const PINNED = CORES.length >= 8;
const BY_IDLENESS = PINNED ? (() => {
  const shares = busyShares(CORES);
  return [...CORES].sort((a, b) => shares.get(a)! - shares.get(b)! || a - b);
})() : CORES;
const SERVER_CORES = BY_IDLENESS.slice(0, 2).join(",");
const WRK_CORES = BY_IDLENESS.slice(2, 4).join(",");
const DATABASE_CORES = BY_IDLENESS.slice(4, 8).join(",");

/** Runs on the given cores: a command line prefixed with taskset, when there are cores to spare. */
function pinned(cores: string, command: string, args: string[]): [string, string[]] {
  return PINNED ? ["taskset", ["-c", cores, command, ...args]] : [command, args];
}

/** Moves a running process, every thread of it, onto the given cores. */
function pin(pid: number, cores: string): void {
  if (!PINNED) return;
  const run = spawnSync("taskset", ["-a", "-cp", cores, String(pid)], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`taskset failed for ${pid}: ${run.stderr}`);
}

/** A process and its children (the PostgreSQL server and its backends). */
function family(pid: number): number[] {
  const found = [pid];
  for (const entry of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1].split(" ")[1]);
      if (parent === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const work = mkdtempSync(join(tmpdir(), "morvane-site-bench-"));
const cleanups: (() => Promise<void> | void)[] = [() => rmSync(work, { recursive: true, force: true })];

// --- wrk ---------------------------------------------------------------------------------

interface Load {
  perSecond: number;
  p50: number;
  p99: number;
  errors: number;
  non2xx: number;
}

/**
 * The desktops' polls as wrk sends them: a random desktop each time, kept alive or not, paced or
 * not. A paced connection waits a random whole number of milliseconds after each answer, from 0
 * to twice `delayMs`: with one fixed wait the connections answered together ask again together,
 * and the load comes in waves that the first burst sets and that no server would see from
 * desktops polling on their own clocks.
 */
function wrkScript(desktops: { path: string; token: string }[], close: boolean, delayMs: number): string {
  const lines = desktops.map((desktop) => `{"${desktop.path}","Bearer ${desktop.token}"}`).join(",\n");
  return `local desktops = {\n${lines}\n}
math.randomseed(os.time())
request = function()
  local d = desktops[math.random(#desktops)]
  local headers = { ["Authorization"] = d[2] }
  ${close ? 'headers["Connection"] = "close"' : ""}
  return wrk.format("GET", d[1], headers)
end
${delayMs > 0 ? `delay = function() return math.random(0, ${2 * Math.round(delayMs)}) end` : ""}
local non2xx = 0
response = function(status, headers, body) if status ~= 200 then non2xx = non2xx + 1 end end
done = function(summary, latency, requests) io.write(string.format("NON2XX %d\\n", non2xx)) end
`;
}

function ms(text: string): number {
  const match = /([0-9.]+)(us|ms|s)/.exec(text)!;
  const value = Number(match[1]);
  return match[2] === "us" ? value / 1000 : match[2] === "s" ? value * 1000 : value;
}

function wrk(url: string, script: string, seconds = SECONDS, connections = CONNECTIONS): Load {
  const file = join(work, `load-${randomBytes(4).toString("hex")}.lua`);
  writeFileSync(file, script);
  const [command, args] = pinned(WRK_CORES, "wrk", [`-t${WRK_THREADS}`, `-c${connections}`, `-d${seconds}s`, "--latency", "-s", file, url]);
  const run = spawnSync(command, args, { encoding: "utf8", timeout: (seconds + 60) * 1000 });
  if (run.status !== 0) throw new Error(`wrk failed: ${run.stderr}${run.stdout}`);
  const out = run.stdout;
  const errors = /Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)/.exec(out);
  return {
    perSecond: Number(/Requests\/sec:\s+([0-9.]+)/.exec(out)![1]),
    p50: ms(/ 50%\s+(\S+)/.exec(out)![1]),
    p99: ms(/ 99%\s+(\S+)/.exec(out)![1]),
    // A server closing after each answer shows as read errors in wrk; only the others count.
    errors: errors ? Number(errors[1]) + Number(errors[3]) + Number(errors[4]) : 0,
    non2xx: Number(/NON2XX ([0-9]+)/.exec(out)?.[1] ?? 0),
  };
}

/** CPU seconds (user + system) a process has used so far. */
function cpuSeconds(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

/** CPU seconds a set of processes has used so far, each by its pid; those that ended count 0. */
function cpuSecondsOf(pids: number[]): Map<number, number> {
  const seconds = new Map<number, number>();
  for (const pid of pids) {
    try {
      seconds.set(pid, cpuSeconds(pid));
    } catch {
      seconds.set(pid, 0);
    }
  }
  return seconds;
}

type Measured = Load & { cores: number; perCore: number; databaseCores?: number };

/**
 * A load run with the CPU the server process spent on it, and, with `database` (the PostgreSQL
 * server's pid), what the database's processes spent meanwhile.
 */
function measured(pid: number, url: string, script: string, seconds = SECONDS, connections = CONNECTIONS, database?: number): Measured {
  const databaseBefore = database === undefined ? undefined : cpuSecondsOf(family(database));
  const before = cpuSeconds(pid);
  const started = performance.now();
  const load = wrk(url, script, seconds, connections);
  const elapsed = (performance.now() - started) / 1000;
  const cores = (cpuSeconds(pid) - before) / elapsed;
  let databaseCores: number | undefined;
  if (databaseBefore !== undefined) {
    const after = cpuSecondsOf([...databaseBefore.keys()]);
    databaseCores = [...after].reduce((sum, [each, used]) => sum + Math.max(0, used - databaseBefore.get(each)!), 0) / elapsed;
  }
  return { ...load, cores, perCore: load.perSecond / Math.max(cores, 0.01), databaseCores };
}

// --- the servers -------------------------------------------------------------------------

function beastServer(port: number): ChildProcess {
  const [command, args] = pinned(SERVER_CORES, BEAST_MINIMAL, [String(port)]);
  return spawn(command, args, { stdio: ["ignore", "ignore", "pipe"] });
}

function bareServer(port: number): ChildProcess {
  // The same small JSON the relay answers an empty poll with, and the same kind of headers.
  const source = `
const { createServer } = require("node:http");
const body = JSON.stringify({ transaction: null });
createServer((request, response) => {
  response.writeHead(200, { "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff",
    "Content-Type": "application/json; charset=utf-8", "Content-Length": String(Buffer.byteLength(body)) });
  response.end(body);
}).listen(${port}, "127.0.0.1", () => process.stderr.write("ready\\n"));`;
  const [command, args] = pinned(SERVER_CORES, process.execPath, ["-e", source]);
  return spawn(command, args, { stdio: ["ignore", "ignore", "pipe"] });
}

async function waitReady(child: ChildProcess): Promise<void> {
  await new Promise<void>((done, fail) => {
    child.stderr!.once("data", () => done());
    child.once("exit", () => fail(new Error("a reference server ended")));
  });
}

/** Desktops written straight into the service's database, as pairing leaves them (no keys are checked here). */
async function seedDesktops(db: TestDatabase, count: number): Promise<{ path: string; token: string }[]> {
  const desktops: { path: string; token: string }[] = [];
  const key = JSON.stringify({ kty: "EC", crv: "P-256", x: "x".repeat(43), y: "y".repeat(43) });
  const statements: string[] = ["BEGIN;"];
  for (let index = 0; index < count; index += 1) {
    const [id, pairing, device, token] = [randomUUID(), randomUUID(), randomUUID(), randomBytes(32).toString("base64url")];
    const digest = createHash("sha256").update(token).digest("hex");
    statements.push(
      `INSERT INTO offers (id, origin, browser_public, claim_digest, browser_digest, expires_at, holds_slot, connection_id) VALUES ('${pairing}', 'http://localhost:3000', '${key}', '${digest}', '${digest}', ${Date.now() + 600_000}, 0, '${id}');`,
      `INSERT INTO connections (id, pairing_id, origin, browser_public, browser_digest, device_key, device_id, device_digest, signing_public, encryption_public) VALUES ('${id}', '${pairing}', 'http://localhost:3000', '${key}', '${digest}', '${device}', '${device}', '${digest}', '${key}', '${key}');`,
    );
    desktops.push({ path: `/v1/devices/${device}/inbox`, token });
  }
  statements.push(`UPDATE relay_totals SET connections = connections + ${count} WHERE id = 1;`, "COMMIT;");
  await db.execute(statements.join("\n"));
  // A schema that keeps when each connection was last used gets "just now": the load is that of
  // desktops in use, not of their first polls after an upgrade.
  await db.execute(`UPDATE connections SET used_at = ${Date.now()};`).catch(() => undefined);
  return desktops;
}

/** Resident memory of a process, in MiB. */
function rssMiB(pid: number): number {
  return Number(/VmRSS:\s+([0-9]+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))![1]) / 1024;
}

/** `count` connections, each having polled once and kept open; closed by the returned function. */
async function holdConnections(url: string, desktops: { path: string; token: string }[], count: number): Promise<() => void> {
  const { port } = new URL(url);
  const sockets: Socket[] = [];
  const answered: Promise<void>[] = [];
  for (let index = 0; index < count; index += 1) {
    const desktop = desktops[index % desktops.length];
    const socket = connect(Number(port), "127.0.0.1");
    sockets.push(socket);
    answered.push(
      new Promise((done, fail) => {
        socket.once("data", () => done());
        socket.once("error", fail);
        socket.once("connect", () => socket.write(`GET ${desktop.path} HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer ${desktop.token}\r\n\r\n`));
      }),
    );
    if (index % 500 === 499) await Promise.all(answered.slice(-500));
  }
  await Promise.all(answered);
  return () => sockets.forEach((socket) => socket.destroy());
}

// --- deliveries ----------------------------------------------------------------------------

interface StandIn {
  keys: DeviceKeys;
  connectionId: string;
  browserToken: string;
}

/** One HTTP exchange on a connection of its own, as the desktop makes each call. */
function exchange(url: string, method: string, token: string, body?: unknown): Promise<{ status: number; data: any; at: number }> {
  return new Promise((done, fail) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const request = httpRequest(url, {
      method,
      agent: false,
      headers: { Authorization: `Bearer ${token}`, ...(text ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) } : {}), Origin: "http://localhost:3000" },
    });
    request.on("response", (response: IncomingMessage) => {
      const chunks: Buffer[] = [];
      response.on("data", (chunk: Buffer) => chunks.push(chunk));
      response.on("end", () => done({ status: response.statusCode ?? 0, data: JSON.parse(Buffer.concat(chunks).toString() || "null"), at: performance.now() }));
    });
    request.on("error", fail);
    request.end(text);
  });
}

/** Desktop stand-ins paired through the relay itself, as the desktop and the editor pair. */
async function pairStandIns(relay: SiteProcess, count: number): Promise<StandIn[]> {
  const browser = await signingPair();
  const standIns: StandIn[] = [];
  for (let index = 0; index < count; index += 1) {
    const keys = await generateDeviceKeys();
    const offer = await makeOffer(relay, browser);
    const connection = await pairDesktop(relay, offer, keys);
    standIns.push({ keys, connectionId: connection.id, browserToken: offer.browserToken });
  }
  return standIns;
}

const APPLY_HEADER = Buffer.from(JSON.stringify({ alg: "RSA-OAEP-256", enc: "A256GCM", typ: "brastel-apply+jwe" })).toString("base64url");

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/**
 * Stand-ins poll every 2 s (each on a new connection), answer every delivery with a signed
 * receipt; a browser posts one delivery every 150 ms to each stand-in in turn, so a stand-in gets
 * one every 3 s and never finds two waiting (a desktop takes one per poll). Returns, per
 * delivery, the time from the POST's start to the poll answer that carried it, and the part
 * of it that was not spent waiting for the poll to come (answer minus the later of the POST's
 * answer and the poll's start).
 */
async function deliveryLatency(url: string, standIns: StandIn[], seconds: number) {
  const sent = new Map<string, number>();
  const answered = new Map<string, number>();
  const total: number[] = [];
  const beyondWait: number[] = [];
  let running = true;
  const polls = standIns.map(async (standIn, index) => {
    await new Promise((wait) => setTimeout(wait, (2_000 * index) / standIns.length));
    while (running) {
      const started = performance.now();
      const poll = await exchange(`${url}/v1/devices/${standIn.keys.deviceId}/inbox`, "GET", standIn.keys.token);
      const transaction = poll.data?.transaction;
      if (transaction && sent.has(transaction.id)) {
        const postedAt = sent.get(transaction.id)!;
        if (!answered.has(transaction.id)) {
          answered.set(transaction.id, poll.at);
          total.push(poll.at - postedAt);
          beyondWait.push(poll.at - Math.max(started, postedAt));
        }
        const receipt = await signReceipt(
          { protocol: 1, id: transaction.id, connectionId: standIn.connectionId, deviceId: standIn.keys.deviceId, revision: transaction.revision, digest: transaction.digest, status: "applied", screens: [{ name: "DUMMY0", ready: true, error: null }], message: "ok", appliedAt: Date.now() },
          standIn.keys,
        );
        await exchange(`${url}/v1/transactions/${transaction.id}/receipt`, "POST", standIn.keys.token, { receipt });
      }
      await new Promise((wait) => setTimeout(wait, Math.max(0, 2_000 - (performance.now() - started))));
    }
  });
  const deadline = performance.now() + seconds * 1000;
  for (let turn = 0; performance.now() < deadline; turn += 1) {
    const standIn = standIns[turn % standIns.length];
    const id = randomUUID();
    const jwe = `${APPLY_HEADER}.${randomBytes(256).toString("base64url")}.${randomBytes(12).toString("base64url")}.${randomBytes(2048).toString("base64url")}.${randomBytes(16).toString("base64url")}`;
    const started = performance.now();
    const posted = await exchange(`${url}/v1/connections/${standIn.connectionId}/transactions`, "POST", standIn.browserToken, { id, revision: 1, digest: "0".repeat(64), jwe });
    if (posted.status === 201) sent.set(id, started);
    await new Promise((wait) => setTimeout(wait, 150));
  }
  await new Promise((wait) => setTimeout(wait, 2_500));
  running = false;
  await Promise.all(polls);
  return { deliveries: sent.size, carried: total.length, p50: percentile(total, 50), p99: percentile(total, 99), overheadP99: percentile(beyondWait, 99) };
}

// --- one engine --------------------------------------------------------------------------

async function benchEngine(engine: "sqlite" | "postgres") {
  let database: TestDatabase;
  let databasePid: number | undefined;
  if (engine === "sqlite") database = TestDatabase.at(`sqlite:${join(work, "relay.db")}`);
  else {
    const server = await TestPostgres.start({ durable: true });
    cleanups.push(() => server.stop());
    database = TestDatabase.at(await server.createDatabase());
    // Its backends are forked by the postmaster later and take its cores.
    databasePid = Number(readFileSync(join(server.dataDir, "postmaster.pid"), "utf8").split("\n")[0]);
    for (const pid of family(databasePid)) pin(pid, DATABASE_CORES);
  }
  // A first start makes the schema; the desktops go in while it is stopped.
  const startedAt = performance.now();
  const first = await SiteProcess.start({ database, clock: "real" });
  const freshStart = await healthyAfter(first.url, startedAt);
  expect(await first.stop(), "the first start's stop");
  const desktops = await seedDesktops(database, DESKTOPS);

  const restartedAt = performance.now();
  const relay = await SiteProcess.start({ database, clock: "real" });
  const seededStart = await healthyAfter(relay.url, restartedAt);
  const standIns = await pairStandIns(relay, STAND_INS);
  const pid = relay.child.pid!;
  pin(pid, SERVER_CORES);
  await new Promise((wait) => setTimeout(wait, 1_000));
  const idle = rssMiB(pid);
  const references: [string, ChildProcess, string][] = [];
  const barePort = await freePort();
  const bare = bareServer(barePort);
  await waitReady(bare);
  references.push(["bare Node", bare, `http://127.0.0.1:${barePort}`]);
  if (BEAST_MINIMAL !== "") {
    const beastPort = await freePort();
    const beast = beastServer(beastPort);
    await waitReady(beast);
    references.push(["minimal Beast", beast, `http://127.0.0.1:${beastPort}`]);
  }
  try {
    const results: Record<string, Measured> = {};
    // 70 % of a peak: wrk waits whole milliseconds between a connection's requests, so the
    // pace comes from enough connections each waiting PACE_MS after its answer.
    const PACE_MS = 10;
    const at70 = (pid: number, url: string, close: boolean, peak: Load, database?: number) =>
      measured(pid, url, wrkScript(desktops, close, PACE_MS), SECONDS, Math.max(1, Math.round((0.7 * peak.perSecond * (PACE_MS + peak.p50)) / 1000)), database);
    for (const [mode, close] of [["kept alive", false], ["new connection", true]] as const) {
      const peakRelay = measured(pid, relay.url, wrkScript(desktops, close, 0), SECONDS, CONNECTIONS, databasePid);
      results[`relay ${mode}`] = peakRelay;
      for (const [name, child, url] of references) results[`${name} ${mode}`] = measured(child.pid!, url, wrkScript(desktops, close, 0));
      results[`relay ${mode} at 70 %`] = at70(pid, relay.url, close, peakRelay, databasePid);
      for (const [name, child, url] of references) {
        results[`${name} ${mode} at 70 %`] = at70(child.pid!, url, close, results[`${name} ${mode}`]);
      }
    }
    const release = await holdConnections(relay.url, desktops, HELD_CONNECTIONS);
    const held = rssMiB(pid);
    release();
    // 1,000 desktops polling every 2 s on new connections in the background.
    writeFileSync(join(work, "background.lua"), wrkScript(desktops.slice(0, 1_000), true, (CONNECTIONS / 500) * 1000));
    const [wrkCommand, wrkArgs] = pinned(WRK_CORES, "wrk", ["-t1", `-c${CONNECTIONS}`, `-d${SECONDS * 4}s`, "-s", join(work, "background.lua"), relay.url]);
    const background = spawn(wrkCommand, wrkArgs, { stdio: "ignore" });
    const deliveries = await deliveryLatency(relay.url, standIns, SECONDS * 2);
    background.kill("SIGTERM");
    return { results, deliveries, memory: { idle, held }, starts: { freshStart, seededStart }, references: references.map(([name]) => name) };
  } finally {
    for (const [, child] of references) child.kill("SIGTERM");
    await relay.stop();
    // SITE_BENCH_LOG=FILE keeps the relay's log of the run (its request lines show what it answered).
    if (process.env.SITE_BENCH_LOG) writeFileSync(`${process.env.SITE_BENCH_LOG}.${engine}`, relay.log());
  }
}

function expect(status: number | null, what: string): void {
  if (status !== 0) throw new Error(`${what} ended with ${status}`);
}

/** Milliseconds from `since` until the relay's health answers 200. */
async function healthyAfter(url: string, since: number): Promise<number> {
  for (;;) {
    const status = await fetch(`${url}/healthz`).then((reply) => reply.status, () => 0);
    if (status === 200) return performance.now() - since;
    await new Promise((wait) => setTimeout(wait, 2));
  }
}

function row(name: string, load: Measured): string {
  const database =
    load.databaseCores === undefined
      ? ""
      : `  PostgreSQL ${load.databaseCores.toFixed(2)} cores, ${(load.perSecond / Math.max(load.cores + load.databaseCores, 0.01)).toFixed(0)} /s per core of both`;
  return `  ${name.padEnd(38)} ${load.perSecond.toFixed(0).padStart(7)} /s  ${load.perCore.toFixed(0).padStart(7)} /s per core (${load.cores.toFixed(2)} cores)  p50 ${load.p50.toFixed(2).padStart(6)} ms  p99 ${load.p99.toFixed(2).padStart(7)} ms  errors ${load.errors + load.non2xx}${database}`;
}

async function main(): Promise<void> {
  const engines = (process.argv[2] ?? "sqlite,postgres").split(",") as ("sqlite" | "postgres")[];
  console.log(
    `morvane-site bench: ${siteCommand().join(" ")}; ${cpus().length} cores, load average ${loadavg().map((value) => value.toFixed(1)).join(" ")}; ` +
      `wrk -t${WRK_THREADS} -c${CONNECTIONS}, ${SECONDS} s a run; ${DESKTOPS} desktops; ` +
      (PINNED ? `servers on cores ${SERVER_CORES}, wrk on ${WRK_CORES}, PostgreSQL on ${DATABASE_CORES} (the idlest at the start)` : "not pinned (too few cores)"),
  );
  for (const engine of engines) {
    const { results, deliveries, memory, starts, references } = await benchEngine(engine);
    console.log(`\n${engine}: empty-inbox polls`);
    for (const [name, load] of Object.entries(results)) console.log(row(name, load));
    for (const mode of ["kept alive", "new connection"]) {
      const relay = results[`relay ${mode}`];
      const ratios = references.map((name) => `relay/${name} per core ${(relay.perCore / results[`${name} ${mode}`].perCore).toFixed(2)}x`).join(", ");
      const referenceTails = references.map((name) => `${name} ${results[`${name} ${mode} at 70 %`].p99.toFixed(2)} ms`).join(", ");
      console.log(
        `  ${mode}: ${ratios} (goals: >= 3x bare Node, >= 0.5x minimal Beast); p99 at 70 % ${results[`relay ${mode} at 70 %`].p99.toFixed(2)} ms (goal <= 2; the same pacing: ${referenceTails}); ` +
          `desktops per relay core at 2 s: ${(relay.perCore * 2).toFixed(0)}`,
      );
    }
    console.log(`  memory (RSS): ${memory.idle.toFixed(1)} MiB idle, ${memory.held.toFixed(1)} MiB with ${HELD_CONNECTIONS.toLocaleString("en")} connections open`);
    console.log(`  start to a healthy answer: ${starts.freshStart.toFixed(0)} ms on a new database, ${starts.seededStart.toFixed(0)} ms with ${DESKTOPS} desktops in it`);
    console.log(
      `  delivery, POST to the stand-in's poll answer (${deliveries.carried}/${deliveries.deliveries} carried, stand-ins polling every 2 s beside 1,000 desktops): ` +
        `p50 ${deliveries.p50.toFixed(0)} ms, p99 ${deliveries.p99.toFixed(0)} ms = ${(deliveries.p99 - 2_000).toFixed(0)} ms beyond the poll interval (goal <= 50); ` +
        `p99 of the time not spent waiting for the poll ${deliveries.overheadP99.toFixed(1)} ms`,
    );
  }
}

main()
  .catch((error: unknown) => {
    console.error(error);
    process.exitCode = 1;
  })
  .finally(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
