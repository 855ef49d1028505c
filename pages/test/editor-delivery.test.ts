// The editor's pairing and delivery against a relay held in memory and a desktop made of
// the shared envelope code, as the control page uses it.
import { exportJWK, generateKeyPair, type JWK } from "jose";
import { beforeAll, describe, expect, it } from "vitest";
import {
  desktopCode,
  generateDeviceKeys,
  openApplyEnvelope,
  RECEIPT_FOR_OTHER_DELIVERY,
  signEnvelope,
  signReceipt,
  type ApplyPayload,
  type DeviceKeys,
  type ReceiptPayload,
} from "../src/shared/envelope";
import { defaultSnapshot } from "../src/shared/snapshot";
import { createIdentity, type BrowserIdentity } from "../src/editor/browserIdentity";
import {
  applyToDesktop,
  confirmedLink,
  connectLink,
  CONNECTION_FOR_OTHER_BROWSER,
  CONNECTION_GONE,
  DELIVERY_EXPIRED,
  DESKTOP_CODE_MISMATCH,
  DESKTOP_UNCONFIRMED,
  disconnect,
  linkCode,
  PAIRING_EXPIRED,
  startPairing,
  STOPPED,
  waitForConnection,
  type DesktopLink,
} from "../src/editor/delivery";
import { RELAY_INVALID_ANSWER, RELAY_UNREACHABLE, RelayClient, type RelayConnection } from "../src/editor/relayClient";

const BASE = "http://relay.test";
const PAIRING_ID = "3f2b6c1e-8d4a-4b7e-9c0f-1a2b3c4d5e6f";
const CONNECTION_ID = "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b";
const CLAIM = "c".repeat(43);
const BROWSER_TOKEN = "b".repeat(43);
const T0 = 1_760_000_000_000;

interface Call {
  method: string;
  path: string;
  authorization: string | null;
  body: unknown;
}

type Answer = { status: number; body: unknown } | "network-failure" | { status: number; raw: string };

/** A relay whose answers each test writes; every call is recorded. */
class ScriptedRelay {
  readonly calls: Call[] = [];
  constructor(private readonly answer: (call: Call) => Answer | Promise<Answer>) {}

  readonly fetch = async (input: string, init: RequestInit): Promise<Response> => {
    const headers = new Headers(init.headers);
    const call: Call = {
      method: init.method ?? "GET",
      path: input.slice(BASE.length),
      authorization: headers.get("Authorization"),
      body: typeof init.body === "string" ? JSON.parse(init.body) : null,
    };
    this.calls.push(call);
    const answer = await this.answer(call);
    if (answer === "network-failure") throw new TypeError("Failed to fetch");
    return new Response("raw" in answer ? answer.raw : JSON.stringify(answer.body), { status: answer.status });
  };

  client(): RelayClient {
    return new RelayClient(`${BASE}/`, this.fetch);
  }
}

let identity: BrowserIdentity;
let device: DeviceKeys;
let strangerPublic: JWK;
let strangerPrivate: JWK;

beforeAll(async () => {
  [identity, device] = await Promise.all([createIdentity(), generateDeviceKeys()]);
  const stranger = await generateKeyPair("ES256", { extractable: true });
  strangerPublic = await exportJWK(stranger.publicKey);
  strangerPrivate = await exportJWK(stranger.privateKey);
}, 30_000);

function relayConnection(overrides: Partial<RelayConnection> = {}): RelayConnection {
  return {
    id: CONNECTION_ID,
    origin: "http://localhost:3000",
    browserPublic: identity.publicJwk,
    deviceId: device.deviceId,
    signingPublic: device.signingPublic,
    encryptionPublic: device.encryptionPublic,
    ...overrides,
  } as RelayConnection;
}

/** A clock the fake sleeps move forward, so no test waits in real time. */
function fakeTime(start = T0) {
  let now = start;
  return {
    now: () => now,
    sleep: async (ms: number, signal?: AbortSignal) => {
      if (signal?.aborted) throw new Error(STOPPED);
      now += ms;
    },
  };
}

