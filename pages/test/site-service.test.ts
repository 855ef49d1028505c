// morvane-site as it is installed and started: its configuration from the defaults, a file and
// the environment, the editor beside the relay, a health endpoint, one log line per request,
// and a stop on SIGTERM that finishes the request under way and keeps what it answered.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, describe, expect, it } from "vitest";
import { RELAY_BUSY, RELAY_ORIGIN_REFUSED, RELAY_RATE_LIMITED } from "../src/shared/relay-messages";
import { call, signingPair } from "./relayHarness";
import { SiteProcess, TestDatabase, type SiteOptions } from "./siteProcess";

const work = mkdtempSync(join(tmpdir(), "morvane-site-test-"));
const sites: SiteProcess[] = [];

afterEach(async () => {
  for (const site of sites.splice(0)) await site.close();
});

afterAll(() => rmSync(work, { recursive: true, force: true }));

async function start(options: SiteOptions): Promise<SiteProcess> {
  const site = await SiteProcess.start({ clock: "real", ...options });
  sites.push(site);
  return site;
}

function file(content: unknown): string {
  const path = join(work, `config-${Math.random().toString(36).slice(2)}.json`);
  writeFileSync(path, typeof content === "string" ? content : JSON.stringify(content));
  return path;
}

const offerFrom = async (site: SiteProcess, origin: string, headers: Record<string, string> = {}) =>
  call(site, "POST", "/v1/pairings", { origin, headers, body: { protocol: 1, browserPublic: (await signingPair()).publicJwk } });

