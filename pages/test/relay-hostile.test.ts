// Hostile and broken requests: each gets a clear 4xx with an `error` text and changes nothing,
// whatever the parser, the router, the schemas or the database would have made of it. Rate
// limits answer 429 with Retry-After, and a desktop polling every 2 seconds never meets one.
import { connect } from "node:net";
import { randomUUID } from "node:crypto";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { generateDeviceKeys, type DeviceKeys, type WebsiteConnection } from "../src/shared/envelope";
import {
  RELAY_BAD_BODY,
  RELAY_BAD_CREDENTIAL,
  RELAY_BODY_TOO_LARGE,
  RELAY_HEADERS_TOO_LARGE,
  RELAY_MALFORMED_REQUEST,
  RELAY_METHOD_NOT_ALLOWED,
  RELAY_ORIGIN_REFUSED,
  RELAY_RATE_LIMITED,
  RELAY_UNKNOWN_REQUEST,
} from "../src/shared/relay-messages";
import {
  DEFAULT_RATE_LIMITS,
  ENGINE,
  WEBSITE,
  call,
  claimBody,
  makeDelivery,
  makeOffer,
  pairDesktop,
  signingPair,
  startTestRelay,
  type BrowserKeys,
  type Call,
  type Delivery,
  type Offer,
  type TestRelay,
} from "./relayHarness";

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

interface World {
  t: TestRelay;
  offer: Offer;
  connection: WebsiteConnection;
  delivery: Delivery;
  fresh: Offer;
}

async function world(rateLimited = false): Promise<World> {
  const t = (test = await startTestRelay({}, rateLimited ? { rateLimits: "service" } : {}));
  const offer = await makeOffer(t, browser);
  const connection = await pairDesktop(t, offer, keys);
  const delivery = await makeDelivery(browser, connection, keys.encryptionPublic, t.now());
  expect((await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery })).status).toBe(201);
  return { t, offer, connection, delivery, fresh: await makeOffer(t, browser) };
}

/** Everything a refused request must leave as it was, read through the relay and its database. */
async function observed({ t, offer, fresh, delivery }: World) {
  return {
    tables: await t.database.tables(),
    inbox: (await call(t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token })).data,
    connected: (await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken })).data,
    waiting: (await call(t, "GET", `/v1/pairings/${fresh.id}/connection`, { token: fresh.browserToken })).data,
    receipt: (await call(t, "GET", `/v1/transactions/${delivery.id}/receipt`, { token: offer.browserToken })).data,
  };
}

/** `count` chunks of `size` spaces in HTTP's chunked coding. */
function chunks(count: number, size: number): string {
  return `${size.toString(16)}\r\n${" ".repeat(size)}\r\n`.repeat(count);
}

/** Bytes written as they are to the relay's socket; the status line and the body that come back. */
function raw(t: TestRelay, bytes: string | Buffer): Promise<{ status: number; body: string; head: string }> {
  const { port } = new URL(t.url);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(port), "127.0.0.1");
    let answer = "";
    socket.setTimeout(10_000, () => socket.destroy(new Error("no answer")));
    socket.on("data", (chunk) => (answer += chunk.toString("latin1")));
    socket.on("error", reject);
    socket.on("close", () => {
      const [head, body = ""] = answer.split("\r\n\r\n");
      resolve({ status: Number(/^HTTP\/1\.1 ([0-9]{3})/.exec(head)?.[1] ?? 0), body: Buffer.from(body, "latin1").toString("utf8"), head });
    });
    socket.end(bytes);
  });
}