const pending = { id: PAIRING_ID, claimToken: CLAIM, browserToken: BROWSER_TOKEN, expiresAt: T0 + 600_000 };

describe("pairing", () => {
  it("offers only the public key, opens the desktop's link and waits until the desktop confirmed", async () => {
    const states = ["waiting", "claimed", "claimed", "connected"];
    const relay = new ScriptedRelay((call) => {
      if (call.method === "POST") {
        return { status: 201, body: { protocol: 1, id: PAIRING_ID, claimToken: CLAIM, browserToken: BROWSER_TOKEN, expiresAt: T0 + 600_000 } };
      }
      const state = states.shift()!;
      return { status: 200, body: { state, expiresAt: T0 + 600_000, connection: state === "connected" ? relayConnection() : null } };
    });
    const offer = await startPairing(relay.client(), identity);
    expect(relay.calls[0]).toEqual({
      method: "POST",
      path: "/v1/pairings",
      authorization: null,
      body: { protocol: 1, browserPublic: { kty: "EC", crv: "P-256", x: identity.publicJwk.x, y: identity.publicJwk.y } },
    });
    expect(connectLink(offer)).toBe(`morvane-desktop://connect/${PAIRING_ID}?v=1&claim=${CLAIM}`);

    const heard: string[] = [];
    const link = await waitForConnection(relay.client(), offer, identity, { ...fakeTime(), onState: (state) => heard.push(state) });
    expect(link).toEqual({ connection: relayConnection(), browserToken: BROWSER_TOKEN });
    expect(heard).toEqual(["waiting", "claimed", "claimed"]);
    const polls = relay.calls.slice(1);
    expect(polls).toHaveLength(4);
    for (const poll of polls) {
      expect(poll).toMatchObject({ method: "GET", path: `/v1/pairings/${PAIRING_ID}/connection`, authorization: `Bearer ${BROWSER_TOKEN}` });
    }
  });

  const failures: [name: string, answer: () => Answer, start: number, abort: boolean, expected: string][] = [
    ["the offer's time is over", () => ({ status: 200, body: { state: "waiting", expiresAt: T0, connection: null } }), T0 + 600_000, false, PAIRING_EXPIRED],
    ["the relay has let the offer expire", () => ({ status: 410, body: { error: "expired" } }), T0, false, PAIRING_EXPIRED],
    ["the relay no longer knows the offer", () => ({ status: 404, body: { error: "unknown pairing" } }), T0, false, PAIRING_EXPIRED],
    [
      "the connection carries another browser's key",
      () => ({ status: 200, body: { state: "connected", expiresAt: T0 + 1, connection: relayConnection({ browserPublic: strangerPublic as RelayConnection["browserPublic"] }) } }),
      T0,
      false,
      CONNECTION_FOR_OTHER_BROWSER,
    ],
    ["the user stops waiting", () => ({ status: 200, body: { state: "waiting", expiresAt: T0, connection: null } }), T0, true, STOPPED],
    ["the relay is down", () => "network-failure", T0, false, RELAY_UNREACHABLE],
    ["the relay answers nonsense", () => ({ status: 200, raw: "<html>" }), T0, false, RELAY_INVALID_ANSWER],
    ["the relay answers the wrong shape", () => ({ status: 200, body: { state: "connected" } }), T0, false, RELAY_INVALID_ANSWER],
  ];

  it.each(failures)("ends when %s", async (_name, answer, start, abort, expected) => {
    const relay = new ScriptedRelay(answer);
    const controller = new AbortController();
    if (abort) controller.abort();
    const message = await waitForConnection(relay.client(), pending, identity, { ...fakeTime(start), signal: controller.signal }).then(
      () => "connected",
      (error: Error) => error.message,
    );
    expect(message).toBe(expected);
  });
});

/**
 * A relay that queues deliveries and a desktop that opens each with the control page's
 * own code and answers with the receipt `answer` makes of the opened payload.
 */
