// The relay's database through the service: the schema made and kept across starts, a failed
// or too new schema refused without touching it, and the rules that must hold when requests
// race. On PostgreSQL the racing requests go to two service processes on one database; SQLite
// serves one instance, so there they race inside it.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { generateDeviceKeys, openChallenge, signProof, signReceipt, type DeviceKeys, type WebsiteConnection, type ChallengePayload } from "../src/shared/envelope";
import { RELAY_BUSY, RELAY_TRANSACTION_ANSWERED, RELAY_TRANSACTION_ID_USED } from "../src/shared/relay-messages";
import { ENGINE, call, claimBody, makeDelivery, makeOffer, pairDesktop, signingPair, type BrowserKeys, type Delivery, type Offer } from "./relayHarness";
import { SiteProcess, TestDatabase, type RelayLimits } from "./siteProcess";

const sites: SiteProcess[] = [];
const databases: TestDatabase[] = [];
let keys: DeviceKeys[];
let browser: BrowserKeys;

beforeAll(async () => {
  [browser, ...keys] = await Promise.all([signingPair(), generateDeviceKeys(), generateDeviceKeys(), generateDeviceKeys()]);
}, 60_000);

afterEach(async () => {
  for (const site of sites.splice(0)) await site.stop();
  for (const database of databases.splice(0)) database.remove();
});

async function database(): Promise<TestDatabase> {
  const made = await TestDatabase.create();
  databases.push(made);
  return made;
}

async function start(on: TestDatabase, limits: Partial<RelayLimits> = {}): Promise<SiteProcess> {
  const site = await SiteProcess.start({ database: on, limits });
  sites.push(site);
  return site;
}

const tableNames = (db: TestDatabase) =>
  db
    .query<{ name: string }>(
      db.engine === "sqlite"
        ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"
        : "SELECT table_name AS name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY table_name",
    )
    .then((rows) => rows.map((row) => row.name));