describe(`hostile requests (${ENGINE})`, () => {
  it("are refused with a clear error and leave everything as it was", async () => {
    const w = await world();
    const before = await observed(w);
    const inbox = `/v1/devices/${keys.deviceId}/inbox`;
    const claimPath = `/v1/pairings/${w.fresh.id}/claim`;
    const deliveries = `/v1/connections/${w.connection.id}/transactions`;
    const host = "Host: relay\r\n";

    const rawCases: [name: string, bytes: string | Buffer, status: number, error: string][] = [
      ["headers past the cap", `GET ${inbox} HTTP/1.1\r\n${host}Authorization: Bearer ${keys.token}\r\nX-Pad: ${"a".repeat(9_000)}\r\n\r\n`, 431, RELAY_HEADERS_TOO_LARGE],
      ["a path past the cap", `GET /v1/pairings/${"a".repeat(9_000)} HTTP/1.1\r\n${host}\r\n`, 431, RELAY_HEADERS_TOO_LARGE],
      ["a broken request line", `GET /v1/pairings /x HTTP/1.1\r\n${host}\r\n`, 400, RELAY_MALFORMED_REQUEST],
      ["a header name with a space", `GET ${inbox} HTTP/1.1\r\n${host}Bad Header: x\r\n\r\n`, 400, RELAY_MALFORMED_REQUEST],
      ["an invented method", `BREW ${inbox} HTTP/1.1\r\n${host}\r\n`, 400, RELAY_MALFORMED_REQUEST],
      ["two different lengths", `POST /v1/pairings HTTP/1.1\r\n${host}Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}`, 400, RELAY_MALFORMED_REQUEST],
      ["a length and chunks together", `POST ${claimPath} HTTP/1.1\r\n${host}Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`, 400, RELAY_MALFORMED_REQUEST],
      ["a NUL in the path", Buffer.from(`GET /v1/pairings/\0 HTTP/1.1\r\n${host}\r\n`, "latin1"), 400, RELAY_MALFORMED_REQUEST],
      ["a body on a call without one", `GET ${inbox} HTTP/1.1\r\n${host}Authorization: Bearer ${keys.token}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`, 400, RELAY_BAD_BODY],
      ["a chunked body past the cap", `POST ${claimPath} HTTP/1.1\r\n${host}Authorization: Bearer ${w.fresh.claimToken}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n${chunks(5, 16_384)}0\r\n\r\n`, 413, RELAY_BODY_TOO_LARGE],
    ];
    for (const [name, bytes, status, error] of rawCases) {
      const answer = await raw(w.t, bytes);
      expect([name, answer.status, answer.body === "" ? null : JSON.parse(answer.body)]).toEqual([name, status, { error }]);
    }

    const claim = claimBody(keys);
    const nested = "[".repeat(30_000) + "]".repeat(30_000);
    const fetchCases: [name: string, method: string, path: string, options: Call, status: number, error: string][] = [
      ["SQL in an id", "GET", `/v1/pairings/'%20OR%201=1--`, { token: w.fresh.claimToken }, 404, RELAY_UNKNOWN_REQUEST],
      ["SQL in a device id", "GET", `/v1/devices/1;DROP%20TABLE%20connections/inbox`, { token: keys.token }, 404, RELAY_UNKNOWN_REQUEST],
      ["SQL as the credential", "GET", inbox, { headers: { Authorization: "Bearer ' OR ''='" } }, 401, RELAY_BAD_CREDENTIAL],
      ["SQL in a body member", "POST", claimPath, { token: w.fresh.claimToken, body: { ...claim, deviceId: "x'); DELETE FROM offers;--" } }, 400, RELAY_BAD_BODY],
      ["SQL in a digest", "POST", deliveries, { token: w.offer.browserToken, body: { ...w.delivery, id: randomUUID(), digest: "'); DELETE FROM transactions;--" } }, 400, RELAY_BAD_BODY],
      ["a prototype member", "POST", claimPath, { token: w.fresh.claimToken, raw: JSON.stringify(claim).replace("{", '{"__proto__":{"deviceId":"x"},') }, 400, RELAY_BAD_BODY],
      ["JSON nested 30,000 deep", "POST", claimPath, { token: w.fresh.claimToken, raw: nested }, 400, RELAY_BAD_BODY],
      ["a revision past any integer", "POST", deliveries, { token: w.offer.browserToken, raw: JSON.stringify({ ...w.delivery, id: randomUUID() }).replace(/"revision":[0-9]+/, '"revision":1e400') }, 400, RELAY_BAD_BODY],
      ["another website", "POST", "/v1/pairings", { origin: "https://evil.example", body: { protocol: 1, browserPublic: browser.publicJwk } }, 403, RELAY_ORIGIN_REFUSED],
      ["an origin with a path", "GET", inbox, { token: keys.token, origin: `${WEBSITE}/editor` }, 403, RELAY_ORIGIN_REFUSED],
      ["the wrong method", "PUT", inbox, { token: keys.token }, 405, RELAY_METHOD_NOT_ALLOWED],
      ["a claim token used as a device token", "GET", inbox, { token: w.fresh.claimToken }, 401, RELAY_BAD_CREDENTIAL],
    ];
    for (const [name, method, path, options, status, error] of fetchCases) {
      const reply = await call(w.t, method, path, options);
      expect([name, reply.status, reply.data]).toEqual([name, status, { error }]);
    }
    expect(await observed(w)).toEqual(before);
  }, 60_000);

  it("keeps no credential in the clear: the database holds their digests only", async () => {
    const w = await world();
    const stored = JSON.stringify(await observed(w));
    for (const token of [keys.token, w.offer.claimToken, w.offer.browserToken, w.fresh.claimToken, w.fresh.browserToken]) {
      expect(stored).not.toContain(token);
    }
  });
});