function deliveringRelay(answer: (payload: ApplyPayload) => Promise<string | null>, receiptStates: string[] = ["queued", "received"]) {
  let opened: ApplyPayload | null = null;
  let receipt: string | null = null;
  const relay = new ScriptedRelay(async (call) => {
    if (call.method === "POST") {
      const body = call.body as { id: string; revision: number; digest: string; jwe: string };
      opened = await openApplyEnvelope(body.jwe, device, { ...relayConnection(), browserPublic: identity.publicJwk as JWK } as never, T0);
      expect([body.id, body.revision, body.digest]).toEqual([opened.id, opened.revision, opened.digest]);
      receipt = await answer(opened);
      return { status: 201, body: { id: body.id, state: "queued" } };
    }
    const state = receiptStates.shift();
    if (state !== undefined) return { status: 200, body: { state, receipt: null } };
    return { status: 200, body: receipt === null ? { state: "expired", receipt: null } : { state: "answered", receipt } };
  });
  return { relay, opened: () => opened };
}

function receiptFor(payload: ApplyPayload, overrides: Partial<ReceiptPayload> = {}): ReceiptPayload {
  return {
    protocol: 1,
    id: payload.id,
    connectionId: payload.connectionId,
    deviceId: payload.deviceId,
    revision: payload.revision,
    digest: payload.digest,
    status: "applied",
    screens: [
      { name: "DP-1", ready: true, error: null },
      { name: "HDMI-1", ready: true, error: null },
    ],
    message: "已应用到 2 块屏幕。",
    appliedAt: T0 + 5_000,
    ...overrides,
  };
}

const link = (): DesktopLink => ({ connection: relayConnection(), browserToken: BROWSER_TOKEN, desktopConfirmed: true });

function editedSnapshot() {
  const snapshot = defaultSnapshot("zh-CN");
  snapshot.config.revision = 12;
  snapshot.config.appearance.title = "周四";
  return snapshot;
}

describe("applying to the desktop", () => {
  it("delivers what the desktop opens as this revision and digest, and reports its verified receipt", async () => {
    const { relay, opened } = deliveringRelay((payload) => signReceipt(receiptFor(payload), device));
    const stages: string[] = [];
    const outcome = await applyToDesktop(relay.client(), link(), identity, editedSnapshot(), {
      ...fakeTime(),
      onStage: (stage) => stages.push(stage),
    });
    const payload = opened()!;
    expect(payload.revision).toBe(12);
    expect(payload.bundle).toEqual(editedSnapshot());
    expect(payload.expiresAt - payload.issuedAt).toBe(600_000);
    expect(outcome).toEqual({
      transactionId: payload.id,
      revision: 12,
      status: "applied",
      screens: receiptFor(payload).screens,
      message: "已应用到 2 块屏幕。",
      appliedAt: T0 + 5_000,
    });
    expect(stages).toEqual(["sending", "queued", "received"]);
    expect(relay.calls[0]).toMatchObject({ path: `/v1/connections/${CONNECTION_ID}/transactions`, authorization: `Bearer ${BROWSER_TOKEN}` });
    expect(relay.calls.slice(1).every((call) => call.path === `/v1/transactions/${payload.id}/receipt`)).toBe(true);
  });

  const receipts: [name: string, answer: (payload: ApplyPayload) => Promise<string | null>, expected: string | RegExp][] = [
    [
      "a failed apply is an outcome, not an error",
      (payload) => signReceipt(receiptFor(payload, { status: "failed", screens: [], message: "没有启用的显示器，请先选择屏幕。" }), device),
      "failed: 没有启用的显示器，请先选择屏幕。",
    ],
    [
      "a partial apply keeps its screens",
      (payload) =>
        signReceipt(receiptFor(payload, { status: "partial", screens: [{ name: "DP-1", ready: false, error: "渲染心跳超时，正在重新加载" }] }), device),
      "partial: 已应用到 2 块屏幕。",
    ],
    [
      "a receipt forged with another key is refused",
      (payload) => signEnvelope(receiptFor(payload), strangerPrivate, "brastel-receipt+jws"),
      /signature verification failed/,
    ],
    [
      "a genuine receipt for another delivery is refused",
      (payload) => signReceipt(receiptFor(payload, { id: "1c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d" }), device),
      RECEIPT_FOR_OTHER_DELIVERY,
    ],
    ["no answer within the delivery's lifetime", async () => null, DELIVERY_EXPIRED],
  ];

  it.each(receipts)("%s", async (_name, answer, expected) => {
    const { relay } = deliveringRelay(answer);
    const message = await applyToDesktop(relay.client(), link(), identity, editedSnapshot(), fakeTime()).then(
      (outcome) => `${outcome.status}: ${outcome.message}`,
      (error: Error) => error.message,
    );
    if (expected instanceof RegExp) expect(message).toMatch(expected);
    else expect(message).toBe(expected);
  });

  it("stops polling at the delivery's expiry even if the relay keeps saying queued", async () => {
    const { relay } = deliveringRelay(async () => null, Array(1000).fill("queued"));
    const time = fakeTime();
    await expect(applyToDesktop(relay.client(), link(), identity, editedSnapshot(), time)).rejects.toThrow(DELIVERY_EXPIRED);
    expect(time.now() - T0).toBeLessThanOrEqual(600_000 + 1_500);
  });

  it.each([401, 404])("reports a connection the relay answers %i for as gone", async (status) => {
    const relay = new ScriptedRelay(() => ({ status, body: { error: "unknown connection" } }));
    await expect(applyToDesktop(relay.client(), link(), identity, editedSnapshot(), fakeTime())).rejects.toThrow(CONNECTION_GONE);
  });

  it("passes on the relay's own error text otherwise", async () => {
    const relay = new ScriptedRelay(() => ({ status: 413, body: { error: "transaction too large" } }));
    await expect(applyToDesktop(relay.client(), link(), identity, editedSnapshot(), fakeTime())).rejects.toThrow("transaction too large");
  });
});