describe("configuration", () => {
  it("takes the defaults without a file: the data in the user's state folder, or systemd's, and the editor and relay on this machine", async () => {
    const home = mkdtempSync(join(work, "home-"));
    const noDatabase = { MORVANE_SITE_DATABASE: undefined };
    const plain = await start({ home, args: [], editor: true, env: noDatabase, database: TestDatabase.at("sqlite:unused") });
    expect(existsSync(join(plain.home, ".local/state/morvane-site/relay.db")), plain.log()).toBe(true);
    expect((await offerFrom(plain, "http://localhost:3000")).status).toBe(201);
    expect(await offerFrom(plain, "http://127.0.0.1:3000")).toMatchObject({ status: 403, data: { error: RELAY_ORIGIN_REFUSED } });
    const page = await fetch(`${plain.editorUrl}/editor/`);
    expect(page.headers.get("content-security-policy")).toContain("connect-src 'self' http://localhost:3001;");
    expect(await page.text()).toContain('<meta name="morvane-relay" content="http://localhost:3001">');
    // Without logTimes a line has no stamps.
    await plain.waitForLog((log) => log.includes("relay POST /v1/pairings 403"));
    expect(plain.relayLines().filter((line) => line.startsWith("POST /v1/pairings"))).toEqual([
      expect.stringMatching(/^POST \/v1\/pairings 201 [0-9]+ms$/),
      expect.stringMatching(/^POST \/v1\/pairings 403 [0-9]+ms$/),
    ]);

    const state = mkdtempSync(join(work, "state-"));
    const systemd = mkdtempSync(join(work, "systemd-"));
    await start({ home, args: [], env: { ...noDatabase, XDG_STATE_HOME: state }, database: TestDatabase.at("sqlite:unused") });
    expect(existsSync(join(state, "morvane-site", "relay.db"))).toBe(true);
    // systemd's state folder for the service wins over the user's.
    await start({ home, args: [], env: { ...noDatabase, XDG_STATE_HOME: state, STATE_DIRECTORY: systemd }, database: TestDatabase.at("sqlite:unused") });
    expect(existsSync(join(systemd, "relay.db"))).toBe(true);
  }, 60_000);

  it("takes the file over the defaults and the environment over the file", async () => {
    const database = join(work, "from-file", "relay.db");
    const config = file({
      relayListen: "127.0.0.1:1",
      editorListen: "127.0.0.1:0",
      origins: ["https://morvane.example"],
      relayPublicUrl: "https://api.morvane.example/",
      database: `sqlite:${database}`,
      trustedProxies: ["127.0.0.1", "::1"],
      limits: { offers: 2 },
      rateLimits: { offersPerClient: { burst: 1, perSecond: 0.001 } },
    });
    const fromFile = await start({ args: ["--config", config], editor: true, env: { MORVANE_SITE_EDITOR_LISTEN: undefined, MORVANE_SITE_DATABASE: undefined } });
    expect(existsSync(database)).toBe(true);
    const page = await fetch(`${fromFile.editorUrl}/editor/`);
    expect(page.headers.get("content-security-policy")).toContain("connect-src 'self' https://api.morvane.example;");
    expect(await page.text()).toContain('<meta name="morvane-relay" content="https://api.morvane.example">');
    expect((await offerFrom(fromFile, "http://localhost:3000")).status).toBe(403);
    // The trusted proxy names the client: one offer each, then the cap of waiting offers.
    const from = (client: string) => offerFrom(fromFile, "https://morvane.example", { "X-Forwarded-For": client });
    expect((await from("203.0.113.1")).status).toBe(201);
    expect(await from("203.0.113.1")).toMatchObject({ status: 429, data: { error: RELAY_RATE_LIMITED } });
    expect((await from("203.0.113.2")).status).toBe(201);
    expect(await from("203.0.113.3")).toMatchObject({ status: 429, data: { error: RELAY_BUSY } });
    await fromFile.close();
    sites.splice(0);

    // The environment wins over the file: its listen address (the file's port 1 is not used), its
    // database (a new one, where the file's has its two offers waiting) and the rest.
    const overridden = await start({
      args: ["--config", config],
      env: { MORVANE_SITE_ORIGINS: "https://a.example, https://b.example", MORVANE_SITE_LOG_TIMES: "1" },
    });
    expect(overridden.log()).toContain("no editor");
    expect((await offerFrom(overridden, "https://morvane.example")).status).toBe(403);
    const accepted = await offerFrom(overridden, "https://b.example", { "X-Forwarded-For": "203.0.113.9" });
    expect(accepted.status, JSON.stringify(accepted.data)).toBe(201);
    await overridden.waitForLog(() => overridden.relayLines().some((line) => / POST \/v1\/pairings 201 [0-9]+ms [0-9]+B$/.test(line)));
    expect(overridden.relayLines().at(-1)).toMatch(/^[0-9]+\.[0-9] [0-9]+\.[0-9] POST \/v1\/pairings 201 [0-9]+ms [0-9]+B$/);
  }, 60_000);

  it("refuses what it does not understand with exit status 2, naming the setting or the file", async () => {
    const cases: [content: unknown, env: NodeJS.ProcessEnv, message: RegExp][] = [
      [{ relayPort: 3001 }, {}, /relayPort/],
      ["{not json", {}, /JSON/],
      [{ relayListen: "3001" }, {}, /relayListen/],
      [{ relayListen: "127.0.0.1:70000" }, { MORVANE_SITE_RELAY_LISTEN: undefined }, /70000/],
      [{ origins: ["http://localhost:3000/"] }, {}, /origin/],
      [{ origins: [] }, {}, /origins/],
      [{ database: "mysql://db" }, { MORVANE_SITE_DATABASE: undefined }, /database/],
      [{ relayPublicUrl: "https://api.example/v1" }, {}, /relayPublicUrl/],
      [{}, { MORVANE_SITE_EDITOR_LISTEN: "everywhere" }, /editorListen|MORVANE_SITE_EDITOR_LISTEN/],
      [{}, { MORVANE_SITE_LOG_TIMES: "yes" }, /MORVANE_SITE_LOG_TIMES/],
      [{}, { MORVANE_SITE_ORIGINS: "localhost:3000" }, /localhost:3000/],
      [{ trustedProxies: ["proxy.example"] }, {}, /trustedProxies/],
      [{ limits: { offers: 0 } }, {}, /limits\.offers/],
      [{ rateLimits: { perClient: { burst: 10 } } }, {}, /rateLimits\.perClient\.perSecond/],
    ];
    for (const [content, env, message] of cases) {
      const refused = await SiteProcess.refused({ args: ["--config", file(content)], env });
      expect([content, env, refused.status, refused.log]).toEqual([content, env, 2, expect.stringMatching(message)]);
    }
    const missing = await SiteProcess.refused({ args: ["--config", join(work, "missing.json")] });
    expect([missing.status, missing.log]).toEqual([2, expect.stringContaining(join(work, "missing.json"))]);
  }, 60_000);
});

