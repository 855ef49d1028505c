import { generateKeyPairSync, randomUUID } from "node:crypto";
import { request as httpRequest } from "node:http";
import { generateKeyPair, exportJWK } from "jose";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { APPLY_ENVELOPE_LIMIT, generateDeviceKeys, type DeviceKeys, type WebsiteConnection } from "../src/shared/envelope";
import {
  RELAY_APPLY_MALFORMED,
  RELAY_BAD_BODY,
  RELAY_BAD_CREDENTIAL,
  RELAY_BAD_KEY,
  RELAY_BODY_TOO_LARGE,
  RELAY_BUSY,
  RELAY_CONNECTION_UNKNOWN,
  RELAY_METHOD_NOT_ALLOWED,
  RELAY_NOT_JSON,
  RELAY_OFFER_EXPIRED,
  RELAY_OFFER_UNKNOWN,
  RELAY_ORIGIN_REFUSED,
  RELAY_STORAGE_FULL,
  RELAY_TRANSACTION_UNKNOWN,
  RELAY_UNKNOWN_REQUEST,
} from "../src/shared/relay-messages";
import {
  WEBSITE,
  call,
  claimBody,
  makeDelivery,
  makeOffer,
  pairDesktop,
  signingPair,
  startTestRelay,
  type BrowserKeys,
  type Delivery,
  type Offer,
  type RelayLimits,
  type TestRelay,
} from "./relayHarness";

/** The editor's delivery bodies: the largest envelope and room for the members around it. */
const TRANSACTION_BODY_LIMIT = APPLY_ENVELOPE_LIMIT + 4_096;

/** The host refuses answers longer than this, so an inbox answer must fit in it. */
const HOST_ANSWER_LIMIT = 25_169_920;

let keys: DeviceKeys;
let browser: BrowserKeys;
let test: TestRelay | undefined;

beforeAll(async () => {
  [keys, browser] = await Promise.all([generateDeviceKeys(), signingPair()]);
}, 30_000);

afterEach(async () => {
  await test?.close();
  test = undefined;
});

async function relay(limits: Partial<RelayLimits> = {}): Promise<TestRelay> {
  test = await startTestRelay(limits);
  return test;
}

interface World {
  t: TestRelay;
  /** Connected, with one queued delivery. */
  offer: Offer;
  connection: WebsiteConnection;
  delivery: Delivery;
  /** Waiting for a desktop. */
  fresh: Offer;
}

async function world(limits: Partial<RelayLimits> = {}): Promise<World> {
  const t = await relay(limits);
  const offer = await makeOffer(t, browser);
  const connection = await pairDesktop(t, offer, keys);
  const delivery = await makeDelivery(browser, connection, keys.encryptionPublic, t.now());
  const posted = await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery });
  expect(posted.status).toBe(201);
  return { t, offer, connection, delivery, fresh: await makeOffer(t, browser) };
}

/** A snapshot of everything a refused call must leave as it was. */
async function observed(w: World) {
  const { t, offer, fresh, delivery } = w;
  return {
    inbox: (await call(t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token })).data,
    connected: (await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken })).data,
    waiting: (await call(t, "GET", `/v1/pairings/${fresh.id}/connection`, { token: fresh.browserToken })).data,
    receipt: (await call(t, "GET", `/v1/transactions/${delivery.id}/receipt`, { token: offer.browserToken })).data,
    usage: await t.usage(),
  };
}

interface Endpoint {
  name: string;
  method: string;
  path: string;
  token: string;
  /** Another valid credential of the same relay that must not open this endpoint. */
  foreign: string;
  body?: unknown;
}

