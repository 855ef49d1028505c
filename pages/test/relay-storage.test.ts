// The relay's database on its own: the schema's upgrades, and the rules that must hold when
// requests race. On PostgreSQL the racing requests come from two relay instances (two stores,
// each with its own connections to one database); SQLite serves one instance, so there they
// race inside it, on its one connection.
import { randomBytes, randomUUID } from "node:crypto";
import { afterEach, describe, expect, it } from "vitest";
import { RELAY_BUSY, RELAY_TRANSACTION_ANSWERED, RELAY_TRANSACTION_ID_USED } from "../src/shared/relay-messages";
import { RelayFailure } from "../src/relay/failure";
import { newToken, tokenDigest } from "../src/relay/ids";
import type { EcPublicJwk, RsaPublicJwk } from "../src/relay/schemas";
import type { SqlDatabase } from "../src/relay/storage/database";
import { MIGRATIONS, SCHEMA_VERSION, migrate, type Migration } from "../src/relay/storage/migrations";
import { PostgresDatabase } from "../src/relay/storage/postgres";
import { SqliteDatabase } from "../src/relay/storage/sqlite";
import { DEFAULT_LIMITS, RelayStore, type Claim } from "../src/relay/store";
import { ENGINE, testDatabase } from "./relayHarness";

const opened: SqlDatabase[] = [];
const removals: (() => void)[] = [];

afterEach(async () => {
  for (const db of opened.splice(0)) await db.close();
  for (const remove of removals.splice(0)) remove();
});

/** One new database as `count` relay instances reach it (on SQLite, the one instance `count` times). */
async function sharedDatabase(count: number): Promise<SqlDatabase[]> {
  const { location, remove } = await testDatabase();
  removals.push(remove);
  if (location.engine === "sqlite") {
    const db = new SqliteDatabase({ path: location.path });
    opened.push(db);
    return Array.from({ length: count }, () => db);
  }
  const dbs = Array.from({ length: count }, () => new PostgresDatabase({ url: location.url, poolSize: 4 }));
  opened.push(...dbs);
  return dbs;
}

const browserPublic = { kty: "EC", crv: "P-256", x: "x".repeat(43), y: "y".repeat(43) } as EcPublicJwk;
const encryptionPublic = { kty: "RSA", n: "n".repeat(342), e: "AQAB" } as RsaPublicJwk;

function claimFor(offerId: string, deviceId: string, deviceToken: string): Claim {
  return {
    deviceId,
    deviceDigest: tokenDigest(deviceToken).toString("hex"),
    encryptionPublic,
    signingPublic: browserPublic,
    challenge: { id: offerId, deviceId, origin: "http://localhost:3000", browserThumbprint: "t", nonce: randomBytes(16).toString("base64url") },
  };
}

async function settled<T>(attempts: Promise<T>[]) {
  const results = await Promise.allSettled(attempts);
  const refusals = results.flatMap((result) => (result.status === "rejected" ? [result.reason] : []));
  for (const refusal of refusals) expect(refusal).toBeInstanceOf(RelayFailure);
  return { won: results.filter((result) => result.status === "fulfilled").length, refusals: refusals as RelayFailure[] };
}

