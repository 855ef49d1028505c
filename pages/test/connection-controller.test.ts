import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ConnectionController,
  RelayError,
  relayCall,
  summarizeApply,
  type ConnectionRecord,
  type ConnectionView,
  type PairingOffer,
} from "../src/control/connection";
import type { DesktopStatus } from "../src/control/desktopStatus";
import { generateDeviceKeys, type DeviceKeys, type WebsiteConnection } from "../src/shared/envelope";
import { FakeHost, FakeRelay, pageExecutor, token43, type SimulatedDisplay } from "./fixtures/connectionHost";
import { gradientSnapshot, type Json } from "./fixtures/snapshots";

const NOW = 1_760_000_000_000;
const PAIRING_ID = "5b0e6f2a-3c1d-4e8f-9a7b-6c5d4e3f2a1b";
const OTHER_PAIRING_ID = "6c1f7a3b-4d2e-4f90-8b8c-7d6e5f4a3b2c";
const CLAIM = token43("c");

let keys: DeviceKeys;
let freshKeys: DeviceKeys;

beforeAll(async () => {
  [keys, freshKeys] = await Promise.all([generateDeviceKeys(), generateDeviceKeys()]);
}, 30_000);

beforeEach(() => {
  // setImmediate stays real: the tests let Web Crypto work finish through it.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: NOW });
});

afterEach(() => {
  vi.useRealTimers();
});

/** Runs an operation to its end, moving the fake clock only while the controller waits on a timer. */
async function drive<T>(operation: Promise<T>): Promise<T> {
  let settled = false;
  operation.then(
    () => (settled = true),
    () => (settled = true),
  );
  while (!settled) {
    await new Promise((resolve) => setImmediate(resolve));
    if (!settled && vi.getTimerCount() > 0) await vi.advanceTimersToNextTimerAsync();
  }
  return operation;
}

type Start = "empty" | "unpaired" | "offer" | "connected" | "connected+offer";

function connectionFor(relay: FakeRelay, deviceKeys = keys): WebsiteConnection {
  return {
    id: "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b",
    origin: "https://editor.example",
    browserPublic: relay.browser.publicJwk,
    deviceId: deviceKeys.deviceId,
    signingPublic: deviceKeys.signingPublic,
  };
}

function offerFor(relay: FakeRelay, id = PAIRING_ID): PairingOffer {
  return {
    id,
    claimToken: CLAIM,
    protocol: 1,
    expiresAt: NOW + 300_000,
    origin: "https://editor.example",
    browserPublic: relay.browser.publicJwk,
  };
}

async function setup(start: Start, options: { init?: boolean } = {}) {
  const relay = await FakeRelay.create();
  const host = new FakeHost(relay);
  const page = pageExecutor();
  const views: ConnectionView[] = [];
  const generateKeys = vi.fn(async () => freshKeys);
  const record: ConnectionRecord = { keys, connection: null, lastRevision: -1, lastDigest: "", lastId: "", lastReceipt: "" };
  if (start !== "empty") host.record = record;
  if (start.startsWith("connected")) {
    record.connection = connectionFor(relay);
    relay.register(keys.deviceId, keys.token, keys.signingPublic);
  }
  if (start.endsWith("offer")) {
    record.pendingPair = offerFor(relay);
    relay.offer(PAIRING_ID, CLAIM);
  }
  const seen: Seen[] = [];
  let operation: Operation | null = null;
  const controller = new ConnectionController(
    host.invoke,
    page.runAction,
    (view) => {
      views.push(view);
      seen.push({ view, operation });
    },
    { generateKeys },
  );
  // Tags every published view with the operation that was running, for the state table.
  for (const name of ["confirm", "disconnect", "process"] as const) {
    const original = controller[name].bind(controller) as (...args: never[]) => Promise<unknown>;
    Object.assign(controller, {
      [name]: async (...args: never[]) => {
        operation = name;
        try {
          return await original(...args);
        } finally {
          operation = null;
        }
      },
    });
  }
  if (options.init !== false) await drive(controller.init());
  const connection = () => (host.record as ConnectionRecord).connection!;
  return { relay, host, page, views, seen, controller, generateKeys, connection };
}

type Operation = "confirm" | "disconnect" | "process";

interface Seen {
  view: ConnectionView;
  operation: Operation | null;
}

type Setup = Awaited<ReturnType<typeof setup>>;

const BUSY_STATES: Record<Operation, string> = { confirm: "Confirming", process: "Applying", disconnect: "Disconnecting" };

function stateOf(view: ConnectionView, operation: Operation | null = null): string {
  if (view.cryptoReady === undefined) return "Starting";
  if (view.busy && operation) return BUSY_STATES[operation];
  if (view.pending) return "Offer shown";
  return view.origin ? "Connected" : "Unpaired";
}

function statesFrom(s: Setup, from: number): string[] {
  const states = s.seen.slice(from).map((seen) => stateOf(seen.view, seen.operation));
  if (s.controller.isStopped) states.push("Stopped");
  return states.filter((state, index) => state !== states[index - 1]);
}

function lastView(s: Setup): ConnectionView {
  return s.controller.view;
}