function endpoints(w: World): Endpoint[] {
  const { offer, fresh, connection, delivery } = w;
  return [
    { name: "offer lookup", method: "GET", path: `/v1/pairings/${fresh.id}`, token: fresh.claimToken, foreign: fresh.browserToken },
    { name: "claim", method: "POST", path: `/v1/pairings/${fresh.id}/claim`, token: fresh.claimToken, foreign: offer.claimToken, body: claimBody(keys) },
    { name: "confirm", method: "POST", path: `/v1/pairings/${fresh.id}/confirm`, token: fresh.claimToken, foreign: fresh.browserToken, body: { proof: "a.b.c" } },
    { name: "offer state", method: "GET", path: `/v1/pairings/${fresh.id}/connection`, token: fresh.browserToken, foreign: fresh.claimToken },
    { name: "inbox", method: "GET", path: `/v1/devices/${keys.deviceId}/inbox`, token: keys.token, foreign: offer.browserToken },
    { name: "received", method: "POST", path: `/v1/transactions/${delivery.id}/received`, token: keys.token, foreign: offer.browserToken },
    { name: "receipt", method: "POST", path: `/v1/transactions/${delivery.id}/receipt`, token: keys.token, foreign: offer.browserToken, body: { receipt: "a.b.c" } },
    { name: "receipt read", method: "GET", path: `/v1/transactions/${delivery.id}/receipt`, token: offer.browserToken, foreign: keys.token },
    { name: "delivery", method: "POST", path: `/v1/connections/${connection.id}/transactions`, token: offer.browserToken, foreign: keys.token, body: delivery },
    { name: "disconnect", method: "DELETE", path: `/v1/connections/${connection.id}`, token: keys.token, foreign: offer.claimToken },
  ];
}

