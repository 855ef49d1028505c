// Restarts and failures with real processes and real databases: the relay killed with SIGKILL
// in the middle of deliveries, two relay instances on one PostgreSQL, and PostgreSQL stopped
// under load. What was answered "ok" must be there afterwards; what was not may or may not be.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { generateDeviceKeys, signReceipt, type DeviceKeys, type WebsiteConnection, type ChallengePayload } from "../src/shared/envelope";
import { RELAY_UNAVAILABLE } from "../src/shared/relay-messages";
import { claimBody, call, makeDelivery, makeOffer, pairDesktop, signingPair, type BrowserKeys, type Delivery, type Offer, type TestRelay } from "./relayHarness";
import { freePort, TestPostgres } from "./postgresServer";
import { SiteProcess, TestDatabase, type SiteOptions } from "./siteProcess";
import { gradientSnapshot } from "./fixtures/snapshots";

const work = mkdtempSync(join(tmpdir(), "morvane-relay-failures-"));
const sites: SiteProcess[] = [];
let postgres: TestPostgres | undefined;
let keys: DeviceKeys;
let browser: BrowserKeys;

beforeAll(async () => {
  [keys, browser] = await Promise.all([generateDeviceKeys(), signingPair()]);
}, 180_000);

afterAll(async () => {
  for (const site of sites) if (site.child.exitCode === null) site.child.kill("SIGKILL");
  await postgres?.stop();
  rmSync(work, { recursive: true, force: true });
});

/** A site on the real clock: these tests sign with this machine's time. */
async function site(options: SiteOptions): Promise<SiteProcess> {
  const started = await SiteProcess.start({ clock: "real", ...options });
  sites.push(started);
  return started;
}

const pause = (ms: number) => new Promise((wait) => setTimeout(wait, ms));

/** A request that a failed connection or a 503 does not end: tried again until `limitMs`. */
async function persist<T>(attempt: () => Promise<T | "again">, limitMs = 60_000): Promise<T> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      const result = await attempt();
      if (result !== "again") return result;
    } catch (error) {
      if (!(error instanceof TypeError)) throw error; // fetch's "fetch failed": no connection
    }
    if (Date.now() > deadline) throw new Error("gave up");
    await pause(50);
  }
}

interface Traffic {
  connection: WebsiteConnection;
  offer: Offer;
  /** Deliveries the relay answered 201 for. */
  posted: Map<string, Delivery>;
  /** Receipts the relay answered 200 for. */
  receipts: Map<string, string>;
}

/**
 * The editor posting `count` deliveries and the desktop answering each with a signed receipt,
 * both at once, each request sent to the relay `pick` names and retried when there is no
 * answer. `hold` is awaited before every request (a test pauses both sides with it).
 */