describe("controller states", () => {
  const rows: [name: string, start: Start, act: (s: Setup) => Promise<unknown>, states: string[]][] = [
    ["start with no record", "empty", async () => {}, ["Unpaired"]],
    ["start with a stored offer", "offer", async () => {}, ["Offer shown"]],
    ["start connected", "connected", async () => {}, ["Connected"]],
    [
      "a new offer while unpaired",
      "unpaired",
      async (s) => {
        s.relay.offer(PAIRING_ID, CLAIM);
        s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
        await drive(s.controller.tick());
      },
      ["Unpaired", "Offer shown"],
    ],
    [
      "a new offer while connected",
      "connected",
      async (s) => {
        s.relay.offer(PAIRING_ID, CLAIM);
        s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
        await drive(s.controller.tick());
      },
      ["Connected", "Offer shown"],
    ],
    ["allowing succeeds", "offer", (s) => drive(s.controller.confirm()), ["Offer shown", "Confirming", "Connected"]],
    [
      "allowing fails at the relay",
      "offer",
      async (s) => {
        s.relay.overrides.set(`POST /v1/pairings/${PAIRING_ID}/claim`, { status: 500, data: {} });
        await drive(s.controller.confirm());
      },
      ["Offer shown", "Confirming", "Offer shown"],
    ],
    ["declining", "offer", (s) => drive(s.controller.cancel()), ["Offer shown", "Unpaired"]],
    ["declining while connected", "connected+offer", (s) => drive(s.controller.cancel()), ["Offer shown", "Connected"]],
    [
      "the offer expires",
      "offer",
      async (s) => {
        vi.setSystemTime(NOW + 300_000);
        await drive(s.controller.tick());
      },
      ["Offer shown", "Unpaired"],
    ],
    [
      "the relay says a newer offer is gone",
      "offer",
      async (s) => {
        s.host.pending = { id: OTHER_PAIRING_ID, claimToken: CLAIM };
        await drive(s.controller.tick());
      },
      ["Offer shown", "Unpaired"],
    ],
    [
      "a delivery in the inbox",
      "connected",
      async (s) => {
        await s.relay.deliver(keys, s.connection());
        await drive(s.controller.tick());
      },
      ["Connected", "Applying", "Connected"],
    ],
    ["disconnecting succeeds", "connected", (s) => drive(s.controller.disconnect()), ["Connected", "Disconnecting", "Unpaired"]],
    [
      "disconnecting fails",
      "connected",
      async (s) => {
        s.relay.overrides.set(`DELETE /v1/connections/${s.connection().id}`, { status: 503, data: { error: "维护中" } });
        await drive(s.controller.disconnect());
      },
      ["Connected", "Disconnecting", "Connected"],
    ],
    ["the panel goes away", "connected", async (s) => s.controller.stop(), ["Connected", "Stopped"]],
  ];

  it.each(rows)("%s", async (_name, start, act, expected) => {
    const s = await setup(start);
    const from = s.views.length - 1;
    await act(s);
    expect(statesFrom(s, from)).toEqual(expected);
  });

  it("starts in Starting, with nothing reported ready", async () => {
    const s = await setup("connected", { init: false });
    expect(stateOf(s.controller.view)).toBe("Starting");
    await drive(s.controller.init());
    expect(s.host.commands("connection_runtime_report").at(-1)?.args).toEqual({ cryptoReady: true, error: null });
  });
});

describe("start-up", () => {
  it("replaces a record without a signing key by a fresh one, connection and all", async () => {
    const s = await setup("connected", { init: false });
    const stored = s.host.record as ConnectionRecord;
    const { signingPrivate: _dropped, ...partialKeys } = stored.keys;
    s.host.record = { ...stored, keys: partialKeys };
    await drive(s.controller.init());

    expect(s.generateKeys).toHaveBeenCalledTimes(1);
    expect(s.host.record).toEqual({ keys: freshKeys, connection: null, lastRevision: -1, lastDigest: "", lastId: "", lastReceipt: "" });
    expect(lastView(s)).toMatchObject({ cryptoReady: true, origin: null, pending: null });
  });

  it("shows a failed start and reports it, cut to 512 characters", async () => {
    const s = await setup("empty", { init: false });
    s.host.failures.set("connection_load", "读".repeat(600));
    await drive(s.controller.init());
    expect(lastView(s).message).toBe("读".repeat(600));
    expect(lastView(s).cryptoReady).toBeUndefined();
    expect(s.host.commands("connection_runtime_report").map((call) => call.args)).toEqual([
      { cryptoReady: false, error: "读".repeat(512) },
    ]);
  });
});