describe(`rate limits (${ENGINE})`, () => {
  it("never limit a desktop polling every 2 seconds, nor two hundred of them behind one address", async () => {
    const w = await world(true);
    for (let poll = 0; poll < 300; poll += 1) {
      const reply = await call(w.t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });
      expect([poll, reply.status]).toEqual([poll, 200]);
      // Within the same 2 s, 199 other desktops' polls from the same address.
      if (poll === 150) {
        for (let other = 0; other < 199; other += 1) {
          const refused = await call(w.t, "GET", `/v1/devices/${randomUUID()}/inbox`, { token: "A".repeat(42) + String(other % 10) });
          expect(refused.status).toBe(404);
        }
      }
      w.t.advance(2_000);
    }
  }, 60_000);

  it("answer a flood from one credential or one address with 429 and Retry-After, and take nothing from it", async () => {
    const w = await world(true);
    const inbox = () => call(w.t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });
    // The desktop's burst is spent, then one more is refused.
    let answered = 0;
    for (let reply = await inbox(); reply.status === 200; reply = await inbox()) answered += 1;
    expect(answered).toBe(DEFAULT_RATE_LIMITS.perToken.burst);
    const limited = await inbox();
    expect(limited.status).toBe(429);
    expect([limited.status, limited.data, limited.headers.get("retry-after")]).toEqual([429, { error: RELAY_RATE_LIMITED }, "1"]);
    // Another credential from the same address is not held back by it; time gives the first back.
    expect((await call(w.t, "GET", `/v1/pairings/${w.fresh.id}`, { token: w.fresh.claimToken })).status).toBe(200);
    w.t.advance(1_000);
    expect((await inbox()).status).toBe(200);

    // New offers: a burst, then one every 5 seconds per address.
    const offers = (await w.t.usage()).offers;
    const statuses: number[] = [];
    for (let attempt = 0; attempt < DEFAULT_RATE_LIMITS.offersPerClient.burst + 5; attempt += 1) {
      statuses.push((await call(w.t, "POST", "/v1/pairings", { origin: WEBSITE, body: { protocol: 1, browserPublic: browser.publicJwk } })).status);
    }
    const made = statuses.filter((status) => status === 201).length;
    expect(statuses.slice(made).every((status) => status === 429)).toBe(true);
    expect((await w.t.usage()).offers).toBe(offers + made);
    const refused = await call(w.t, "POST", "/v1/pairings", { origin: WEBSITE, body: { protocol: 1, browserPublic: browser.publicJwk } });
    expect(refused.headers.get("retry-after")).toBe("5");
  }, 60_000);
});