describe(`the schema (${ENGINE})`, () => {
  it("is made in a new database once, keeps its records across starts, and a database newer than the service is refused untouched", async () => {
    const db = await database();
    const first = await start(db);
    expect(await tableNames(db)).toEqual(["connections", "offers", "relay_totals", "schema_migrations", "transactions"]);
    const offer = await makeOffer(first, browser);
    expect(await first.stop()).toBe(0);
    sites.splice(0);

    // Its steps, each once, in order (however many this release has).
    const steps = await db.query<{ version: number }>("SELECT version FROM schema_migrations ORDER BY version");
    const newest = steps.length;
    expect(steps).toEqual(Array.from({ length: newest }, (_, index) => ({ version: index + 1 })));

    const second = await start(db);
    expect((await call(second, "GET", `/v1/pairings/${offer.id}`, { token: offer.claimToken })).status).toBe(200);
    expect(await db.query("SELECT version FROM schema_migrations ORDER BY version")).toEqual(steps);
    expect(await db.query("SELECT count(*) AS n FROM relay_totals")).toEqual([{ n: 1 }]);
    expect(await second.stop()).toBe(0);
    sites.splice(0);

    // A later release has upgraded this database: this one stops rather than guess.
    await db.execute(`INSERT INTO schema_migrations (version, name, applied_at) VALUES (${newest + 1}, 'a later step', 0)`);
    const before = await db.tables();
    const refused = await SiteProcess.refused({ database: db });
    expect(refused.status, refused.log).not.toBe(0);
    expect(refused.log).toMatch(/newer/);
    expect(await db.tables()).toEqual(before);
  }, 60_000);

  it("applies a failed step not at all, and starts once what was in its way is gone", async () => {
    const db = await database();
    await db.execute("CREATE TABLE relay_totals (unexpected TEXT)");
    const refused = await SiteProcess.refused({ database: db });
    expect(refused.status, refused.log).not.toBe(0);
    expect(await tableNames(db)).toEqual(["relay_totals"]);

    await db.execute("DROP TABLE relay_totals");
    const site = await start(db);
    expect((await makeOffer(site, browser)).id).toMatch(/^[0-9a-f-]{36}$/);
  }, 60_000);

  it.skipIf(ENGINE !== "sqlite")("opens a database the 0.2.14 service made and carries on with what it holds", async () => {
    const fixture = JSON.parse(readFileSync(join(__dirname, "fixtures", "relay-0.2.14.json"), "utf8"));
    const db = await database();
    await db.execute(readFileSync(join(__dirname, "fixtures", "relay-0.2.14.sql"), "utf8"));
    const site = await SiteProcess.start({ database: db, clockStart: fixture.madeAt + 60_000 });
    sites.push(site);
    const device: DeviceKeys = fixture.keys;
    const { offer, connection, answered, queued, waiting } = fixture;

    const inbox = await call(site, "GET", `/v1/devices/${device.deviceId}/inbox`, { token: device.token });
    expect(inbox.data.transaction).toEqual({ id: queued.id, revision: 2, digest: queued.digest, jwe: queued.jwe, connectionId: connection.id, deviceId: device.deviceId });
    expect((await call(site, "GET", `/v1/transactions/${answered.id}/receipt`, { token: offer.browserToken })).data).toEqual({
      state: "answered",
      receipt: answered.receipt,
    });
    const state = await call(site, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken });
    expect(state.data).toMatchObject({ state: "connected", connection: { id: connection.id, deviceId: device.deviceId } });
    expect((await call(site, "GET", `/v1/pairings/${waiting.id}`, { token: waiting.claimToken })).status).toBe(200);
    expect(await site.usage()).toEqual({
      offers: 2,
      connections: 1,
      transactions: 2,
      storedCharacters: answered.receipt.length + queued.jwe.length,
    });

    const receipt = await signReceipt(
      {
        protocol: 1,
        id: queued.id,
        connectionId: connection.id,
        deviceId: device.deviceId,
        revision: 2,
        digest: queued.digest,
        status: "applied",
        screens: [{ name: "HDMI-1", ready: true, error: null }],
        message: "已应用到 1 块屏幕。",
        appliedAt: site.now(),
      },
      device,
    );
    expect((await call(site, "POST", `/v1/transactions/${queued.id}/receipt`, { token: device.token, body: { receipt } })).status).toBe(200);
    expect((await call(site, "GET", `/v1/devices/${device.deviceId}/inbox`, { token: device.token })).data).toEqual({ transaction: null });
    const next = await makeDelivery(browser, connection, device.encryptionPublic, site.now(), 3);
    expect((await call(site, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: next })).status).toBe(201);
    expect((await site.usage()).storedCharacters).toBe(answered.receipt.length + receipt.length + next.jwe.length);
  });

  it.skipIf(ENGINE !== "postgres")("is made once by instances that start together", async () => {
    const db = await database();
    const started = await Promise.all([start(db), start(db), start(db)]);
    expect(started).toHaveLength(3);
    const steps = await db.query<{ version: number }>("SELECT version FROM schema_migrations ORDER BY version");
    expect(steps).toEqual(Array.from({ length: steps.length }, (_, index) => ({ version: index + 1 })));
    expect(await db.query("SELECT count(*) AS n FROM relay_totals")).toEqual([{ n: 1 }]);
    for (const site of started) expect((await fetch(`${site.url}/healthz`)).status).toBe(200);
  }, 60_000);
});