describe("requests refused without changing anything", () => {
  it("needs the right bearer credential on every endpoint", async () => {
    const w = await world();
    const before = await observed(w);
    for (const endpoint of endpoints(w)) {
      for (const headers of [
        {} as Record<string, string>,
        { Authorization: `Bearer ${endpoint.foreign}` },
        { Authorization: `Basic ${endpoint.token}` },
        { Authorization: `Bearer ${endpoint.token.slice(1)}` },
        { Authorization: `Bearer ${endpoint.token} ${endpoint.token}` },
      ]) {
        const reply = await call(w.t, endpoint.method, endpoint.path, { headers, body: endpoint.body });
        expect([endpoint.name, headers, reply.status, reply.data]).toEqual([endpoint.name, headers, 401, { error: RELAY_BAD_CREDENTIAL }]);
      }
    }
    expect(await observed(w)).toEqual(before);
  });

  it("answers unknown records and unknown paths with 404", async () => {
    const w = await world();
    const before = await observed(w);
    const unknown = randomUUID();
    for (const endpoint of endpoints(w)) {
      const path = endpoint.path.replace(/[0-9a-f]{8}-[0-9a-f-]{27}/, unknown);
      const reply = await call(w.t, endpoint.method, path, { token: endpoint.token, body: endpoint.body });
      // Ending a connection that is already gone succeeds: either side may have ended it first.
      expect([endpoint.name, reply.status]).toEqual([endpoint.name, endpoint.method === "DELETE" ? 200 : 404]);
    }
    expect((await call(w.t, "GET", `/v1/pairings/${unknown}`, { token: w.fresh.claimToken })).data.error).toBe(RELAY_OFFER_UNKNOWN);
    expect((await call(w.t, "GET", `/v1/transactions/${unknown}/receipt`, { token: keys.token })).data.error).toBe(RELAY_TRANSACTION_UNKNOWN);
    expect((await call(w.t, "POST", `/v1/connections/${unknown}/transactions`, { token: keys.token, body: w.delivery })).data.error).toBe(
      RELAY_CONNECTION_UNKNOWN,
    );

    for (const path of [
      `/v1/pairings/${w.fresh.id}/`,
      `/v1/pairings/${w.fresh.id}/claim/`,
      `/v1/pairings/not-a-uuid`,
      `/v1/pairings/${w.fresh.id}/cancel`,
      `/v2/pairings/${w.fresh.id}`,
      `/v1/offers/${w.fresh.id}`,
      `/v1/pairings/%E0%A4%A`,
      "/",
    ]) {
      expect([path, await call(w.t, "GET", path, { token: w.fresh.claimToken })]).toMatchObject([path, { status: 404, data: { error: RELAY_UNKNOWN_REQUEST } }]);
    }
    const wrongMethod = await call(w.t, "POST", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });
    expect(wrongMethod).toMatchObject({ status: 405, data: { error: RELAY_METHOD_NOT_ALLOWED } });
    expect(wrongMethod.headers.get("allow")).toBe("GET");
    expect((await call(w.t, "PUT", `/v1/transactions/${w.delivery.id}/receipt`, { token: keys.token })).headers.get("allow")).toBe("GET, POST");
    expect(await observed(w)).toEqual(before);
  });

  it("treats an offer past its 10 minutes as gone, then forgets it", async () => {
    const w = await world();
    const claimed = await makeOffer(w.t, browser);
    await call(w.t, "POST", `/v1/pairings/${claimed.id}/claim`, { token: claimed.claimToken, body: claimBody(keys) });
    w.t.advance(599_999);
    expect((await call(w.t, "GET", `/v1/pairings/${w.fresh.id}`, { token: w.fresh.claimToken })).status).toBe(200);
    w.t.advance(1);
    for (const offer of [w.fresh, claimed]) {
      for (const [method, action, body] of [
        ["GET", "", undefined],
        ["POST", "/claim", claimBody(keys)],
        ["POST", "/confirm", { proof: "a.b.c" }],
      ] as const) {
        const reply = await call(w.t, method, `/v1/pairings/${offer.id}${action}`, { token: offer.claimToken, body });
        expect([action, reply.status, reply.data]).toEqual([action, 410, { error: RELAY_OFFER_EXPIRED }]);
      }
      expect((await call(w.t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken })).status).toBe(410);
    }
    // The connection made from an offer does not expire with it.
    expect((await call(w.t, "GET", `/v1/pairings/${w.offer.id}/connection`, { token: w.offer.browserToken })).data.state).toBe("connected");
    w.t.advance(600_000);
    expect((await call(w.t, "GET", `/v1/pairings/${w.fresh.id}`, { token: w.fresh.claimToken })).status).toBe(404);
    expect((await w.t.usage()).offers).toBe(1);
  });

  it("refuses malformed bodies and keys", async () => {
    const w = await world();
    const before = await observed(w);
    const claim = claimBody(keys);
    const otherCurve = await exportJWK((await generateKeyPair("ES384", { extractable: true })).publicKey);
    const smallRsa = generateKeyPairSync("rsa", { modulusLength: 1024 }).publicKey.export({ format: "jwk" });
    const offCurve = { ...keys.signingPublic, y: keys.signingPublic.x };
    const path = `/v1/pairings/${w.fresh.id}/claim`;
    const cases: [string, Parameters<typeof call>[3], number, string][] = [
      ["not JSON", { raw: "{deviceId:" }, 400, RELAY_BAD_BODY],
      ["invalid UTF-8", { raw: new Uint8Array([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]) }, 400, RELAY_BAD_BODY],
      ["not declared JSON", { raw: JSON.stringify(claim), contentType: "text/plain" }, 415, RELAY_NOT_JSON],
      ["no body", {}, 415, RELAY_NOT_JSON],
      ["an array", { body: [claim] }, 400, RELAY_BAD_BODY],
      ["an extra member", { body: { ...claim, extra: 1 } }, 400, RELAY_BAD_BODY],
      ["a member missing", { body: { ...claim, deviceToken: undefined } }, 400, RELAY_BAD_BODY],
      ["a device id that is no UUID", { body: { ...claim, deviceId: "desktop-1" } }, 400, RELAY_BAD_BODY],
      ["a short device token", { body: { ...claim, deviceToken: keys.token.slice(1) } }, 400, RELAY_BAD_BODY],
      ["a signing key with alg", { body: { ...claim, signingPublic: { ...keys.signingPublic, alg: "ES256" } } }, 400, RELAY_BAD_BODY],
      ["a private signing key", { body: { ...claim, signingPublic: { ...keys.signingPublic, d: "AAAA" } } }, 400, RELAY_BAD_BODY],
      ["a P-384 key", { body: { ...claim, signingPublic: otherCurve } }, 400, RELAY_BAD_BODY],
      ["a point off the curve", { body: { ...claim, signingPublic: offCurve } }, 400, RELAY_BAD_KEY],
      ["a 1024-bit RSA key", { body: { ...claim, encryptionPublic: smallRsa } }, 400, RELAY_BAD_BODY],
      ["an RSA key as signing key", { body: { ...claim, signingPublic: keys.encryptionPublic } }, 400, RELAY_BAD_BODY],
    ];
    for (const [name, options, status, error] of cases) {
      const reply = await call(w.t, "POST", path, { token: w.fresh.claimToken, ...options });
      expect([name, reply.status, reply.data]).toEqual([name, status, { error }]);
    }

    const offerCases: [string, unknown][] = [
      ["protocol 2", { protocol: 2, browserPublic: browser.publicJwk }],
      ["a private key", { protocol: 1, browserPublic: browser.privateJwk }],
      ["no key", { protocol: 1 }],
    ];
    for (const [name, body] of offerCases) {
      const reply = await call(w.t, "POST", "/v1/pairings", { origin: WEBSITE, body });
      expect([name, reply.status]).toEqual([name, 400]);
    }

    const header = (fields: object) => Buffer.from(JSON.stringify(fields)).toString("base64url");
    const deliveryPath = `/v1/connections/${w.connection.id}/transactions`;
    const fresh = () => ({ ...w.delivery, id: randomUUID() });
    const deliveryCases: [string, unknown, string][] = [
      ["a signed, not encrypted, envelope", { ...fresh(), jwe: "a.b.c" }, RELAY_BAD_BODY],
      ["another envelope type", { ...fresh(), jwe: `${header({ alg: "RSA-OAEP-256", enc: "A256GCM", typ: "brastel-proof+jwe" })}.a.b.c.d` }, RELAY_APPLY_MALFORMED],
      ["another algorithm", { ...fresh(), jwe: `${header({ alg: "RSA1_5", enc: "A256GCM", typ: "brastel-apply+jwe" })}.a.b.c.d` }, RELAY_APPLY_MALFORMED],
      ["a header that is no JSON", { ...fresh(), jwe: "bm90IGpzb24.a.b.c.d" }, RELAY_APPLY_MALFORMED],
      ["an upper-case digest", { ...fresh(), digest: w.delivery.digest.toUpperCase() }, RELAY_BAD_BODY],
      ["a negative revision", { ...fresh(), revision: -1 }, RELAY_BAD_BODY],
      ["an id that is no UUID", { ...fresh(), id: "delivery-1" }, RELAY_BAD_BODY],
    ];
    for (const [name, body, error] of deliveryCases) {
      const reply = await call(w.t, "POST", deliveryPath, { token: w.offer.browserToken, body });
      expect([name, reply.status, reply.data]).toEqual([name, 400, { error }]);
    }
    // Calls without a body take none.
    const withBody = await call(w.t, "POST", `/v1/transactions/${w.delivery.id}/received`, { token: keys.token, body: {} });
    expect(withBody).toMatchObject({ status: 400, data: { error: RELAY_BAD_BODY } });
    expect(await observed(w)).toEqual(before);
  });
});

