import { afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  generateDeviceKeys,
  openApplyEnvelope,
  openChallenge,
  signProof,
  signReceipt,
  verifyReceipt,
  type DeviceKeys,
  type ReceiptPayload,
  type ChallengePayload,
  type WebsiteConnection,
} from "../src/shared/envelope";
import {
  RELAY_DEVICE_CONFLICT,
  RELAY_DEVICE_UNKNOWN,
  RELAY_OFFER_USED,
  RELAY_PROOF_INVALID,
  RELAY_RECEIPT_INVALID,
  RELAY_TRANSACTION_ANSWERED,
  RELAY_TRANSACTION_EXPIRED,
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
  type TestRelay,
} from "./relayHarness";

let keys: DeviceKeys;
let otherKeys: DeviceKeys;
let browser: BrowserKeys;
let test: TestRelay | undefined;

beforeAll(async () => {
  [keys, otherKeys, browser] = await Promise.all([generateDeviceKeys(), generateDeviceKeys(), signingPair()]);
}, 30_000);

afterEach(async () => {
  await test?.close();
  test = undefined;
});

async function relay(): Promise<TestRelay> {
  test = await startTestRelay();
  return test;
}

async function receiptFor(delivery: Delivery, connection: WebsiteConnection, status: ReceiptPayload["status"] = "applied") {
  return signReceipt(
    {
      protocol: 1,
      id: delivery.id,
      connectionId: connection.id,
      deviceId: keys.deviceId,
      revision: delivery.revision,
      digest: delivery.digest,
      status,
      screens: [{ name: "HDMI-1", ready: true, error: null }],
      message: "已应用到 1 块屏幕。",
      appliedAt: Date.now(),
    },
    keys,
  );
}

describe("pairing", () => {
  it("turns an offer into a connection both sides agree on", async () => {
    const t = await relay();
    const offer = await makeOffer(t, browser);
    expect(offer.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(offer.claimToken).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(offer.expiresAt).toBe(t.now() + 600_000);

    const looked = await call(t, "GET", `/v1/pairings/${offer.id}`, { token: offer.claimToken });
    expect(looked).toMatchObject({ status: 200, data: { protocol: 1, origin: WEBSITE, browserPublic: browser.publicJwk, expiresAt: offer.expiresAt } });
    // The desktop overlays the link's members with these: an id or claim token here would replace its own.
    expect(Object.keys(looked.data).sort()).toEqual(["browserPublic", "expiresAt", "origin", "protocol"]);

    const waiting = await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken });
    expect(waiting.data).toEqual({ state: "waiting", expiresAt: offer.expiresAt, connection: null });

    const connection = await pairDesktop(t, offer, keys);
    expect(Object.keys(connection).sort()).toEqual(["browserPublic", "deviceId", "id", "origin", "signingPublic"]);
    expect(connection).toMatchObject({ origin: WEBSITE, browserPublic: browser.publicJwk, deviceId: keys.deviceId, signingPublic: keys.signingPublic });

    const seen = await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken });
    expect(seen.data).toEqual({
      state: "connected",
      expiresAt: offer.expiresAt,
      connection: { ...connection, encryptionPublic: keys.encryptionPublic },
    });
    // The offer is spent: the desktop treats 410 as gone.
    const again = await call(t, "GET", `/v1/pairings/${offer.id}`, { token: offer.claimToken });
    expect(again).toMatchObject({ status: 410, data: { error: RELAY_OFFER_USED } });
  });

  it("accepts the id in every spelling a link may use and puts that spelling into the challenge", async () => {
    const t = await relay();
    const offer = await makeOffer(t, browser);
    const bare = offer.id.replaceAll("-", "").toUpperCase();
    const connection = await pairDesktop(t, offer, keys, bare);
    expect(connection.deviceId).toBe(keys.deviceId);

    const braced = await makeOffer(t, browser);
    // A WHATWG URL writes the braces of a path percent-encoded.
    const claimed = await call(t, "POST", `/v1/pairings/%7B${braced.id}%7D/claim`, { token: braced.claimToken, body: claimBody(keys) });
    expect(((await openChallenge(claimed.data.challenge, keys)) as ChallengePayload).id).toBe(`{${braced.id}}`);
  });

  it("refuses a proof signed by another key, a stale proof and a proof of another challenge", async () => {
    const t = await relay();
    const offer = await makeOffer(t, browser);
    const claimPath = `/v1/pairings/${offer.id}/claim`;
    const confirmPath = `/v1/pairings/${offer.id}/confirm`;
    const first = await call(t, "POST", claimPath, { token: offer.claimToken, body: claimBody(keys) });
    const firstChallenge = (await openChallenge(first.data.challenge, keys)) as ChallengePayload;

    const forged = await call(t, "POST", confirmPath, { token: offer.claimToken, body: { proof: await signProof(firstChallenge, otherKeys) } });
    expect(forged).toMatchObject({ status: 400, data: { error: RELAY_PROOF_INVALID } });
    const altered = await call(t, "POST", confirmPath, {
      token: offer.claimToken,
      body: { proof: await signProof({ ...firstChallenge, origin: "http://evil.example" }, keys) },
    });
    expect(altered).toMatchObject({ status: 400, data: { error: RELAY_PROOF_INVALID } });

    // A second claim makes a new challenge; the proof of the first no longer counts.
    const second = await call(t, "POST", claimPath, { token: offer.claimToken, body: claimBody(keys) });
    const secondChallenge = (await openChallenge(second.data.challenge, keys)) as ChallengePayload;
    expect(secondChallenge.nonce).not.toBe(firstChallenge.nonce);
    const stale = await call(t, "POST", confirmPath, { token: offer.claimToken, body: { proof: await signProof(firstChallenge, keys) } });
    expect(stale).toMatchObject({ status: 400, data: { error: RELAY_PROOF_INVALID } });

    const state = await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken });
    expect(state.data.state).toBe("claimed");
    const good = await call(t, "POST", confirmPath, { token: offer.claimToken, body: { proof: await signProof(secondChallenge, keys) } });
    expect(good.status).toBe(200);
  });

  it("keeps one connection per desktop and refuses its id under another credential", async () => {
    const t = await relay();
    const firstOffer = await makeOffer(t, browser);
    const first = await pairDesktop(t, firstOffer, keys);

    const intruder = await makeOffer(t, browser);
    const refused = await call(t, "POST", `/v1/pairings/${intruder.id}/claim`, {
      token: intruder.claimToken,
      body: { ...claimBody(otherKeys), deviceId: keys.deviceId },
    });
    expect(refused).toMatchObject({ status: 409, data: { error: RELAY_DEVICE_CONFLICT } });

    const secondOffer = await makeOffer(t, browser);
    const second = await pairDesktop(t, secondOffer, keys);
    expect(second.id).not.toBe(first.id);
    // The replaced connection is gone for its browser too.
    const old = await call(t, "GET", `/v1/pairings/${firstOffer.id}/connection`, { token: firstOffer.browserToken });
    expect(old.status).toBe(404);
    const delivery = await makeDelivery(browser, first, keys.encryptionPublic, t.now());
    const posted = await call(t, "POST", `/v1/connections/${first.id}/transactions`, { token: firstOffer.browserToken, body: delivery });
    expect(posted.status).toBe(404);
  });
});