describe("pairing offers", () => {
  it("fetches an offer once per id, however often its link arrives", async () => {
    const s = await setup("unpaired");
    s.relay.offer(PAIRING_ID, CLAIM);
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    expect(lastView(s).pending).toMatchObject({ id: PAIRING_ID, claimToken: CLAIM, origin: "https://editor.example", protocol: 1 });
    expect(lastView(s).message).toBe("请确认发起连接的网站。");

    // The same link opened again fills the slot with the same id.
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    await drive(s.controller.tick());
    expect(s.relay.requests("GET", /^\/v1\/pairings\//)).toHaveLength(1);
  });

  const lookups: [name: string, answer: { status: number; data: unknown }, slotKept: boolean, message: string][] = [
    ["404 with the relay's text", { status: 404, data: { error: "配对已被删除。" } }, false, "配对已被删除。"],
    ["410 without a text", { status: 410, data: {} }, false, "连接请求失败，请重试。"],
    ["500", { status: 500, data: { error: "relay down" } }, true, "relay down"],
    ["protocol 2", { status: 200, data: { protocol: 2, expiresAt: NOW + 60_000, origin: "https://x" } }, false, "连接请求已过期，请从网站重新发起。"],
    ["already expired", { status: 200, data: { protocol: 1, expiresAt: NOW, origin: "https://x" } }, false, "连接请求已过期，请从网站重新发起。"],
  ];

  it.each(lookups)("a new offer answered with %s", async (_name, answer, slotKept, message) => {
    const s = await setup("unpaired");
    s.relay.offer(PAIRING_ID, CLAIM, { lookupAnswer: answer });
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    expect(s.host.pending !== null).toBe(slotKept);
    expect(lastView(s).pending).toBeNull();
    expect(lastView(s).message).toBe(message);

    // A kept slot is asked about again at the next poll.
    s.relay.pairings.get(PAIRING_ID)!.lookupAnswer = undefined;
    await drive(s.controller.tick());
    expect(lastView(s).pending !== null).toBe(slotKept);
  });

  it("tells the host when the user has allowed or declined the offer, and only then", async () => {
    const clears = (s: Awaited<ReturnType<typeof setup>>) => s.host.commands("connection_clear").map((call) => call.args);
    const allowed = await setup("offer");
    allowed.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(allowed.controller.confirm());
    expect(clears(allowed)).toEqual([{ id: PAIRING_ID, decided: true }]);

    const declined = await setup("offer");
    await drive(declined.controller.cancel());
    expect(clears(declined)).toEqual([{ id: PAIRING_ID, decided: true }]);

    // An offer the relay no longer knows is cleared without the user deciding anything.
    const gone = await setup("unpaired");
    gone.relay.offer(PAIRING_ID, CLAIM, { lookupAnswer: { status: 404, data: {} } });
    gone.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(gone.controller.tick());
    expect(clears(gone)).toEqual([{ id: PAIRING_ID }]);
  });

  it("leaves the inbox alone while an offer is shown", async () => {
    const s = await setup("connected+offer");
    await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());
    expect(s.relay.requests("GET", /\/inbox$/)).toHaveLength(0);
    await drive(s.controller.cancel());
    await drive(s.controller.tick());
    expect(s.relay.requests("GET", /\/inbox$/)).toHaveLength(1);
  });

  it("allows a website: claim, proof, confirm, a new history", async () => {
    const s = await setup("offer", { init: false });
    Object.assign(s.host.record as ConnectionRecord, {
      lastId: "old",
      lastRevision: 4,
      lastDigest: "ab".repeat(32),
      lastReceipt: "a.b.c",
      processed: [{ id: "old", expiresAt: NOW + 1 }],
    });
    await drive(s.controller.init());
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.confirm());

    const [claim] = s.relay.requests("POST", /\/claim$/);
    expect(claim.token).toBe(CLAIM);
    expect(claim.body).toEqual({
      deviceId: keys.deviceId,
      deviceToken: keys.token,
      encryptionPublic: keys.encryptionPublic,
      signingPublic: keys.signingPublic,
    });
    const record = s.host.record as ConnectionRecord;
    expect(record.connection).toMatchObject({ origin: "https://editor.example", deviceId: keys.deviceId });
    expect(record).toMatchObject({ lastRevision: -1, lastDigest: "", lastId: "", lastReceipt: "", processed: [], pendingPair: null });
    expect(s.host.pending).toBeNull();
    expect(lastView(s)).toMatchObject({ pending: null, origin: "https://editor.example", message: "已连接。回到网站即可一键应用。", busy: false });
  });

  const challenges: [name: string, override: Record<string, unknown>][] = [
    ["another origin", { origin: "https://evil.example" }],
    ["another pairing", { id: OTHER_PAIRING_ID }],
    ["another device", { deviceId: "1e2d3c4b-5a69-4788-8796-a5b4c3d2e1f0" }],
    ["another browser key", { browserThumbprint: "AAAA" }],
    ["no origin", { origin: undefined }],
    ["no pairing id", { id: undefined }],
    ["no browser thumbprint", { browserThumbprint: undefined }],
    ["a pairing id that is a number", { id: 5 }],
    ["a pairing id that is no UUID", { id: "pairing" }],
  ];

  it.each(challenges)("refuses a challenge naming %s and keeps the offer", async (_name, override) => {
    const s = await setup("offer");
    s.relay.pairings.get(PAIRING_ID)!.challengeOverride = override;
    await drive(s.controller.confirm());
    expect(lastView(s)).toMatchObject({ message: "网站配对信息不一致。", busy: false });
    expect(lastView(s).pending?.id).toBe(PAIRING_ID);
    expect(s.relay.requests("POST", /\/confirm$/)).toHaveLength(0);
    expect((s.host.record as ConnectionRecord).connection).toBeNull();
    // The offer stays saved for a restart while the user decides.
    expect((s.host.record as ConnectionRecord).pendingPair?.id).toBe(PAIRING_ID);
  });

  it.each([
    ["in braces and capitals", `{${PAIRING_ID.toUpperCase()}}`],
    ["as 32 bare digits", PAIRING_ID.replaceAll("-", "")],
    ["after urn:uuid:", `urn:uuid:${PAIRING_ID}`],
  ])("allows a link whose pairing id is written %s, the challenge naming it canonically", async (_name, linkId) => {
    const s = await setup("unpaired");
    s.relay.offer(linkId, CLAIM, { challengeOverride: { id: PAIRING_ID } });
    s.host.pending = { id: linkId, claimToken: CLAIM };
    await drive(s.controller.tick());
    expect(lastView(s).pending?.id).toBe(linkId);
    await drive(s.controller.confirm());
    expect(lastView(s)).toMatchObject({ pending: null, origin: "https://editor.example", message: "已连接。回到网站即可一键应用。" });
    expect(s.host.pending).toBeNull();
  });

  const otherKey = { kty: "EC", crv: "P-256", x: "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", y: "x_FEzRjGmOkSomDqoGXaOzGVMS2kx7bEPdPz-kP-nO8" };
  const lies: [name: string, answer: (connection: WebsiteConnection) => unknown][] = [
    ["another browser key", (connection) => ({ connection: { ...connection, browserPublic: otherKey } })],
    ["another origin", (connection) => ({ connection: { ...connection, origin: "https://evil.example" } })],
    ["another device", (connection) => ({ connection: { ...connection, deviceId: "1e2d3c4b-5a69-4788-8796-a5b4c3d2e1f0" } })],
    ["another signing key", (connection) => ({ connection: { ...connection, signingPublic: otherKey } })],
    ["an id that is no UUID", (connection) => ({ connection: { ...connection, id: "connection-1" } })],
    ["no connection", () => ({ ok: true })],
    ["a null connection", () => ({ connection: null })],
    ["a connection that is no object", () => ({ connection: ["https://editor.example"] })],
  ];

  it.each(lies)("refuses a confirm answer with %s: nothing saved, the offer kept", async (_name, answer) => {
    const s = await setup("offer");
    s.relay.pairings.get(PAIRING_ID)!.confirmAnswer = answer;
    await drive(s.controller.confirm());
    expect(lastView(s)).toMatchObject({ message: "网站配对信息不一致。", busy: false, origin: null });
    expect(lastView(s).pending?.id).toBe(PAIRING_ID);
    const record = s.host.record as ConnectionRecord;
    expect(record.connection).toBeNull();
    expect(record.pendingPair?.id).toBe(PAIRING_ID);
    expect(s.relay.requests("POST", /\/confirm$/)).toHaveLength(1);
    // Nothing polls an inbox for a connection that was never kept.
    await drive(s.controller.tick());
    expect(s.relay.requests("GET", /\/inbox$/)).toHaveLength(0);
  });

  it("keeps a true confirm answer whole, members it does not check included", async () => {
    const s = await setup("offer");
    s.relay.pairings.get(PAIRING_ID)!.confirmAnswer = (connection) => ({
      connection: { ...connection, browserPublic: { ...connection.browserPublic, alg: "ES256" }, label: "Chrome" },
    });
    await drive(s.controller.confirm());
    expect(lastView(s).message).toBe("已连接。回到网站即可一键应用。");
    expect(s.connection()).toMatchObject({ label: "Chrome", browserPublic: { alg: "ES256" }, deviceId: keys.deviceId });
  });

  const lookupsNamingOthers: [name: string, data: Record<string, unknown>, shown: boolean][] = [
    ["another id", { id: OTHER_PAIRING_ID }, false],
    ["another claim token", { claimToken: token43("x") }, true],
    ["its own id spelled in capitals without hyphens", { id: PAIRING_ID.replaceAll("-", "").toUpperCase() }, true],
  ];

  it.each(lookupsNamingOthers)("an offer lookup naming %s", async (_name, data, shown) => {
    const s = await setup("unpaired");
    s.relay.offer(PAIRING_ID, CLAIM, {
      lookupAnswer: { status: 200, data: { protocol: 1, expiresAt: NOW + 60_000, origin: "https://editor.example", browserPublic: s.relay.browser.publicJwk, ...data } },
    });
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    if (shown) {
      // The link's id and claim token stand, whatever the relay repeats.
      expect(lastView(s).pending).toMatchObject({ id: PAIRING_ID, claimToken: CLAIM });
      expect(s.host.pending).not.toBeNull();
      return;
    }
    expect(lastView(s)).toMatchObject({ pending: null, message: "网站配对信息不一致。" });
    expect(s.host.pending).toBeNull();
    await drive(s.controller.confirm());
    expect(s.relay.requests("POST", /\/claim$/)).toHaveLength(0);
  });

  it("after a failed start, allowing reads the stored record again and keeps its keys", async () => {
    const s = await setup("connected", { init: false });
    const before = structuredClone(s.host.record) as ConnectionRecord;
    s.host.failures.set("connection_load", "状态暂时不可读。");
    await drive(s.controller.init());
    s.host.failures.delete("connection_load");
    s.relay.offer(PAIRING_ID, CLAIM);
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    await drive(s.controller.confirm());

    expect(s.generateKeys).not.toHaveBeenCalled();
    expect(s.relay.requests("POST", /\/claim$/)[0].body).toMatchObject({ deviceId: keys.deviceId, deviceToken: keys.token });
    const record = s.host.record as ConnectionRecord;
    expect(record.keys).toEqual(before.keys);
    expect(record.connection?.id).not.toBe(before.connection!.id);
    expect(lastView(s)).toMatchObject({ message: "已连接。回到网站即可一键应用。", origin: "https://editor.example" });
  });

  it("allowing while the start still makes the keys waits for them: one set of keys, claimed and kept", async () => {
    const s = await setup("empty", { init: false });
    let keysMade!: () => void;
    const slow = new Promise<void>((resolve) => (keysMade = resolve));
    s.generateKeys.mockImplementationOnce(async () => {
      await slow;
      return freshKeys;
    });
    s.generateKeys.mockImplementation(async () => keys);
    const starting = s.controller.init();
    s.relay.offer(PAIRING_ID, CLAIM);
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    const allowing = s.controller.confirm();
    for (let turn = 0; turn < 5; turn++) await new Promise((resolve) => setImmediate(resolve));
    keysMade();
    await drive(Promise.all([starting, allowing]));

    expect(s.generateKeys).toHaveBeenCalledTimes(1);
    expect(s.relay.requests("POST", /\/claim$/)[0].body).toMatchObject({ deviceId: freshKeys.deviceId });
    const record = s.host.record as ConnectionRecord;
    expect(record.keys).toEqual(freshKeys);
    expect(record.connection).toMatchObject({ deviceId: freshKeys.deviceId, signingPublic: freshKeys.signingPublic });
    expect(lastView(s)).toMatchObject({ message: "已连接。回到网站即可一键应用。", origin: "https://editor.example" });
  });

  it("after a failed start, allowing refuses with the load's message while the record cannot be read", async () => {
    const s = await setup("connected", { init: false });
    const before = structuredClone(s.host.record);
    s.host.failures.set("connection_load", "状态暂时不可读。");
    await drive(s.controller.init());
    s.relay.offer(PAIRING_ID, CLAIM);
    s.host.pending = { id: PAIRING_ID, claimToken: CLAIM };
    await drive(s.controller.tick());
    await drive(s.controller.confirm());

    expect(lastView(s)).toMatchObject({ message: "状态暂时不可读。", busy: false });
    expect(lastView(s).pending?.id).toBe(PAIRING_ID);
    expect(s.generateKeys).not.toHaveBeenCalled();
    expect(s.host.commands("connection_save")).toHaveLength(0);
    expect(s.host.record).toEqual(before);
    expect(s.relay.requests("POST", /\/claim$/)).toHaveLength(0);
  });

  it("waits for a running poll before it claims", async () => {
    const s = await setup("connected+offer");
    let releaseSlot: (value: null) => void = () => {};
    const original = s.host.invoke;
    const order: string[] = [];
    const slow = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      order.push(command === "relay_request" ? `relay ${(args as { path: string }).path.split("/").at(-1)}` : command);
      if (command === "connection_pending") return new Promise<T>((resolve) => (releaseSlot = resolve as never));
      return original<T>(command, args);
    };
    const controller = new ConnectionController(slow, s.page.runAction, () => {});
    await drive(controller.init());
    const tick = controller.tick();
    const confirm = controller.confirm();
    await drive(new Promise((resolve) => setTimeout(resolve, 100)));
    expect(order.filter((entry) => entry.startsWith("relay"))).toEqual([]);
    releaseSlot(null);
    await drive(Promise.all([tick, confirm]));
    expect(order.filter((entry) => entry.startsWith("relay"))).toEqual(["relay claim", "relay confirm"]);
  });
});