describe("sizes", () => {
  const maximalJwe = (length: number) => {
    const header = Buffer.from(JSON.stringify({ alg: "RSA-OAEP-256", enc: "A256GCM", typ: "brastel-apply+jwe" })).toString("base64url");
    const head = `${header}.a.b.`;
    return `${head}${"c".repeat(length - head.length - 2)}.d`;
  };

  it("carries a maximal delivery in an inbox answer the host accepts, and refuses anything larger", async () => {
    const w = await world();
    const path = `/v1/connections/${w.connection.id}/transactions`;
    // The queued delivery expires, so the maximal one is first in the inbox.
    w.t.advance(600_000);

    const jwe = maximalJwe(APPLY_ENVELOPE_LIMIT);
    const largest = { id: randomUUID(), revision: Number.MAX_SAFE_INTEGER, digest: "f".repeat(64), jwe };
    expect((await call(w.t, "POST", path, { token: w.offer.browserToken, body: largest })).status).toBe(201);
    const response = await fetch(`${w.t.url}/v1/devices/${keys.deviceId}/inbox`, { headers: { Authorization: `Bearer ${keys.token}` } });
    const text = await response.text();
    expect(text.length).toBeLessThanOrEqual(HOST_ANSWER_LIMIT);
    expect(JSON.parse(text).transaction.jwe).toBe(jwe);

    // A larger body is refused on its announced length, before any of it is read.
    const announced = await new Promise<[number, string]>((resolve, reject) => {
      const request = httpRequest(`${w.t.url}${path}`, {
        method: "POST",
        headers: {
          Authorization: `Bearer ${w.offer.browserToken}`,
          "Content-Type": "application/json",
          "Content-Length": String(TRANSACTION_BODY_LIMIT + 1),
        },
      });
      request.on("response", (response) => {
        let text = "";
        response.on("data", (chunk: Buffer) => (text += chunk.toString()));
        response.on("end", () => resolve([response.statusCode ?? 0, text]));
      });
      request.on("error", reject);
      request.flushHeaders();
    });
    expect(announced).toEqual([413, JSON.stringify({ error: RELAY_BODY_TOO_LARGE })]);
  }, 30_000);

  it("caps the desktop's bodies as the host does, announced or streamed", async () => {
    const t = await relay();
    const offer = await makeOffer(t, browser);
    const path = `/v1/pairings/${offer.id}/claim`;
    const body = JSON.stringify(claimBody(keys));
    const atLimit = body.padEnd(65_536, " ");
    expect((await call(t, "POST", path, { token: offer.claimToken, raw: atLimit })).status).toBe(200);
    expect((await call(t, "POST", path, { token: offer.claimToken, raw: `${atLimit} ` })).status).toBe(413);

    const streamed = new ReadableStream<Uint8Array>({
      start(controller) {
        for (let i = 0; i < 9; i += 1) controller.enqueue(new TextEncoder().encode(" ".repeat(8_192)));
        controller.close();
      },
    });
    const response = await fetch(`${t.url}${path}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${offer.claimToken}`, "Content-Type": "application/json" },
      body: streamed,
      duplex: "half",
    } as RequestInit);
    expect([response.status, await response.json()]).toEqual([413, { error: RELAY_BODY_TOO_LARGE }]);
  });
});