describe("the running service", () => {
  it("serves the relay, its health and the editor pointed at the configured relay, and logs each request once", async () => {
    const site = await start({ editor: true, settings: { relayPublicUrl: "https://relay.example", origins: ["https://site.example"] } });
    expect(await (await fetch(`${site.url}/healthz`)).json()).toEqual({ status: "ok" });
    const page = await fetch(`${site.editorUrl}/editor/`);
    expect(page.headers.get("content-security-policy")).toContain("connect-src 'self' https://relay.example;");
    expect(await page.text()).toContain('<meta name="morvane-relay" content="https://relay.example">');
    const offer = await offerFrom(site, "https://site.example");
    expect(offer.status).toBe(201);
    const { claimToken, browserToken } = offer.data as { claimToken: string; browserToken: string };
    await site.waitForLog((log) => log.includes("relay POST /v1/pairings 201"));
    const lines = site.log().split("\n");
    expect(lines.filter((line) => line.startsWith("relay GET /healthz 200"))).toHaveLength(1);
    expect(lines.filter((line) => line.startsWith("editor GET /editor/ 200"))).toHaveLength(1);
    expect(lines.filter((line) => line.startsWith("relay POST /v1/pairings 201"))).toHaveLength(1);
    expect(site.log()).not.toContain(claimToken);
    expect(site.log()).not.toContain(browserToken);
    expect(await site.stop()).toBe(0);
  });

  it("on SIGTERM answers the request under way, keeps what it answered, and exits 0", async () => {
    const database = TestDatabase.at(`sqlite:${join(work, "two", "relay.db")}`);
    const site = await start({ database, editor: true });
    const body = Buffer.from(JSON.stringify({ protocol: 1, browserPublic: (await signingPair()).publicJwk }));
    const request = httpRequest(`${site.url}/v1/pairings`, {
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
    const offer = JSON.parse(text) as { id: string; claimToken: string; browserToken: string };
    await site.waitForLog((log) => log.includes("relay POST /v1/pairings 201"));
    expect(site.log()).not.toContain(offer.claimToken);
    expect(site.log()).not.toContain(offer.browserToken);

    // The next start finds the offer it answered.
    const again = await start({ database });
    const looked = await fetch(`${again.url}/v1/pairings/${offer.id}`, { headers: { Authorization: `Bearer ${offer.claimToken}` } });
    expect(looked.status).toBe(200);
    expect(await again.stop()).toBe(0);
  });

  it("keeps answering when nobody reads its log, and says how many lines went once someone does", async () => {
    const site = await start({ logPipe: true });
    site.stopReadingLog();
    // Each request logs its path (up to 200 characters): 6,000 of them are far more than a pipe
    // and the log's own buffer hold.
    const path = `/${"x".repeat(220)}`;
    const started = Date.now();
    for (let batch = 0; batch < 120; batch++) {
      const answers = await Promise.all(Array.from({ length: 50 }, () => fetch(`${site.url}${path}`)));
      for (const answer of answers) {
        expect(answer.status).toBe(404);
        await answer.arrayBuffer();
      }
    }
    expect(Date.now() - started).toBeLessThan(30_000);
    site.resumeReadingLog();
    await site.waitForLog((text) => /morvane-site: [0-9]+ log lines dropped/.test(text));
    expect((await fetch(`${site.url}/healthz`)).status).toBe(200);
    const log = await site.waitForLog((text) => text.includes("relay GET /healthz 200"));
    const dropped = Number(/morvane-site: ([0-9]+) log lines dropped/.exec(log)![1]);
    const written = log.split("\n").filter((line) => line.startsWith("relay GET /x")).length;
    expect(dropped).toBeGreaterThan(0);
    expect(written + dropped).toBe(6_000);
    expect(await site.stop()).toBe(0);
  });
});
