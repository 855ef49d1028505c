// What one hostile client must not be able to do to everyone else: stall the service with a body
// that is costly to parse, hold its memory with uploads left open, or pair from a whole IPv6
// network as if from many clients. A client that simply goes away is no failure of the service.
import { readFileSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { generateDeviceKeys, type DeviceKeys } from "../src/shared/envelope";
import { RELAY_BAD_BODY, RELAY_RATE_LIMITED } from "../src/shared/relay-messages";
import { ENGINE, WEBSITE, call, makeOffer, pairDesktop, signingPair, startTestRelay, type BrowserKeys, type TestRelay } from "./relayHarness";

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

/** The service's resident memory in MiB. */
function residentMiB(site: TestRelay): number {
  const status = readFileSync(`/proc/${site.child.pid}/status`, "utf8");
  return Number(/VmRSS:\s+([0-9]+) kB/.exec(status)![1]) / 1024;
}

/** A connection that sends `head` and then what it is told to, and collects what comes back. */
function rawConnection(site: TestRelay, head: string): { socket: Socket; received: () => string; closed: Promise<void> } {
  const socket = connect(site.port, "127.0.0.1");
  let text = "";
  socket.on("data", (chunk: Buffer) => (text += chunk.toString()));
  socket.on("error", () => {});
  const closed = new Promise<void>((done) => socket.on("close", () => done()));
  socket.write(head);
  return { socket, received: () => text, closed };
}

async function until(done: () => boolean, limitMs = 10_000): Promise<void> {
  const started = Date.now();
  while (!done()) {
    if (Date.now() - started > limitMs) throw new Error("waited in vain");
    await new Promise((wait) => setTimeout(wait, 20));
  }
}

async function paired(site: TestRelay) {
  const offer = await makeOffer(site, browser);
  const connection = await pairDesktop(site, offer, keys);
  return { offer, connection };
}

describe(`one hostile client (${ENGINE})`, () => {
  it("sends 25 MB of nested arrays: refused at once, while everyone else is answered and memory stays low", async () => {
    const site = (test = await startTestRelay());
    const { offer, connection } = await paired(site);
    const nested = "[".repeat(12_500_000) + "]".repeat(12_500_000);
    const before = residentMiB(site);
    const upload = call(site, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, raw: nested });
    let slowest = 0;
    for (let poll = 0; poll < 20; poll += 1) {
      const started = performance.now();
      const answer = await call(site, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });
      expect(answer.status).toBe(200);
      slowest = Math.max(slowest, performance.now() - started);
    }
    const refused = await upload;
    expect([refused.status, refused.data]).toEqual([400, { error: RELAY_BAD_BODY }]);
    expect(slowest).toBeLessThan(1_000);
    // The body itself is read (25 MB), but no tree is built from it.
    expect(residentMiB(site) - before).toBeLessThan(120);
  }, 60_000);

  it("holds uploads open one byte short: a few are read at once, the rest refused, and the memory goes back", async () => {
    const site = (test = await startTestRelay());
    const { offer, connection } = await paired(site);
    const head =
      `POST /v1/connections/${connection.id}/transactions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${offer.browserToken}\r\n` +
      `Content-Type: application/json\r\nContent-Length: 25000000\r\n\r\n`;
    const uploads = Array.from({ length: 6 }, () => rawConnection(site, `${head}{"id":"`));
    await until(() => uploads.filter((upload) => upload.received().startsWith("HTTP/1.1 429")).length >= 4);
    const refused = uploads.find((upload) => upload.received().startsWith("HTTP/1.1 429"))!;
    expect(refused.received()).toContain("Retry-After: 1");
    expect(refused.received()).toContain(JSON.stringify({ error: RELAY_RATE_LIMITED }));
    const held = uploads.filter((upload) => upload.received() === "");
    expect(held).toHaveLength(2);
    for (const upload of uploads) upload.socket.destroy();
    await Promise.all(uploads.map((upload) => upload.closed));
    // Given back: a new upload of the same client is read again.
    const again = await call(site, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, raw: "{}" });
    expect(again.status).toBe(400);
    await until(() => residentMiB(site) < 120, 10_000);
  }, 60_000);

  it("pairs from many addresses of one IPv6 network: the offer limit counts the /64", async () => {
    const site = (test = await startTestRelay({}, {
      settings: { trustedProxies: ["127.0.0.1"] },
      rateLimits: { offersPerClient: { burst: 2, perSecond: 0.001 } },
    }));
    const offerFrom = (address: string) =>
      call(site, "POST", "/v1/pairings", { origin: WEBSITE, headers: { "X-Forwarded-For": address }, body: { protocol: 1, browserPublic: browser.publicJwk } });
    expect((await offerFrom("2001:db8:1:2::1")).status).toBe(201);
    expect((await offerFrom("2001:db8:1:2::2")).status).toBe(201);
    const third = await offerFrom("2001:db8:1:2:ffff::3");
    expect([third.status, third.data]).toEqual([429, { error: RELAY_RATE_LIMITED }]);
    expect(third.headers.get("retry-after")).not.toBeNull();
    expect((await offerFrom("2001:db8:1:3::1")).status).toBe(201);
    // Only the hop the proxy wrote is believed: what the client put before it changes nothing.
    expect((await offerFrom("198.51.100.1, 2001:db8:1:2::4")).status).toBe(429);
  });

  it("goes away in the middle of an upload: logged as aborted, not as a failure of the service", async () => {
    const site = (test = await startTestRelay());
    const { offer, connection } = await paired(site);
    const upload = rawConnection(
      site,
      `POST /v1/connections/${connection.id}/transactions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${offer.browserToken}\r\n` +
        `Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"id":`,
    );
    await new Promise((wait) => setTimeout(wait, 100));
    upload.socket.destroy();
    await site.waitForLog((log) => log.includes(`POST /v1/connections/${connection.id}/transactions aborted`));
    expect(site.log()).not.toContain("internal failure");
  });
});