describe("limits", () => {
  it("refuses new offers, connections and deliveries past their caps, and takes them again once room is made", async () => {
    const w = await world({ offers: 2, connections: 1, pendingTransactions: 1, storedCharacters: 150_000 });
    // Two offers wait: the one the world left and one more.
    const second = await makeOffer(w.t, browser);
    const third = await call(w.t, "POST", "/v1/pairings", { origin: WEBSITE, body: { protocol: 1, browserPublic: browser.publicJwk } });
    expect(third).toMatchObject({ status: 429, data: { error: RELAY_BUSY } });

    const otherKeys = await generateDeviceKeys();
    await expect(pairDesktop(w.t, second, otherKeys)).rejects.toThrow(/confirm refused: 429/);

    const deliveries = `/v1/connections/${w.connection.id}/transactions`;
    const next = await makeDelivery(browser, w.connection, keys.encryptionPublic, w.t.now(), 2);
    expect((await call(w.t, "POST", deliveries, { token: w.offer.browserToken, body: next })).status).toBe(429);
    await call(w.t, "POST", `/v1/transactions/${w.delivery.id}/received`, { token: keys.token });
    w.t.advance(600_000);
    expect((await call(w.t, "POST", "/v1/pairings", { origin: WEBSITE, body: { protocol: 1, browserPublic: browser.publicJwk } })).status).toBe(201);

    const large = { ...next, jwe: `${next.jwe.split(".")[0]}.a.b.${"c".repeat(150_000)}.d` };
    expect(await call(w.t, "POST", deliveries, { token: w.offer.browserToken, body: large })).toMatchObject({
      status: 507,
      data: { error: RELAY_STORAGE_FULL },
    });
    expect((await call(w.t, "POST", deliveries, { token: w.offer.browserToken, body: next })).status).toBe(201);
  });
});