describe("the desktop's code", () => {
  it("covers both keys the relay handed over, and nothing is sealed to them before the user confirms it", async () => {
    const honest = link();
    const shown = await desktopCode(device.encryptionPublic, device.signingPublic);
    expect(await linkCode(honest)).toBe(shown);
    const relayKeys = await generateDeviceKeys();
    // Either key swapped by the relay changes the code.
    for (const swapped of [{ encryptionPublic: relayKeys.encryptionPublic }, { signingPublic: relayKeys.signingPublic }]) {
      const lied: DesktopLink = { connection: relayConnection(swapped as Partial<RelayConnection>), browserToken: BROWSER_TOKEN };
      expect(await linkCode(lied)).not.toBe(shown);
      await expect(confirmedLink(lied, shown)).rejects.toThrow(DESKTOP_CODE_MISMATCH);
    }

    const relay = new ScriptedRelay(() => ({ status: 201, body: { id: "x", state: "queued" } }));
    const unconfirmed: DesktopLink = { connection: relayConnection(), browserToken: BROWSER_TOKEN };
    await expect(applyToDesktop(relay.client(), unconfirmed, identity, editedSnapshot(), fakeTime())).rejects.toThrow(DESKTOP_UNCONFIRMED);
    expect(relay.calls).toEqual([]);
    expect(await confirmedLink(unconfirmed, ` ${shown} `)).toEqual({ ...unconfirmed, desktopConfirmed: true });
    expect(await confirmedLink(unconfirmed)).toEqual({ ...unconfirmed, desktopConfirmed: true });
  });
});

describe("disconnecting", () => {
  const cases: [answer: Answer, expected: string][] = [
    [{ status: 200, body: {} }, "forgotten"],
    [{ status: 404, body: { error: "unknown connection" } }, "forgotten"],
    ["network-failure", RELAY_UNREACHABLE],
    [{ status: 500, body: { error: "storage full" } }, "storage full"],
  ];
  it.each(cases)("%j gives %s", async (answer, expected) => {
    const relay = new ScriptedRelay(() => answer);
    const result = await disconnect(relay.client(), link()).then(
      () => "forgotten",
      (error: Error) => error.message,
    );
    expect(result).toBe(expected);
    expect(relay.calls[0]).toMatchObject({ method: "DELETE", path: `/v1/connections/${CONNECTION_ID}`, authorization: `Bearer ${BROWSER_TOKEN}` });
  });
});