describe(ENGINE === "postgres" ? "two instances on one database" : "racing requests on one instance", () => {
  /** The two services the requests go to (on SQLite one, twice). */
  async function instances(limits: Partial<RelayLimits> = {}): Promise<[SiteProcess, SiteProcess]> {
    const db = await database();
    const first = await start(db, limits);
    return [first, ENGINE === "postgres" ? await start(db, limits) : first];
  }

  async function connected([a, b]: SiteProcess[], device = keys[0]): Promise<{ offer: Offer; connection: WebsiteConnection }> {
    const offer = await makeOffer(a, browser);
    return { offer, connection: await pairDesktop(b, offer, device) };
  }

  const post = (site: SiteProcess, offer: Offer, connection: WebsiteConnection, delivery: Delivery) =>
    call(site, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery });

  async function receipt(delivery: Delivery, connection: WebsiteConnection, status: "applied" | "failed") {
    return signReceipt(
      {
        protocol: 1,
        id: delivery.id,
        connectionId: connection.id,
        deviceId: keys[0].deviceId,
        revision: delivery.revision,
        digest: delivery.digest,
        status,
        screens: [{ name: "HDMI-1", ready: status === "applied", error: null }],
        message: "已应用到 1 块屏幕。",
        appliedAt: Date.now(),
      },
      keys[0],
    );
  }

  it("claims an offer once when both confirm it at the same moment", async () => {
    const [a, b] = await instances();
    const offer = await makeOffer(a, browser);
    const claimed = await call(b, "POST", `/v1/pairings/${offer.id}/claim`, { token: offer.claimToken, body: claimBody(keys[0]) });
    const proof = await signProof((await openChallenge(claimed.data.challenge, keys[0])) as ChallengePayload, keys[0]);
    const confirms = await Promise.all(
      [a, b, a, b].map((site) => call(site, "POST", `/v1/pairings/${offer.id}/confirm`, { token: offer.claimToken, body: { proof } })),
    );
    expect(confirms.map((reply) => reply.status).sort()).toEqual([200, 410, 410, 410]);
    expect(await b.usage()).toMatchObject({ offers: 1, connections: 1 });
  });

  it("confirms ten offers of one desktop at once with no internal failure, and keeps one connection for it", async () => {
    const sites = await instances();
    const offers = await Promise.all(Array.from({ length: 10 }, () => makeOffer(sites[0], browser)));
    const proofs: string[] = [];
    for (const [index, offer] of offers.entries()) {
      const claimed = await call(sites[index % 2], "POST", `/v1/pairings/${offer.id}/claim`, { token: offer.claimToken, body: claimBody(keys[0]) });
      expect(claimed.status).toBe(200);
      proofs.push(await signProof((await openChallenge(claimed.data.challenge, keys[0])) as ChallengePayload, keys[0]));
    }
    const confirms = await Promise.all(
      offers.map((offer, index) => call(sites[index % 2], "POST", `/v1/pairings/${offer.id}/confirm`, { token: offer.claimToken, body: { proof: proofs[index] } })),
    );
    // Each is made (a later one replaces the desktop's connection) or refused as a conflict.
    expect(confirms.filter((reply) => reply.status !== 200 && reply.status !== 409).map((reply) => [reply.status, reply.data])).toEqual([]);
    expect(confirms.some((reply) => reply.status === 200)).toBe(true);
    for (const reply of confirms.filter((answer) => answer.status === 409)) expect(reply.data).toEqual({ error: expect.any(String) });
    expect((await sites[1].usage()).connections).toBe(1);
    const states = await Promise.all(offers.map((offer) => call(sites[0], "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken })));
    expect(states.filter((reply) => reply.status === 200 && reply.data.state === "connected")).toHaveLength(1);
    expect((await call(sites[1], "GET", `/v1/devices/${keys[0].deviceId}/inbox`, { token: keys[0].token })).data).toEqual({ transaction: null });
  }, 60_000);

  it("takes a delivery id once, one receipt per delivery, and keeps the pending cap across instances", async () => {
    const sites = await instances({ pendingTransactions: 5 });
    const [a, b] = sites;
    const { offer, connection } = await connected(sites);

    const same = await makeDelivery(browser, connection, keys[0].encryptionPublic, a.now());
    const twice = await Promise.all([a, b].map((site) => post(site, offer, connection, same)));
    expect(twice.map((reply) => [reply.status, reply.data?.error ?? null]).sort()).toEqual([
      [201, null],
      [409, RELAY_TRANSACTION_ID_USED],
    ]);

    const more = await Promise.all(Array.from({ length: 12 }, () => makeDelivery(browser, connection, keys[0].encryptionPublic, a.now())));
    const many = await Promise.all(more.map((delivery, index) => post(sites[index % 2], offer, connection, delivery)));
    expect(many.filter((reply) => reply.status === 201)).toHaveLength(4);
    expect(new Set(many.filter((reply) => reply.status !== 201).map((reply) => `${reply.status} ${reply.data.error}`))).toEqual(new Set([`429 ${RELAY_BUSY}`]));
    const waiting = more.filter((_, index) => many[index].status === 201);

    const receipts = [await receipt(same, connection, "applied"), await receipt(same, connection, "failed")];
    const answers = await Promise.all(
      [a, b].map((site, index) => call(site, "POST", `/v1/transactions/${same.id}/receipt`, { token: keys[0].token, body: { receipt: receipts[index] } })),
    );
    expect(answers.map((reply) => [reply.status, reply.data?.error ?? null]).sort()).toEqual([
      [200, null],
      [409, RELAY_TRANSACTION_ANSWERED],
    ]);
    const read = await call(a, "GET", `/v1/transactions/${same.id}/receipt`, { token: offer.browserToken });
    expect(read.data.state).toBe("answered");
    expect(read.data.receipt).toBe(receipts[answers[0].status === 200 ? 0 : 1]);
    // Whichever receipt won, the totals count it and the four envelopes still waiting.
    const usage = await b.usage();
    expect(usage.storedCharacters).toBe(read.data.receipt.length + waiting.reduce((sum, delivery) => sum + delivery.jwe.length, 0));
  }, 60_000);

  it("answers many polls at once, each by its own desktop and credential", async () => {
    const sites = await instances();
    const [a, b] = sites;
    const [first, second, third] = [await connected(sites, keys[0]), await connected(sites, keys[1]), await connected(sites, keys[2])];
    const waiting = await makeDelivery(browser, first.connection, keys[0].encryptionPublic, a.now());
    expect((await post(a, first.offer, first.connection, waiting)).status).toBe(201);
    expect(second.connection.deviceId).toBe(keys[1].deviceId);
    expect(third.connection.deviceId).toBe(keys[2].deviceId);
    const poll = (deviceId: string, token: string) =>
      call(b, "GET", `/v1/devices/${deviceId}/inbox`, { token }).then((reply) => (reply.status === 200 ? (reply.data.transaction?.id ?? null) : reply.status));
    // More polls of one desktop than one lookup of the service takes (500), an id spelled otherwise, a wrong credential and an unknown desktop among them.
    const polls = [
      ...Array.from({ length: 1_100 }, () => poll(keys[1].deviceId, keys[1].token)),
      poll(keys[0].deviceId.toUpperCase().replaceAll("-", ""), keys[0].token),
      poll(keys[2].deviceId, keys[1].token),
      poll(keys[2].deviceId, keys[2].token),
      poll(randomUUID(), keys[2].token),
      poll(keys[0].deviceId, keys[0].token),
    ];
    const answers = await Promise.all(polls);
    expect(new Set(answers.slice(0, 1_100))).toEqual(new Set([null]));
    expect(answers.slice(1_100)).toEqual([waiting.id, 401, null, 404, waiting.id]);
  }, 60_000);

  it("sees what the other instance wrote at once: a delivery posted to one is polled from the other", async () => {
    const sites = await instances();
    const [a, b] = sites;
    const { offer, connection } = await connected(sites);
    const posted = await makeDelivery(browser, connection, keys[0].encryptionPublic, a.now());
    expect((await post(a, offer, connection, posted)).status).toBe(201);
    expect((await call(b, "GET", `/v1/devices/${keys[0].deviceId}/inbox`, { token: keys[0].token })).data.transaction).toMatchObject({
      id: posted.id,
      jwe: posted.jwe,
    });
    expect((await call(b, "DELETE", `/v1/connections/${connection.id}`, { token: keys[0].token })).status).toBe(200);
    expect((await call(a, "GET", `/v1/devices/${keys[0].deviceId}/inbox`, { token: keys[0].token })).status).toBe(404);
    expect(await a.usage()).toEqual({ offers: 0, connections: 0, transactions: 0, storedCharacters: 0 });
  });
});