describe("browsers", () => {
  it("lets the configured website read answers and refuses every other origin", async () => {
    const w = await world();
    const inbox = `/v1/pairings/${w.offer.id}/connection`;
    const allowed = await call(w.t, "GET", inbox, { token: w.offer.browserToken, origin: WEBSITE });
    expect([allowed.status, allowed.headers.get("access-control-allow-origin")]).toEqual([200, WEBSITE]);
    expect(allowed.headers.get("vary")).toBe("Origin");

    for (const origin of ["http://localhost:3001", "https://localhost:3000", "http://evil.example", "null"]) {
      const refused = await call(w.t, "GET", inbox, { token: w.offer.browserToken, origin });
      expect([origin, refused.status, refused.data, refused.headers.get("access-control-allow-origin")]).toEqual([
        origin,
        403,
        { error: RELAY_ORIGIN_REFUSED },
        null,
      ]);
      const offer = await call(w.t, "POST", "/v1/pairings", { origin, body: { protocol: 1, browserPublic: browser.publicJwk } });
      expect(offer.status).toBe(403);
    }
    // An offer needs the website that makes it.
    expect((await call(w.t, "POST", "/v1/pairings", { body: { protocol: 1, browserPublic: browser.publicJwk } })).status).toBe(403);

    const preflight = (origin: string) =>
      call(w.t, "OPTIONS", `/v1/connections/${w.connection.id}/transactions`, {
        origin,
        headers: { "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type" },
      });
    const granted = await preflight(WEBSITE);
    expect(granted.status).toBe(204);
    expect(Object.fromEntries([...granted.headers].filter(([name]) => name.startsWith("access-control-")))).toEqual({
      "access-control-allow-origin": WEBSITE,
      "access-control-allow-methods": "GET, POST, DELETE",
      "access-control-allow-headers": "Authorization, Content-Type",
      "access-control-max-age": "600",
    });
    const denied = await preflight("http://evil.example");
    expect([denied.status, denied.headers.get("access-control-allow-origin")]).toEqual([403, null]);
  });
});

describe("service", () => {
  it("logs one line per request with method, path and status and never a credential", async () => {
    const w = await world();
    await call(w.t, "GET", `/v1/devices/${keys.deviceId}/inbox?token=${keys.token}`, { token: keys.token });
    await call(w.t, "GET", `/v1/pairings/${w.fresh.id}`, { token: w.offer.claimToken });
    const pairingLine = new RegExp(`^GET /v1/pairings/${w.fresh.id} 401 [0-9]+ms$`);
    await w.t.waitForLog(() => pairingLine.test(w.t.relayLines().at(-1) ?? ""));
    const logs = w.t.relayLines();
    expect(logs.at(-2)).toMatch(new RegExp(`^GET /v1/devices/${keys.deviceId}/inbox 200 [0-9]+ms$`));
    expect(logs.at(-1)).toMatch(pairingLine);
    const everything = w.t.log();
    for (const secret of [keys.token, w.offer.claimToken, w.offer.browserToken, w.fresh.claimToken, w.fresh.browserToken]) {
      expect(everything).not.toContain(secret);
    }
    expect(logs.length).toBeGreaterThanOrEqual(8);
  });

  it("with timed logging, starts each line with its arrival and end on the wall clock and ends it with the answer's size", async () => {
    const timed = (test = await startTestRelay({}, { settings: { logTimes: true } }));
    // A long-lived process's monotonic clock drifts away from the wall clock; the stamps must
    // follow the wall clock, here set a day past what the process saw at its start.
    timed.advance(86_400_000);
    const answer = await fetch(`${timed.url}/v1/devices/${keys.deviceId}/inbox`, { headers: { Authorization: `Bearer ${keys.token}` } });
    const size = (await answer.arrayBuffer()).byteLength;
    const pattern = new RegExp(`^([0-9]+\\.[0-9]) ([0-9]+\\.[0-9]) GET /v1/devices/${keys.deviceId}/inbox [0-9]{3} [0-9]+ms ([0-9]+)B$`);
    await timed.waitForLog(() => timed.relayLines().some((line) => pattern.test(line)));
    const lines = timed.relayLines();
    const match = pattern.exec(lines.at(-1) ?? "");
    expect(match, lines.join("\n")).not.toBeNull();
    const [arrived, ended] = [Number(match![1]), Number(match![2])];
    expect(arrived).toBe(timed.now());
    expect(arrived).toBeLessThanOrEqual(ended);
    expect(ended).toBeLessThan(arrived + 1_000);
    expect(Number(match![3])).toBe(size);
    expect(timed.log()).not.toContain(keys.token);
  });

  it("stops taking connections once stopped", async () => {
    const t = await relay();
    expect(await t.stop()).toBe(0);
    await expect(fetch(`${t.url}/v1/pairings`, { method: "POST" })).rejects.toThrow();
  });
});