describe(`schema upgrades (${ENGINE})`, () => {
  const secondStep: Migration = {
    version: SCHEMA_VERSION + 1,
    name: "a later step",
    statements: {
      sqlite: ["ALTER TABLE connections ADD COLUMN label TEXT NOT NULL DEFAULT 'desktop'"],
      postgres: ["ALTER TABLE connections ADD COLUMN label TEXT NOT NULL DEFAULT 'desktop'"],
    },
  };

  it("upgrades an old database in place, keeps its records, and refuses one newer than itself", async () => {
    const [db] = await sharedDatabase(1);
    expect(await migrate(db)).toEqual({ from: 0, to: SCHEMA_VERSION });
    const store = new RelayStore(db, Date.now);
    const offer = await store.createOffer("http://localhost:3000", browserPublic);

    // The next release's program finds this database and upgrades it.
    expect(await migrate(db, undefined, [...MIGRATIONS, secondStep])).toEqual({ from: SCHEMA_VERSION, to: SCHEMA_VERSION + 1 });
    expect((await store.offerForDesktop(offer.id, offer.claimToken)).origin).toBe("http://localhost:3000");
    expect(await db.query("SELECT count(*) AS n FROM connections WHERE label = 'desktop'")).toEqual([{ n: 0 }]);
    expect(await migrate(db, undefined, [...MIGRATIONS, secondStep])).toEqual({ from: SCHEMA_VERSION + 1, to: SCHEMA_VERSION + 1 });

    // This release's program meets the upgraded database: it stops rather than guess.
    await expect(migrate(db)).rejects.toThrow(/schema version 2, newer than this program's 1/);
    expect(await db.query("SELECT version FROM schema_migrations ORDER BY version")).toEqual([{ version: 1 }, { version: 2 }]);
  });

  it("applies a failed step not at all", async () => {
    const [db] = await sharedDatabase(1);
    await migrate(db);
    const broken: Migration = { ...secondStep, statements: { sqlite: [...secondStep.statements.sqlite, "NOT SQL"], postgres: [...secondStep.statements.postgres, "NOT SQL"] } };
    await expect(migrate(db, undefined, [...MIGRATIONS, broken])).rejects.toThrow();
    await expect(db.query("SELECT label FROM connections")).rejects.toThrow();
    expect(await migrate(db)).toEqual({ from: SCHEMA_VERSION, to: SCHEMA_VERSION });
  });

  it("lets instances that start together migrate once", async () => {
    const dbs = await sharedDatabase(3);
    const results = await Promise.all(dbs.map((db) => migrate(db)));
    expect(results.map((result) => result.to)).toEqual([SCHEMA_VERSION, SCHEMA_VERSION, SCHEMA_VERSION]);
    expect(results.filter((result) => result.from === 0)).toHaveLength(1);
    expect(await dbs[0].query("SELECT count(*) AS n FROM relay_totals")).toEqual([{ n: 1 }]);
  });
});

describe(ENGINE === "postgres" ? "two instances on one database" : "racing requests on one instance", () => {
  async function instances(limits = DEFAULT_LIMITS) {
    const dbs = await sharedDatabase(2);
    await migrate(dbs[0]);
    return dbs.map((db) => new RelayStore(db, Date.now, limits));
  }

  async function connected(stores: RelayStore[]) {
    const [a, b] = stores;
    const offer = await a.createOffer("http://localhost:3000", browserPublic);
    const deviceToken = newToken();
    const claim = claimFor(offer.id, randomUUID(), deviceToken);
    await b.registerClaim(offer.id, offer.claimToken, claim);
    const connection = await a.completePairing(offer.id, offer.claimToken, claim);
    return { offer, connection, deviceToken };
  }

  const delivery = (jwe = "h.a.b.c.d") => ({ id: randomUUID(), revision: 1, digest: "0".repeat(64), jwe });

  it("claims an offer once when both confirm it at the same moment", async () => {
    const stores = await instances();
    const offer = await stores[0].createOffer("http://localhost:3000", browserPublic);
    const claim = claimFor(offer.id, randomUUID(), newToken());
    await stores[1].registerClaim(offer.id, offer.claimToken, claim);
    const attempts = stores.flatMap((store) => [store.completePairing(offer.id, offer.claimToken, claim), store.completePairing(offer.id, offer.claimToken, claim)]);
    const { won, refusals } = await settled(attempts);
    expect(won).toBe(1);
    expect(refusals.map((refusal) => refusal.status)).toEqual([410, 410, 410]);
    expect(await stores[1].usage()).toMatchObject({ offers: 1, connections: 1 });
  });

  it("takes a delivery id once, one receipt per delivery, and keeps the pending cap across instances", async () => {
    const stores = await instances({ ...DEFAULT_LIMITS, pendingTransactions: 5 });
    const { connection, offer, deviceToken } = await connected(stores);

    const same = delivery();
    const twice = await settled(stores.map((store) => store.addTransaction(connection.id, offer.browserToken, same)));
    expect([twice.won, twice.refusals.map((refusal) => refusal.message)]).toEqual([1, [RELAY_TRANSACTION_ID_USED]]);

    const many = await settled(Array.from({ length: 12 }, (_, index) => stores[index % 2].addTransaction(connection.id, offer.browserToken, delivery())));
    expect(many.won).toBe(4);
    expect(new Set(many.refusals.map((refusal) => refusal.message))).toEqual(new Set([RELAY_BUSY]));

    const receipts = await settled(stores.map((store, index) => store.storeReceipt(same.id, deviceToken, `receipt.${index}.x`)));
    expect([receipts.won, receipts.refusals.map((refusal) => refusal.message)]).toEqual([1, [RELAY_TRANSACTION_ANSWERED]]);
    const answer = await stores[0].receiptForBrowser(same.id, offer.browserToken);
    expect(answer.state).toBe("answered");
    // Whichever receipt won, the totals count it and the four envelopes still waiting.
    const usage = await stores[1].usage();
    expect(usage.storedCharacters).toBe(answer.receipt!.length + 4 * same.jwe.length);
  });

  it("answers the polls asked in one turn, looked up together, each by its own desktop and credential", async () => {
    const stores = await instances();
    const [a, b, c] = [await connected(stores), await connected(stores), await connected(stores)];
    const waiting = delivery("h.a.b.c.waiting");
    await stores[0].addTransaction(a.connection.id, a.offer.browserToken, waiting);
    const store = stores[1];
    const poll = (deviceId: string, token: string) =>
      store.inbox(deviceId, token).then(
        (transaction) => transaction?.id ?? null,
        (error: RelayFailure) => error.status,
      );
    // More polls than one statement takes, one desktop asked for many times over, an id spelled
    // otherwise, a wrong credential and an unknown desktop among them.
    const polls = [
      ...Array.from({ length: 1_100 }, () => poll(b.connection.deviceId, b.deviceToken)),
      poll(a.connection.deviceId.toUpperCase().replaceAll("-", ""), a.deviceToken),
      poll(c.connection.deviceId, b.deviceToken),
      poll(c.connection.deviceId, c.deviceToken),
      poll(randomUUID(), c.deviceToken),
      poll(a.connection.deviceId, a.deviceToken),
    ];
    const answers = await Promise.all(polls);
    expect(new Set(answers.slice(0, 1_100))).toEqual(new Set([null]));
    expect(answers.slice(1_100)).toEqual([waiting.id, 401, null, 404, waiting.id]);
  });

  it("sees what the other instance wrote at once: a delivery posted to one is polled from the other", async () => {
    const stores = await instances();
    const { connection, offer, deviceToken } = await connected(stores);
    const posted = delivery("h.a.b.c.posted");
    await stores[0].addTransaction(connection.id, offer.browserToken, posted);
    expect(await stores[1].inbox(connection.deviceId, deviceToken)).toMatchObject({ id: posted.id, jwe: posted.jwe });
    await stores[1].disconnect(connection.id, deviceToken);
    await expect(stores[0].inbox(connection.deviceId, deviceToken)).rejects.toMatchObject({ status: 404 });
    expect(await stores[0].usage()).toEqual({ offers: 0, connections: 0, transactions: 0, storedCharacters: 0 });
  });
});