describe("disconnecting", () => {
  it("deletes the connection at the relay and keeps keys and history", async () => {
    const s = await setup("connected", { init: false });
    (s.host.record as ConnectionRecord).lastId = "kept";
    await drive(s.controller.init());
    const connectionId = s.connection().id;
    await drive(s.controller.disconnect());
    expect(s.relay.deleted).toEqual([connectionId]);
    expect(s.relay.calls.at(-1)?.token).toBe(keys.token);
    expect(s.host.record).toMatchObject({ keys, connection: null, lastId: "kept" });
    expect(lastView(s)).toMatchObject({ origin: null, message: "已断开网站，桌面继续显示上次日程。", busy: false });
  });

  const gone: [status: number, disconnected: boolean][] = [
    [404, true],
    [410, true],
    [401, false],
    [500, false],
  ];

  it.each(gone)("a relay answering %i to the delete: disconnected here %s", async (status, disconnected) => {
    const s = await setup("connected");
    const connectionId = s.connection().id;
    s.relay.overrides.set(`DELETE /v1/connections/${connectionId}`, { status, data: { error: "连接不存在。" } });
    await drive(s.controller.disconnect());
    const record = s.host.record as ConnectionRecord;
    if (disconnected) {
      expect(record).toMatchObject({ keys, connection: null });
      expect(lastView(s)).toMatchObject({ origin: null, message: "已断开网站，桌面继续显示上次日程。", busy: false });
    } else {
      expect(record.connection?.id).toBe(connectionId);
      expect(lastView(s)).toMatchObject({ origin: "https://editor.example", message: "连接不存在。", busy: false });
    }
  });
});

