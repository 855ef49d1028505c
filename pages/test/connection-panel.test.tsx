// @vitest-environment jsdom
import { TextEncoder as NodeTextEncoder } from "node:util";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionPanel, type ConnectionRecord } from "../src/control/connection";
import type { ActionExecutor } from "../src/control/desktopStatus";
import { desktopCode, generateDeviceKeys, pairingCode, type DeviceKeys } from "../src/shared/envelope";
import { createLocaleStore, type Locale } from "../src/shared/i18n";
import { FakeHost, FakeRelay, pageExecutor, token43 } from "./fixtures/connectionHost";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Under jsdom the encoder's byte arrays come from Node's realm, which jose refuses as
// plaintext; copied into this realm's arrays they pass, as they do in WebKit.
class ThisRealmTextEncoder extends NodeTextEncoder {
  override encode(text?: string): Uint8Array<ArrayBuffer> {
    return new Uint8Array(super.encode(text));
  }
}
globalThis.TextEncoder = ThisRealmTextEncoder as typeof TextEncoder;

const PAIRING_ID = "5b0e6f2a-3c1d-4e8f-9a7b-6c5d4e3f2a1b";
const ORIGIN = "https://editor.example";

let keys: DeviceKeys;
let root: Root | null = null;
let container: HTMLElement;

beforeAll(async () => {
  keys = await generateDeviceKeys();
}, 30_000);

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container.remove();
  delete window.webkit;
  Reflect.deleteProperty(navigator, "locks");
  vi.useRealTimers();
});

type Start = "unpaired" | "offer" | "connected" | "connected+offer";

async function hostWith(start: Start) {
  const relay = await FakeRelay.create();
  const host = new FakeHost(relay);
  const record: ConnectionRecord = { keys, connection: null, lastRevision: -1, lastDigest: "", lastId: "", lastReceipt: "" };
  if (start.startsWith("connected")) {
    record.connection = {
      id: "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b",
      origin: ORIGIN,
      browserPublic: relay.browser.publicJwk,
      deviceId: keys.deviceId,
      signingPublic: keys.signingPublic,
    };
    relay.register(keys.deviceId, keys.token, keys.signingPublic);
  }
  if (start.endsWith("offer")) {
    record.pendingPair = {
      id: PAIRING_ID,
      claimToken: token43("c"),
      protocol: 1,
      expiresAt: Date.now() + 300_000,
      origin: "https://other.example",
      browserPublic: relay.browser.publicJwk,
    };
  }
  host.record = record;
  window.webkit = {
    messageHandlers: {
      morvane: { postMessage: async (message) => host.invoke((message as { command: string }).command, (message as { args: Record<string, unknown> }).args) },
    },
  };
  return { relay, host };
}

function render(props: { runAction?: ActionExecutor; locked?: boolean; locale?: Locale } = {}) {
  const runAction = props.runAction ?? pageExecutor().runAction;
  const localeStore = createLocaleStore(props.locale ?? "zh-CN");
  const element = (locked: boolean) => <ConnectionPanel runAction={runAction} locked={locked} localeStore={localeStore} />;
  root = createRoot(container);
  act(() => root!.render(element(props.locked ?? false)));
  return { rerender: (locked: boolean) => act(() => root!.render(element(locked))) };
}

/** Lets the panel's asynchronous work run until `check` holds (at most about two seconds). */
async function until(check: () => boolean): Promise<void> {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    if (check()) return;
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 10));
    });
  }
  throw new Error(`condition not reached; panel reads: ${container.textContent}`);
}

const text = () => container.textContent ?? "";
const buttons = () => Array.from(container.querySelectorAll("button"));
const code = () => container.querySelector(".connection-code")?.textContent ?? null;
const deviceCode = () => container.querySelector(".connection-device-code")?.textContent ?? null;