async function deliveries(traffic: Traffic, count: number, pick: (turn: number) => TestRelay, hold: () => Promise<void>): Promise<void> {
  let turn = 0;
  const next = () => pick((turn += 1));
  const editor = async () => {
    for (let index = 0; index < count; index += 1) {
      const delivery = await makeDelivery(browser, traffic.connection, keys.encryptionPublic, Date.now(), index + 1, gradientSnapshot());
      await persist(async () => {
        await hold();
        const reply = await call(next(), "POST", `/v1/connections/${traffic.connection.id}/transactions`, { token: traffic.offer.browserToken, body: delivery });
        if (reply.status === 201) return traffic.posted.set(delivery.id, delivery);
        // Its first try may have been stored although its answer was lost; 429: the inbox is full.
        if (reply.status === 409) return traffic.posted.set(delivery.id, delivery);
        if (reply.status === 429 || reply.status === 503) return "again";
        throw new Error(`delivery refused: ${reply.status} ${JSON.stringify(reply.data)}`);
      });
    }
  };
  // Deliveries posted before these are waiting for their receipts too.
  const wanted = traffic.posted.size + count;
  const desktop = async () => {
    while (traffic.receipts.size < wanted) {
      const transaction = await persist(async () => {
        await hold();
        const reply = await call(next(), "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });
        if (reply.status === 503) return "again";
        expect(reply.status).toBe(200);
        return reply.data.transaction as (Delivery & { id: string }) | null;
      });
      if (transaction === null) {
        await pause(20);
        continue;
      }
      const receipt = await signReceipt(
        {
          protocol: 1,
          id: transaction.id,
          connectionId: traffic.connection.id,
          deviceId: keys.deviceId,
          revision: transaction.revision,
          digest: transaction.digest,
          status: "applied",
          screens: [{ name: "DUMMY0", ready: true, error: null }],
          message: "已应用到 1 块屏幕。",
          appliedAt: Date.now(),
        },
        keys,
      );
      await persist(async () => {
        await hold();
        const reply = await call(next(), "POST", `/v1/transactions/${transaction.id}/receipt`, { token: keys.token, body: { receipt } });
        if (reply.status === 503) return "again";
        expect([reply.status, reply.data]).toEqual([200, {}]);
        return traffic.receipts.set(transaction.id, receipt);
      });
    }
  };
  await Promise.all([editor(), desktop()]);
}

async function pairedTraffic(relay: TestRelay, confirmOn: TestRelay = relay): Promise<Traffic> {
  const offer = await makeOffer(relay, browser);
  const connection = await pairDesktop(confirmOn, offer, keys);
  return { connection, offer, posted: new Map(), receipts: new Map() };
}

/** Every delivery answered 201 is waiting or answered; every receipt answered 200 is the one kept. */
async function checkNothingLost(relay: TestRelay, traffic: Traffic): Promise<{ waiting: number; answered: number }> {
  let waiting = 0;
  let answered = 0;
  for (const id of traffic.posted.keys()) {
    const reply = await call(relay, "GET", `/v1/transactions/${id}/receipt`, { token: traffic.offer.browserToken });
    expect([id, reply.status]).toEqual([id, 200]);
    const kept = traffic.receipts.get(id);
    if (kept !== undefined) expect([id, reply.data]).toEqual([id, { state: "answered", receipt: kept }]);
    if (reply.data.state === "answered") answered += 1;
    else {
      expect(["queued", "received"]).toContain(reply.data.state);
      waiting += 1;
    }
  }
  for (const id of traffic.receipts.keys()) expect(traffic.posted.has(id)).toBe(true);
  // The pairing and the connection survived: both sides still reach it.
  expect((await call(relay, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token })).status).toBe(200);
  const seen = await call(relay, "GET", `/v1/pairings/${traffic.offer.id}/connection`, { token: traffic.offer.browserToken });
  expect([seen.status, seen.data.state]).toEqual([200, "connected"]);
  return { waiting, answered };
}

describe("SQLite", () => {
  it("loses nothing it answered when killed with SIGKILL during 100 deliveries", async () => {
    const database = TestDatabase.at(`sqlite:${join(work, "kill", "relay.db")}`);
    const port = await freePort();
    // The browser may read every receipt at the end: none is let go for room.
    const limits = { finishedTransactions: 200 };
    let relay = await site({ database, relayPort: port, limits });
    const traffic = await pairedTraffic(relay);
    let held: Promise<void> | null = null;
    let release = () => {};
    const hold = () => held ?? Promise.resolve();
    const target = relay;

    const running = deliveries(traffic, 100, () => target, hold);
    await persist(async () => (traffic.posted.size >= 40 && traffic.receipts.size >= 10 ? true : "again"));
    await relay.kill();
    held = new Promise((done) => (release = done));
    await pause(300); // requests under way at the kill end in connection errors and wait

    relay = await site({ database, relayPort: port, limits });
    const after = await checkNothingLost(relay, traffic);
    expect(after.answered).toBeGreaterThanOrEqual(10);
    held = null;
    release();
    await running;
    const end = await checkNothingLost(relay, traffic);
    expect(end).toEqual({ waiting: 0, answered: 100 });
    expect(await relay.stop()).toBe(0);
  }, 180_000);
});