describe("deliveries", () => {
  it("applies a delivery, finishes it with a signed receipt and posts it", async () => {
    const s = await setup("connected");
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());

    expect(s.relay.received).toEqual([transaction.id]);
    const [apply] = s.host.commands("apply_snapshot");
    expect(JSON.parse(apply.args.json as string)).toEqual(gradientSnapshot());
    expect(apply.args).toMatchObject({
      resume: true,
      delivery: {
        id: transaction.id,
        connectionId: s.connection().id,
        revision: 3,
        digest: transaction.digest,
        expiresAt: NOW + 600_000,
      },
    });
    const [finish] = s.host.commands("delivery_finish");
    expect(finish.args.generation).toBe(2);
    const [posted] = s.relay.receipts;
    expect(posted.payload).toEqual({
      protocol: 1,
      id: transaction.id,
      connectionId: s.connection().id,
      deviceId: keys.deviceId,
      revision: 3,
      digest: transaction.digest,
      status: "applied",
      screens: [{ name: "DP-1", ready: true, error: null }],
      message: "已应用到 1 块屏幕。",
      appliedAt: NOW + 700,
    });
    expect((finish.args.connection as ConnectionRecord).lastReceipt).toBe(posted.receipt);
    expect(s.host.record).toMatchObject({ lastId: transaction.id, lastRevision: 3, lastDigest: transaction.digest, lastReceipt: posted.receipt });
    expect((s.host.record as ConnectionRecord).processed).toEqual([{ id: transaction.id, expiresAt: NOW + 600_000 }]);
    expect(s.host.commands("delivery_abort")).toHaveLength(0);
    expect(lastView(s)).toMatchObject({ message: "已应用到 1 块屏幕。", busy: false });
  });

  it("answers a delivery that arrives twice with its stored receipt, applying it once", async () => {
    const s = await setup("connected");
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());
    // The receipt was lost on the way: the relay lists the same transaction again.
    s.relay.transaction = transaction;
    await drive(s.controller.tick());

    expect(s.host.commands("apply_snapshot")).toHaveLength(1);
    expect(s.relay.received).toHaveLength(1);
    expect(s.relay.receipts).toHaveLength(2);
    expect(s.relay.receipts[1].receipt).toBe(s.relay.receipts[0].receipt);
  });

  it("does not re-send a stored receipt that fails to verify", async () => {
    const s = await setup("connected");
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());
    const record = s.host.record as ConnectionRecord;
    const [header, , signature] = record.lastReceipt.split(".");
    const forged = Buffer.from(JSON.stringify({ ...s.relay.receipts[0].payload, status: "failed" })).toString("base64url");
    record.lastReceipt = `${header}.${forged}.${signature}`;
    s.relay.transaction = transaction;
    await drive(s.controller.tick());
    expect(s.relay.receipts).toHaveLength(1);
    expect(lastView(s).message).toMatch(/signature verification failed/);
  });

  function retitled(title: string): Json {
    const bundle = gradientSnapshot();
    ((bundle.config as Json).appearance as Json).title = title;
    return bundle;
  }

  const followUps: [name: string, bundle: () => Json, outcome: "applied" | "failed", message: string][] = [
    ["same revision, same digest, new id", () => gradientSnapshot(), "applied", "已应用到 1 块屏幕。"],
    ["same revision, other digest", () => retitled("Another day"), "failed", "这份内容早于客户端已接收的版本，请重新保存后应用。"],
    [
      "lower revision",
      () => {
        const bundle = gradientSnapshot();
        (bundle.config as Json).revision = 2;
        return bundle;
      },
      "failed",
      "这份内容早于客户端已接收的版本，请重新保存后应用。",
    ],
  ];

  it.each(followUps)("after an applied revision 3: %s", async (_name, bundle, status, message) => {
    const s = await setup("connected");
    await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());
    const second = await s.relay.deliver(keys, s.connection(), { bundle: bundle() });
    await drive(s.controller.tick());

    expect(s.relay.receipts.at(-1)?.payload).toMatchObject({ id: second.id, status, message });
    expect(s.host.commands("apply_snapshot")).toHaveLength(status === "applied" ? 2 : 1);
    expect(s.relay.received).toHaveLength(status === "applied" ? 2 : 1);
    expect(s.host.record).toMatchObject({ lastId: second.id, lastReceipt: s.relay.receipts.at(-1)?.receipt });
  });

  const watches: [
    name: string,
    displays: SimulatedDisplay[],
    expected: { status: string; message: string; finished: boolean; elapsed: number; screens: unknown[] },
  ][] = [
    [
      "one of two displays never draws",
      [
        { id: "DP-1", name: "Left", rendersAfter: 500 },
        { id: "DP-2", name: "Right", rendersAfter: null },
      ],
      {
        status: "partial",
        message: "已应用到 1 / 2 块屏幕，请在客户端检查失败屏幕。",
        finished: true,
        elapsed: 21_700,
        screens: [
          { name: "Left", ready: true, error: null },
          { name: "Right", ready: false, error: "等待本次渲染" },
        ],
      },
    ],
    [
      "no display draws",
      [
        { id: "DP-1", name: "Left", rendersAfter: null },
        { id: "DP-2", name: "Right", rendersAfter: null },
      ],
      { status: "failed", message: "屏幕未能完整渲染，已恢复上次配置。", finished: false, elapsed: 21_700, screens: [] },
    ],
    [
      "a display reports an error at once",
      [
        { id: "DP-1", name: "Left", rendersAfter: 350 },
        { id: "DP-2", name: "Right", rendersAfter: null, error: "当前尺寸无法完整容纳海报" },
      ],
      {
        status: "partial",
        message: "已应用到 1 / 2 块屏幕，请在客户端检查失败屏幕。",
        finished: true,
        elapsed: 350,
        screens: [
          { name: "Left", ready: true, error: null },
          { name: "Right", ready: false, error: "当前尺寸无法完整容纳海报" },
        ],
      },
    ],
  ];

  it.each(watches)("render watch: %s", async (_name, displays, expected) => {
    const s = await setup("connected");
    s.host.displays = displays;
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());

    const receipt = s.relay.receipts[0].payload;
    expect(receipt).toMatchObject({ id: transaction.id, status: expected.status, message: expected.message });
    expect(receipt.appliedAt - NOW).toBe(expected.elapsed);
    expect(s.host.commands("delivery_finish")).toHaveLength(expected.finished ? 1 : 0);
    expect(s.host.commands("delivery_abort")).toHaveLength(expected.finished ? 0 : 1);
    if (expected.status === "failed") {
      // The failed delivery stays remembered with its receipt, so it is never applied again.
      expect(s.host.record).toMatchObject({ lastId: transaction.id, lastReceipt: s.relay.receipts[0].receipt });
      expect((s.host.record as ConnectionRecord).processed?.map((entry) => entry.id)).toEqual([transaction.id]);
    }
    // One status read before applying, then one every 350 ms of the watch.
    expect(s.host.commands("desktop_status")).toHaveLength(1 + expected.elapsed / 350);
  });

  it("resumes a paused desktop and reports the renders after resuming", async () => {
    const s = await setup("connected");
    s.host.paused = true;
    await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());
    expect(s.host.commands("apply_snapshot")[0].args.resume).toBe(true);
    expect(s.host.paused).toBe(false);
    expect(s.relay.receipts[0].payload.status).toBe("applied");
  });

  it("when finishing fails: no receipt, the delivery aborted, and the next poll answers it as handled", async () => {
    const s = await setup("connected");
    s.host.failures.set("delivery_finish", "屏幕尚未确认本次海报，请重新应用。");
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());

    expect(s.relay.receipts).toHaveLength(0);
    expect(s.host.commands("delivery_abort").map((call) => call.args)).toEqual([{ id: transaction.id }]);
    expect(s.page.errors).toEqual(["屏幕尚未确认本次海报，请重新应用。"]);
    expect(lastView(s).busy).toBe(false);

    s.host.failures.delete("delivery_finish");
    await drive(s.controller.tick());
    expect(s.host.commands("apply_snapshot")).toHaveLength(1);
    expect(s.relay.receipts.map((posted) => posted.payload)).toMatchObject([
      { id: transaction.id, status: "failed", message: "这次应用已处理或中断，请从网站重新发起。", screens: [] },
    ]);
  });

  const refusals: [name: string, prepare: (s: Setup) => Promise<unknown>, message: string, told: boolean][] = [
    [
      "for another connection",
      (s) => s.relay.deliver(keys, { ...s.connection(), id: "8e1f4d63-2b55-4d2f-8b66-1c7f2e3f4b5c" }),
      "传输不属于当前网站连接。",
      false,
    ],
    [
      "whose transaction disagrees with its envelope",
      async (s) => {
        const transaction = await s.relay.deliver(keys, s.connection());
        s.relay.transaction = { ...transaction, digest: "0".repeat(64) };
      },
      "传输事务与加密内容不一致。",
      false,
    ],
    [
      "with every display switched off",
      async (s) => {
        s.host.disabled = ["DP-1"];
        await s.relay.deliver(keys, s.connection());
      },
      "没有启用的显示器，请先选择屏幕。",
      false,
    ],
    [
      "beyond 511 remembered deliveries",
      async (s) => {
        const record = s.host.record as ConnectionRecord;
        record.processed = Array.from({ length: 512 }, (_, index) => ({ id: `old-${index}`, expiresAt: NOW + 1_000 }));
        await s.relay.deliver(keys, s.connection());
      },
      "应用过于频繁，请稍后重试。",
      false,
    ],
    [
      "that the host refuses to begin",
      async (s) => {
        s.host.failures.set("apply_snapshot", "应用事务与当前连接不一致或已经过期。");
        await s.relay.deliver(keys, s.connection());
      },
      "应用事务与当前连接不一致或已经过期。",
      true,
    ],
  ];

  it.each(refusals)("a delivery %s is answered with a failed receipt", async (_name, prepare, message, told) => {
    const s = await setup("connected");
    await prepare(s);
    await drive(s.controller.tick());
    expect(lastView(s).message).toBe(message);
    if (message === "传输不属于当前网站连接。") {
      // Not ours to answer: nothing is applied, nothing is signed.
      expect(s.relay.receipts).toHaveLength(0);
      return;
    }
    expect(s.relay.receipts[0].payload).toMatchObject({ status: "failed", screens: [], message });
    expect(s.relay.received).toHaveLength(told ? 1 : 0);
    // Once the relay was told, the host transaction is rolled back.
    expect(s.host.commands("delivery_abort")).toHaveLength(told ? 1 : 0);
  });

  it("keeps 511 unexpired deliveries and drops expired ones before adding the new one", async () => {
    const s = await setup("connected");
    const record = s.host.record as ConnectionRecord;
    record.processed = [
      ...Array.from({ length: 511 }, (_, index) => ({ id: `live-${index}`, expiresAt: NOW + 1_000 })),
      { id: "gone", expiresAt: NOW },
    ];
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());
    const processed = (s.host.commands("delivery_finish")[0].args.connection as ConnectionRecord).processed!;
    expect(processed).toHaveLength(512);
    expect(processed.some((entry) => entry.id === "gone")).toBe(false);
    expect(processed.at(-1)).toEqual({ id: transaction.id, expiresAt: NOW + 600_000 });
  });

  it("is skipped while the page runs another action, and taken by the next poll", async () => {
    const s = await setup("connected");
    await s.relay.deliver(keys, s.connection());
    let release: () => void = () => {};
    const other = s.page.runAction(() => new Promise<DesktopStatus>((resolve) => (release = () => resolve(s.host.status()))));
    await drive(s.controller.tick());
    expect(s.host.commands("apply_snapshot")).toHaveLength(0);
    expect(lastView(s).busy).toBe(false);
    // Nothing is being applied, and the panel does not say so.
    expect(lastView(s).message).toBe("");
    release();
    await other;
    await drive(s.controller.tick());
    expect(s.relay.receipts.map((posted) => posted.payload.status)).toEqual(["applied"]);
  });

  const PAGE_SILENT = "the page did not answer within 5000 ms";

  it("answers a delivery whose abort fails with a failed receipt once the host has settled", async () => {
    const s = await setup("connected");
    // The commit stands but a page stays silent, and so it does for the rollback.
    s.host.failuresAfter.set("apply_snapshot", [PAGE_SILENT]);
    s.host.failuresAfter.set("delivery_abort", [PAGE_SILENT]);
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());

    expect(s.host.commands("delivery_abort")).toHaveLength(2);
    expect(s.host.active).toBeNull();
    const [posted] = s.relay.receipts;
    expect(posted.payload).toMatchObject({ id: transaction.id, status: "failed", screens: [], message: PAGE_SILENT });
    expect(posted.payload.appliedAt - NOW).toBe(1_000);
    expect(s.host.record).toMatchObject({ lastId: transaction.id, lastReceipt: posted.receipt });
    expect(s.page.errors).toEqual([]);
    expect(lastView(s)).toMatchObject({ message: PAGE_SILENT, busy: false });
  });

  it("gives up on an abort that fails for a whole minute; the next poll answers the delivery as handled", async () => {
    const s = await setup("connected");
    s.host.failuresAfter.set("apply_snapshot", [PAGE_SILENT]);
    s.host.failures.set("delivery_abort", "no way back");
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());

    expect(s.relay.receipts).toHaveLength(0);
    expect(s.page.errors).toEqual(["no way back"]);
    // A try every second for the minute, and one more on the way out.
    expect(s.host.commands("delivery_abort")).toHaveLength(62);
    expect(lastView(s)).toMatchObject({ busy: false, message: "" });

    s.host.failures.delete("delivery_abort");
    await drive(s.controller.tick());
    expect(s.relay.receipts.map((posted) => posted.payload)).toMatchObject([
      { id: transaction.id, status: "failed", message: "这次应用已处理或中断，请从网站重新发起。" },
    ]);
  });

  it("sends a failed delivery's receipt even when its record cannot be saved", async () => {
    const s = await setup("connected");
    s.host.displays = [{ id: "DP-1", name: "DP-1", rendersAfter: null }];
    s.host.failures.set("connection_save", "请先导入备份恢复客户端保存文件。");
    const transaction = await s.relay.deliver(keys, s.connection());
    await drive(s.controller.tick());

    expect(s.relay.receipts.map((posted) => posted.payload)).toMatchObject([
      { id: transaction.id, status: "failed", message: "屏幕未能完整渲染，已恢复上次配置。" },
    ]);
    expect(s.page.errors).toEqual(["请先导入备份恢复客户端保存文件。"]);
    expect(lastView(s).busy).toBe(false);
  });

  it("shows the inbox coming back after a relay failure", async () => {
    const s = await setup("connected");
    const inbox = `GET /v1/devices/${keys.deviceId}/inbox`;
    s.host.failures.set("relay_request", "无法连接网站服务。桌面仍使用已保存的日程。");
    await drive(s.controller.tick());
    expect(lastView(s).message).toBe("无法连接网站服务。桌面仍使用已保存的日程。");
    s.host.failures.delete("relay_request");
    await drive(s.controller.tick());
    expect(lastView(s).message).toBe("网站连接已恢复，等待下一次应用。");
    expect(s.relay.requests("GET", /\/inbox$/).map((call) => `${call.method} ${call.path}`)).toEqual([inbox]);
  });
});