describe("connection panel views", () => {
  const views: [name: string, start: Start, locale: Locale, shows: string[], hides: string[], labels: string[]][] = [
    ["unpaired", "unpaired", "zh-CN", ["等待首次连接", "从网站点击「应用到桌面」"], ["允许这个网站应用到桌面？"], []],
    [
      "an offer, first connection",
      "offer",
      "zh-CN",
      ["允许这个网站应用到桌面？", "https://other.example", "首次确认后，以后在网站点击应用即可更新。", "等待首次连接"],
      ["确认后将替换现有网站连接。"],
      ["允许连接这个网站", "取消连接"],
    ],
    [
      "an offer while connected",
      "connected+offer",
      "zh-CN",
      ["已连接", "仅接收这个浏览器签名的日程、背景和样式。确认后将替换现有网站连接。"],
      ["首次确认后", ORIGIN],
      ["允许连接这个网站", "取消连接"],
    ],
    ["connected", "connected", "zh-CN", ["已连接", ORIGIN, "在浏览器修改日程后点击「更新桌面」。"], ["允许这个网站"], ["断开网站连接"]],
    ["connected, in English", "connected", "en", ["Website connection", "Connected", ORIGIN], ["网站"], ["Disconnect website"]],
  ];

  it.each(views)("%s", async (_name, start, locale, shows, hides, labels) => {
    const { host } = await hostWith(start);
    render({ locale });
    // Started and polled once, so the view is the one the record gives.
    await until(() => host.commands("connection_pending").length > 0 && shows.every((part) => text().includes(part)));
    for (const part of hides) expect(text()).not.toContain(part);
    expect(buttons().map((button) => button.textContent)).toEqual(labels);
  });

  it("shows the offer's pairing code in its box", async () => {
    const { relay } = await hostWith("offer");
    const expected = await pairingCode(relay.browser.publicJwk);
    render();
    await until(() => code() !== null);
    expect(code()).toBe(expected);
    expect(expected).toMatch(/^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/);
  });

  it.each([
    ["offer", "zh-CN", "这台电脑的连接码"],
    ["connected", "zh-CN", "这台电脑的连接码"],
    ["connected", "en", "This computer's code"],
  ] as const)("shows this desktop's own code over both its keys: %s, %s", async (start, locale, label) => {
    await hostWith(start);
    const expected = await desktopCode(keys.encryptionPublic, keys.signingPublic);
    render({ locale });
    await until(() => deviceCode() !== null);
    expect(deviceCode()).toBe(expected);
    expect(expected).toMatch(/^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/);
    expect(expected).not.toBe(await pairingCode(keys.signingPublic));
    expect(text()).toContain(label);
  });

  it("shows no code for a key that gives none, and cannot be allowed without one", async () => {
    const { host } = await hostWith("offer");
    (host.record as ConnectionRecord).pendingPair!.browserPublic = { kty: "EC" };
    render();
    await until(() => text().includes("允许这个网站应用到桌面？"));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(code()).toBeNull();
    expect(buttons().map((button) => [button.textContent, button.disabled])).toEqual([
      ["允许连接这个网站", true],
      ["取消连接", false],
    ]);
    act(() => buttons()[0].click());
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(host.relay.requests("POST", /\/claim$/)).toHaveLength(0);
  });

  it("disables its buttons while the page runs another action", async () => {
    await hostWith("offer");
    const { rerender } = render({ locked: true });
    await until(() => buttons().length === 2 && code() !== null);
    expect(buttons().map((button) => button.disabled)).toEqual([true, true]);
    rerender(false);
    expect(buttons().map((button) => button.disabled)).toEqual([false, false]);
  });

  it("disables its buttons while it confirms, then shows the connection", async () => {
    const { relay } = await hostWith("offer");
    relay.offer(PAIRING_ID, token43("c"), { origin: "https://other.example" });
    let releaseRelay: () => void = () => {};
    const relayOpen = new Promise<void>((resolve) => (releaseRelay = resolve));
    const handle = relay.handle.bind(relay);
    relay.handle = async (call) => {
      await relayOpen;
      return handle(call);
    };
    render();
    await until(() => buttons().length === 2 && code() !== null);
    act(() => buttons()[0].click());
    await until(() => text().includes("正在验证并连接…"));
    expect(buttons().map((button) => button.disabled)).toEqual([true, true]);
    releaseRelay();
    await until(() => text().includes("已连接。回到网站即可一键应用。"));
    expect(buttons().map((button) => [button.textContent, button.disabled])).toEqual([["断开网站连接", false]]);
  });

  it("declines an offer from its button and shows the outcome", async () => {
    const { host } = await hostWith("offer");
    render();
    await until(() => buttons().length === 2);
    act(() => buttons()[1].click());
    await until(() => text().includes("已取消连接。"));
    expect((host.record as ConnectionRecord).pendingPair).toBeNull();
    expect(container.querySelector(".connection-message")?.getAttribute("role")).toBe("status");
  });
});

describe("connection panel lifecycle", () => {
  it("calls nothing in a plain browser", async () => {
    const runAction = vi.fn();
    render({ runAction });
    expect(text()).toContain("从网站点击「应用到桌面」");
    expect(runAction).not.toHaveBeenCalled();
  });

  it("starts, polls every 2 s under the connection lock, and stops when removed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { host } = await hostWith("connected");
    let held: Promise<unknown> | null = null;
    const request = vi.fn((_name: string, _options: LockOptions, callback: () => Promise<unknown>) => {
      held = callback();
      return held;
    });
    Object.defineProperty(navigator, "locks", { value: { request }, configurable: true });
    render();

    await until(() => host.commands("connection_pending").length === 1);
    expect(host.calls[0].command).toBe("connection_load");
    expect(request).toHaveBeenCalledWith("brastel-desktop-connection", { mode: "exclusive" }, expect.any(Function));
    let released = false;
    void held!.then(() => (released = true));

    await until(() => host.relay.requests("GET", /\/inbox$/).length === 1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    await until(() => host.commands("connection_pending").length === 2);
    expect(released).toBe(false);

    act(() => root!.unmount());
    root = null;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(host.commands("connection_pending")).toHaveLength(2);
    expect(released).toBe(true);
  });
});