describe("deliveries", () => {
  async function connected(t: TestRelay): Promise<{ offer: Offer; connection: WebsiteConnection }> {
    const offer = await makeOffer(t, browser);
    return { offer, connection: await pairDesktop(t, offer, keys) };
  }

  const inbox = (t: TestRelay) => call(t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token });

  it("carries a delivery to the desktop and its receipt back to the browser", async () => {
    const t = await relay();
    const { offer, connection } = await connected(t);
    const delivery = await makeDelivery(browser, connection, keys.encryptionPublic, t.now());
    const posted = await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery });
    expect(posted).toMatchObject({ status: 201, data: { id: delivery.id, state: "queued" } });

    const listed = await inbox(t);
    expect(listed.data.transaction).toEqual({ ...delivery, connectionId: connection.id, deviceId: keys.deviceId });
    const payload = await openApplyEnvelope(listed.data.transaction.jwe, keys, connection, t.now());
    expect(payload.id).toBe(delivery.id);

    const receiptPath = `/v1/transactions/${delivery.id}/receipt`;
    const received = await call(t, "POST", `/v1/transactions/${delivery.id}/received`, { token: keys.token });
    expect(received).toMatchObject({ status: 200, data: {} });
    expect((await call(t, "GET", receiptPath, { token: offer.browserToken })).data).toEqual({ state: "received", receipt: null });
    // Received but unanswered stays in the inbox: the next poll answers it from the stored receipt.
    expect((await inbox(t)).data.transaction.id).toBe(delivery.id);

    const receipt = await receiptFor(delivery, connection);
    expect((await call(t, "POST", receiptPath, { token: keys.token, body: { receipt } })).status).toBe(200);
    const read = await call(t, "GET", receiptPath, { token: offer.browserToken });
    expect(read.data).toEqual({ state: "answered", receipt });
    await expect(verifyReceipt(read.data.receipt, connection, delivery)).resolves.toMatchObject({ status: "applied" });
    expect((await inbox(t)).data).toEqual({ transaction: null });

    // The same receipt again is fine (its first answer may have been lost); another one is not.
    expect((await call(t, "POST", receiptPath, { token: keys.token, body: { receipt } })).status).toBe(200);
    const other = await receiptFor(delivery, connection, "failed");
    expect(await call(t, "POST", receiptPath, { token: keys.token, body: { receipt: other } })).toMatchObject({
      status: 409,
      data: { error: RELAY_TRANSACTION_ANSWERED },
    });
    expect(await call(t, "POST", `/v1/transactions/${delivery.id}/received`, { token: keys.token })).toMatchObject({ status: 409 });
    // The browser's id is its own: a second delivery may not reuse it.
    expect((await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery })).status).toBe(409);
  });

  it("refuses a receipt that is not the desktop's answer to this delivery", async () => {
    const t = await relay();
    const { offer, connection } = await connected(t);
    const [delivery, another] = [
      await makeDelivery(browser, connection, keys.encryptionPublic, t.now()),
      await makeDelivery(browser, connection, keys.encryptionPublic, t.now()),
    ];
    for (const posted of [delivery, another]) {
      await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: posted });
    }
    const path = `/v1/transactions/${delivery.id}/receipt`;
    const forged = await signReceipt({ ...(await decodeReceipt(await receiptFor(delivery, connection))) }, otherKeys);
    const cases: [string, string, string][] = [
      ["signed by another key", forged, RELAY_RECEIPT_INVALID],
      ["for another delivery", await receiptFor(another, connection), "应用回执与本次内容不一致。"],
      ["not a JWS", "not-a-receipt", RELAY_RECEIPT_INVALID],
    ];
    for (const [, receipt, error] of cases) {
      expect(await call(t, "POST", path, { token: keys.token, body: { receipt } })).toMatchObject({ status: 400, data: { error } });
    }
    expect((await call(t, "GET", path, { token: offer.browserToken })).data).toEqual({ state: "queued", receipt: null });
  });

  it("lists deliveries oldest first and lets unanswered ones expire", async () => {
    const t = await relay();
    const { offer, connection } = await connected(t);
    const first = await makeDelivery(browser, connection, keys.encryptionPublic, t.now(), 1);
    const post = (delivery: Delivery) =>
      call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery });
    await post(first);
    t.advance(300_000);
    const second = await makeDelivery(browser, connection, keys.encryptionPublic, t.now(), 2);
    await post(second);

    expect((await inbox(t)).data.transaction.id).toBe(first.id);
    await call(t, "POST", `/v1/transactions/${first.id}/receipt`, { token: keys.token, body: { receipt: await receiptFor(first, connection) } });
    expect((await inbox(t)).data.transaction.id).toBe(second.id);

    // The second lives 10 minutes from its arrival.
    t.advance(599_999);
    expect((await inbox(t)).data.transaction.id).toBe(second.id);
    t.advance(1);
    expect((await inbox(t)).data).toEqual({ transaction: null });
    const path = `/v1/transactions/${second.id}`;
    expect((await call(t, "GET", `${path}/receipt`, { token: offer.browserToken })).data).toEqual({ state: "expired", receipt: null });
    expect(await call(t, "POST", `${path}/received`, { token: keys.token })).toMatchObject({ status: 410, data: { error: RELAY_TRANSACTION_EXPIRED } });
    // A desktop that was still applying when it expired may still say how it went.
    const late = await receiptFor(second, connection, "failed");
    expect((await call(t, "POST", `${path}/receipt`, { token: keys.token, body: { receipt: late } })).status).toBe(200);
    expect((await call(t, "GET", `${path}/receipt`, { token: offer.browserToken })).data).toEqual({ state: "answered", receipt: late });
    expect((await t.usage()).storedCharacters).toBe(late.length + (await receiptFor(first, connection)).length);

    // After the retention period the records are gone.
    t.advance(600_001);
    expect((await call(t, "GET", `${path}/receipt`, { token: offer.browserToken })).status).toBe(404);
    expect(await t.usageAfterUpkeep({ transactions: 0, storedCharacters: 0 })).toMatchObject({ transactions: 0, storedCharacters: 0 });
  }, 60_000);

  it("ends a connection from either side, and a second end is no failure", async () => {
    for (const side of ["desktop", "browser"] as const) {
      const t = await relay();
      const { offer, connection } = await connected(t);
      const delivery = await makeDelivery(browser, connection, keys.encryptionPublic, t.now());
      await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery });
      const token = side === "desktop" ? keys.token : offer.browserToken;
      const other = side === "desktop" ? offer.browserToken : keys.token;

      expect((await call(t, "DELETE", `/v1/connections/${connection.id}`, { token: otherKeys.token })).status).toBe(401);
      expect(await call(t, "DELETE", `/v1/connections/${connection.id}`, { token })).toMatchObject({ status: 200, data: {} });
      expect(await inbox(t)).toMatchObject({ status: 404, data: { error: RELAY_DEVICE_UNKNOWN } });
      expect((await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken })).status).toBe(404);
      expect((await call(t, "GET", `/v1/transactions/${delivery.id}/receipt`, { token: offer.browserToken })).status).toBe(404);
      // The other side still lets go of its copy without an error.
      expect((await call(t, "DELETE", `/v1/connections/${connection.id}`, { token: other })).status).toBe(200);
      expect(await t.usage()).toEqual({ offers: 0, connections: 0, transactions: 0, storedCharacters: 0 });
      await t.close();
      test = undefined;
    }
  });
});

async function decodeReceipt(jws: string): Promise<ReceiptPayload> {
  return JSON.parse(Buffer.from(jws.split(".")[1], "base64url").toString("utf8")) as ReceiptPayload;
}