describe("outcome of an apply", () => {
  const display = (id: string, ready: boolean, generation: number, error: string | null = null) => ({
    id,
    name: id,
    primary: false,
    x: 0,
    y: 0,
    width: 1,
    height: 1,
    scaleFactor: 1,
    ready,
    error,
    label: null,
    report: { generation },
  });
  const status = (members: Partial<DesktopStatus>): DesktopStatus => ({
    displays: [],
    disabled: [],
    paused: false,
    startup: null,
    errors: [],
    generation: 5,
    ...members,
  });

  const cases: [name: string, status: DesktopStatus, outcome: string, message: string][] = [
    ["all drawn", status({ displays: [display("a", true, 5), display("b", true, 5)] }), "applied", "已应用到 2 块屏幕。"],
    [
      "all drawn but the desktop lists an error",
      status({ displays: [display("a", true, 5)], errors: ["x"] }),
      "partial",
      "已应用到 1 / 1 块屏幕，请在客户端检查失败屏幕。",
    ],
    ["a disabled display is left out", status({ displays: [display("a", true, 5), display("b", false, 4)], disabled: ["b"] }), "applied", "已应用到 1 块屏幕。"],
    ["an older generation", status({ displays: [display("a", true, 4)] }), "failed", "屏幕未能完整渲染，已恢复上次配置。"],
    ["no display selected", status({ displays: [display("a", true, 5)], disabled: ["a"] }), "failed", "没有启用的显示器，请在客户端选择屏幕。"],
    ["paused", status({ displays: [display("a", true, 5)], paused: true }), "failed", "桌面已暂停，请恢复后重试。"],
    [
      "desktop errors",
      status({ displays: [display("a", false, 5, "海报加载超时，正在重新加载")], errors: ["甲", "乙"] }),
      "failed",
      "甲；乙",
    ],
  ];

  it.each(cases)("%s", (_name, desktop, outcome, message) => {
    expect(summarizeApply(desktop, 5)).toMatchObject({ status: outcome, message });
  });

  it("names what each selected screen is missing", () => {
    const desktop = status({ displays: [display("a", false, 4), display("b", false, 4, "坏了"), display("c", true, 5)] });
    expect(summarizeApply(desktop, 5).screens).toEqual([
      { name: "a", ready: false, error: "等待本次渲染" },
      { name: "b", ready: false, error: "坏了" },
      { name: "c", ready: true, error: null },
    ]);
  });
});