describe("PostgreSQL", () => {
  beforeAll(async () => {
    postgres = await TestPostgres.start({ durable: true });
  }, 60_000);

  it("lets two instances act as one, and one of them killed under load loses nothing", async () => {
    const database = TestDatabase.at(await postgres!.createDatabase());
    const [first, second] = await Promise.all([site({ database, limits: { finishedTransactions: 200 } }), site({ database, limits: { finishedTransactions: 200 } })]);
    const [a, b] = [first, second];
    const traffic = await pairedTraffic(a, b);

    // Posted to one, polled from the other.
    const posted = await makeDelivery(browser, traffic.connection, keys.encryptionPublic, Date.now(), 1, gradientSnapshot());
    expect((await call(a, "POST", `/v1/connections/${traffic.connection.id}/transactions`, { token: traffic.offer.browserToken, body: posted })).status).toBe(201);
    expect((await call(b, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token })).data.transaction.id).toBe(posted.id);
    traffic.posted.set(posted.id, posted);

    // An offer confirmed on both at once is claimed once.
    const otherKeys = await generateDeviceKeys();
    const offer = await makeOffer(b, browser);
    const claimed = await call(a, "POST", `/v1/pairings/${offer.id}/claim`, { token: offer.claimToken, body: claimBody(otherKeys) });
    const { openChallenge, signProof } = await import("../src/shared/envelope");
    const proof = await signProof((await openChallenge(claimed.data.challenge, otherKeys)) as ChallengePayload, otherKeys);
    const confirms = await Promise.all(
      [a, b, a, b].map((relay) => call(relay, "POST", `/v1/pairings/${offer.id}/confirm`, { token: offer.claimToken, body: { proof } })),
    );
    expect(confirms.map((reply) => reply.status).sort()).toEqual([200, 410, 410, 410]);

    // Under load through both, the first is killed: its share fails over to the second.
    let firstAlive = true;
    const killing = persist(async () => (traffic.posted.size >= 15 ? true : "again")).then(async () => {
      await first.kill();
      firstAlive = false;
    });
    await deliveries(traffic, 40, (turn) => (firstAlive && turn % 2 === 0 ? a : b), () => Promise.resolve());
    await killing;
    const end = await checkNothingLost(b, traffic);
    expect(end.waiting).toBe(0);
    expect(await second.stop()).toBe(0);
  }, 180_000);

  it("answers 503 with an error while PostgreSQL is stopped for 10 s, and recovers by itself", async () => {
    const database = TestDatabase.at(await postgres!.createDatabase());
    const relay = await site({ database });
    const t = relay;
    const traffic = await pairedTraffic(t);
    const seen: { at: number; status: number; took: number; error?: string; retryAfter: string | null }[] = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        const started = Date.now();
        const reply = await call(t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });
        seen.push({ at: started, status: reply.status, took: Date.now() - started, error: reply.data?.error, retryAfter: reply.headers.get("retry-after") });
        await pause(100);
      }
    })();
    await pause(1_000);
    // pg_ctl is waited for in this process, so the window is taken between its two runs.
    await postgres!.stopServer();
    const stoppedAt = Date.now();
    await pause(10_000);
    expect((await fetch(`${relay.url}/healthz`)).status).toBe(503);
    const restartingAt = Date.now();
    await postgres!.restartServer();
    const restartedAt = Date.now();
    await persist(async () => (seen.at(-1)!.status === 200 && seen.at(-1)!.at > restartedAt ? true : "again"), 20_000);
    polling = false;
    await poller;

    const during = seen.filter((poll) => poll.at > stoppedAt && poll.at + poll.took < restartingAt);
    console.log(`polls while stopped: ${during.length}; slowest poll ${Math.max(...seen.map((poll) => poll.took))} ms`);
    expect(during.length).toBeGreaterThan(5);
    for (const poll of during) expect(poll).toMatchObject({ status: 503, error: RELAY_UNAVAILABLE, retryAfter: "5" });
    // Every poll was answered within the time limits, none left hanging.
    expect(Math.max(...seen.map((poll) => poll.took))).toBeLessThan(6_000);
    const recovered = seen.find((poll) => poll.at > restartedAt && poll.status === 200)!;
    expect(recovered.at - restartedAt).toBeLessThan(10_000);
    expect((await fetch(`${relay.url}/healthz`)).status).toBe(200);
    // What was there before the stop is still there.
    expect((await call(t, "GET", `/v1/pairings/${traffic.offer.id}/connection`, { token: traffic.offer.browserToken })).data.state).toBe("connected");
    expect(await relay.stop()).toBe(0);
  }, 120_000);
});