describe("relay calls", () => {
  const answers: [name: string, answer: { status: number; data: unknown }, expected: string | RelayError][] = [
    ["2xx gives the data", { status: 204, data: { ok: 1 } }, "ok"],
    ["an error text", { status: 404, data: { error: "没有这个配对。" } }, new RelayError("没有这个配对。", 404)],
    ["no error text", { status: 302, data: null }, new RelayError("连接请求失败，请重试。", 302)],
    ["an error that is not text", { status: 500, data: { error: { code: 1 } } }, new RelayError("连接请求失败，请重试。", 500)],
  ];

  it.each(answers)("%s", async (_name, answer, expected) => {
    const host = vi.fn(async () => answer) as never;
    const outcome = await relayCall(host, "/v1/pairings/x", CLAIM, "DELETE").then(
      () => "ok",
      (error: RelayError) => error,
    );
    if (typeof expected === "string") expect(outcome).toBe(expected);
    else {
      expect(outcome).toBeInstanceOf(RelayError);
      expect(outcome).toMatchObject({ message: expected.message, status: expected.status });
    }
    expect((host as ReturnType<typeof vi.fn>).mock.calls[0]).toEqual([
      "relay_request",
      { method: "DELETE", path: "/v1/pairings/x", token: CLAIM, body: null },
    ]);
  });
});
