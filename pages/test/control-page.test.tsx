// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "../src/shared/bridge";
import { LanguageController } from "../src/shared/i18n/language-controller";
import { ControlRoot } from "../src/control/ControlPage";
import type { DesktopStatus, DisplayStatus } from "../src/control/desktopStatus";
import { gradientSnapshot } from "./fixtures/snapshots";

// Every host call of the page goes through the bridge's invoke; the spy shows whether one
// was even attempted (outside the desktop program none may be).
vi.mock("../src/shared/bridge", async (original) => {
  const actual = await original<typeof import("../src/shared/bridge")>();
  return { ...actual, invoke: vi.fn(actual.invoke) };
});

// jsdom's Blob has no text(); WebKit's has.
if (!Blob.prototype.text) {
  Blob.prototype.text = function text(this: Blob) {
    return new Promise<string>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as string);
      reader.onerror = () => reject(reader.error);
      reader.readAsText(this);
    });
  };
}

interface HostCall {
  command: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

function display(id: string, extra: Partial<DisplayStatus> = {}): DisplayStatus {
  return {
    id,
    name: `Screen ${id}`,
    primary: false,
    x: 0,
    y: 0,
    width: 1920,
    height: 1080,
    scaleFactor: 1,
    ready: false,
    error: null,
    label: null,
    report: null,
    ...extra,
  };
}

function desktopStatus(extra: Partial<DesktopStatus> = {}): DesktopStatus {
  return {
    displays: [display("mac-display-1", { primary: true, ready: true, label: "wallpaper-1", report: { generation: 1 } })],
    disabled: [],
    paused: false,
    startup: { enabled: false, error: null },
    errors: [],
    generation: 1,
    ...extra,
  };
}

/** A host answer the test settles by hand. */
function later<T>() {
  let settle: { resolve(value: T): void; reject(error: unknown): void } = { resolve: () => {}, reject: () => {} };
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

/** The host the control window talks to: the language commands, then whatever the test gives. */
function installHost(answers: Record<string, Answer>) {
  const calls: HostCall[] = [];
  const all: Record<string, Answer> = {
    language_read: () => null,
    language_initialize: (args) => args.locale,
    language_set: (args) => args.locale,
    ...answers,
  };
  const postMessage = vi.fn(async (message: HostCall) => {
    calls.push(message);
    const answer = all[message.command];
    if (!answer) throw new Error(`command ${message.command} not found`);
    return answer(message.args);
  });
  window.webkit = { messageHandlers: { morvane: { postMessage } } };
  return {
    calls,
    sent: (command: string) => calls.filter((call) => call.command === command),
  };
}

let root: Root | null = null;
let controller: LanguageController | null = null;

async function settle() {
  for (let round = 0; round < 3; round += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function mountPage(options: { native: boolean; languages?: string[] }) {
  controller = new LanguageController({
    insideHost: options.native,
    controlWindow: true,
    preferredLanguages: () => options.languages ?? ["zh-CN"],
    storage: () => null,
  }).start();
  const container = document.getElementById("root")!;
  root = createRoot(container);
  const language = controller;
  await act(async () => root!.render(<ControlRoot language={language} />));
  await settle();
}

async function advancePoll() {
  await act(async () => {
    vi.advanceTimersByTime(2_000);
  });
  await settle();
}

async function showPage(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  await act(async () => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await settle();
}

const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
const all = (selector: string) => [...document.querySelectorAll(selector)].map((element) => element.textContent);
const button = (label: string) =>
  [...document.querySelectorAll("button")].find((element) => element.textContent?.includes(label)) as HTMLButtonElement;
const errorLine = () => text(".control-error");

async function click(element: Element) {
  await act(async () => {
    (element as HTMLElement).click();
  });
}

async function chooseFile(file: File) {
  const chooser = document.querySelector<HTMLInputElement>('input[type="file"]')!;
  Object.defineProperty(chooser, "files", { configurable: true, value: [file] });
  await act(async () => {
    chooser.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  vi.mocked(bridge.invoke).mockClear();
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  controller?.stop();
  controller = null;
  delete window.webkit;
  delete (document as { visibilityState?: unknown }).visibilityState;
  vi.useRealTimers();
});

describe("control page outside the desktop program", () => {
  it("shows the notice, disables every host action and never calls the host", async () => {
    await mountPage({ native: false });
    expect(text(".control-notice")).toBe("此页面需要在 Morvane Desktop 中打开。浏览器只能查看界面，不能创建桌面窗口。");
    for (const label of ["修改日程", "导入现有 JSON 备份", "暂停桌面显示"]) expect(button(label).disabled).toBe(true);
    expect(document.querySelector<HTMLInputElement>(".control-startup input")!.disabled).toBe(true);
    expect(text(".control-displays .control-panel-meta")).toBe("等待客户端");
    expect(text(".control-diagnostics pre")).toBe("客户端尚未连接");

    await click(button("修改日程"));
    await advancePoll();
    await advancePoll();
    expect(bridge.invoke).not.toHaveBeenCalled();
  });
});

describe("control page inside the desktop program", () => {
  it("polls at once and every 2 s, and stops when the page goes away", async () => {
    const host = installHost({ desktop_status: () => desktopStatus() });
    await mountPage({ native: true });
    expect(document.querySelector(".control-notice")).toBeNull();
    expect(host.sent("desktop_status")).toHaveLength(1);
    expect(text(".control-displays .control-panel-meta")).toBe("1 / 1 已渲染");
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(2);

    await act(async () => root!.unmount());
    root = null;
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(2);
  });

  it("asks nothing while the window is hidden, and asks at once when it is shown again", async () => {
    const host = installHost({ desktop_status: () => desktopStatus() });
    await mountPage({ native: true });
    expect(host.sent("desktop_status")).toHaveLength(1);

    await showPage("hidden");
    await advancePoll();
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(1);

    await showPage("visible");
    expect(host.sent("desktop_status")).toHaveLength(2);
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(3);

    await showPage("visible"); // a repeated event starts no second timer
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(4);
  });

  it("sends one set_paused for two quick clicks, and shows the status it answered", async () => {
    const answer = later<DesktopStatus>();
    const host = installHost({ desktop_status: () => desktopStatus(), set_paused: () => answer.promise });
    await mountPage({ native: true });

    // Both clicks land before the page redraws with the button disabled.
    const pause = button("暂停桌面显示");
    await act(async () => {
      pause.click();
      pause.click();
    });
    expect(host.sent("set_paused")).toEqual([{ command: "set_paused", args: { paused: true } }]);
    expect(pause.disabled).toBe(true);
    // Polls are skipped while the action runs.
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(1);

    await act(async () => answer.resolve(desktopStatus({ paused: true, generation: 2 })));
    await settle();
    expect(button("恢复桌面显示").disabled).toBe(false);
  });

  it("drops a poll answer that arrives after an action started", async () => {
    const slowPoll = later<DesktopStatus>();
    let polls = 0;
    const host = installHost({
      desktop_status: () => (++polls === 1 ? desktopStatus() : slowPoll.promise),
      set_paused: () => desktopStatus({ paused: true, generation: 7 }),
    });
    await mountPage({ native: true });
    await advancePoll();
    expect(host.sent("desktop_status")).toHaveLength(2);

    await click(button("暂停桌面显示"));
    await settle();
    expect(button("恢复桌面显示")).toBeDefined();
    await act(async () => slowPoll.resolve(desktopStatus({ paused: false, generation: 1 })));
    await settle();
    expect(button("恢复桌面显示")).toBeDefined();
    expect(JSON.parse(text(".control-diagnostics pre")!).generation).toBe(7);
  });

  it("keeps the last status and shows the failure when a poll fails", async () => {
    let polls = 0;
    installHost({
      desktop_status: () => {
        if (++polls === 1) return desktopStatus();
        throw new Error("Cannot open display");
      },
    });
    await mountPage({ native: true });
    await advancePoll();
    expect(errorLine()).toBe("Cannot open display");
    expect(text(".control-displays .control-panel-meta")).toBe("1 / 1 已渲染");
  });

  it.each([
    { name: "ticking a switched-off display", disabled: ["a", "b"], id: "a", tick: true, sent: ["b"] },
    { name: "unticking a display", disabled: [], id: "b", tick: false, sent: ["b"] },
    { name: "unticking the last enabled display", disabled: ["a"], id: "b", tick: false, sent: ["a", "b"] },
  ])("$name sends the disabled list $sent", async ({ disabled, id, tick, sent }) => {
    const host = installHost({
      desktop_status: () => desktopStatus({ displays: [display("a"), display("b")], disabled }),
      set_disabled_displays: (args) => desktopStatus({ displays: [display("a"), display("b")], disabled: args.disabled as string[] }),
    });
    await mountPage({ native: true });
    const box = document.querySelectorAll<HTMLInputElement>(".control-display input")[id === "a" ? 0 : 1];
    expect(box.checked).toBe(!tick);
    await click(box);
    expect(host.sent("set_disabled_displays")).toEqual([{ command: "set_disabled_displays", args: { disabled: sent } }]);
    await settle();
    expect(document.querySelectorAll<HTMLInputElement>(".control-display input")[id === "a" ? 0 : 1].checked).toBe(tick);
  });

  it.each([
    { paused: false, badges: ["已渲染", "未通过", "加载中", "未启用"], meta: "1 / 4 已渲染" },
    { paused: true, badges: ["已暂停", "已暂停", "已暂停", "已暂停"], meta: "1 / 4 已渲染" },
  ])("shows the badges $badges when paused is $paused", async ({ paused, badges, meta }) => {
    const displays = [
      display("a", { ready: true, label: "wallpaper-1", primary: true, scaleFactor: 2 }),
      display("b", { error: "渲染心跳超时，正在重新加载", label: "wallpaper-2" }),
      display("c", { label: "wallpaper-3" }),
      display("d", { width: 1280, height: 1024 }),
    ];
    installHost({ desktop_status: () => desktopStatus({ displays, paused }) });
    await mountPage({ native: true });
    expect(all(".control-badge")).toEqual(badges);
    expect(all(".control-badge.ready")).toEqual([badges[0]]);
    expect(all(".control-badge.attention")).toEqual(paused ? [] : ["未通过"]);
    expect(text(".control-displays .control-panel-meta")).toBe(meta);
    expect(all(".control-display-name")).toEqual(["Screen a · 主屏", "Screen b", "Screen c", "Screen d"]);
    expect(all(".control-display-size")[0]).toBe("1920 × 1080逻辑像素 ·2.0×");
    expect(all(".control-display-size")[3]).toBe("1280 × 1024逻辑像素 ·1.0×");
    expect(button(paused ? "恢复桌面显示" : "暂停桌面显示")).toBeDefined();
  });

  it("disables launch at login while the host reports no start-up state", async () => {
    installHost({ desktop_status: () => desktopStatus({ startup: null }) });
    await mountPage({ native: true });
    const box = document.querySelector<HTMLInputElement>(".control-startup input")!;
    expect(box.disabled).toBe(true);
    expect(box.checked).toBe(false);
    expect(text(".control-startup .control-panel-meta")).toBe("未开启");
  });

  it("turns launch at login off, and shows the start-up error as an alert", async () => {
    const host = installHost({
      desktop_status: () => desktopStatus({ startup: { enabled: true, error: "无法读取登录启动设置。" } }),
      set_launch_at_login: (args) => desktopStatus({ startup: { enabled: args.enabled as boolean, error: null } }),
    });
    await mountPage({ native: true });
    expect(text(".control-startup .control-panel-meta")).toBe("已设置登录启动");
    expect(text('.control-startup [role="alert"]')).toBe("无法读取登录启动设置。");
    const box = document.querySelector<HTMLInputElement>(".control-startup input")!;
    expect(box.checked).toBe(true);
    await click(box);
    await settle();
    expect(host.sent("set_launch_at_login")).toEqual([{ command: "set_launch_at_login", args: { enabled: false } }]);
    expect(text(".control-startup .control-panel-meta")).toBe("未开启");
    expect(document.querySelector('.control-startup [role="alert"]')).toBeNull();
  });

  it("opens the editor outside the executor, and shows a browser-open failure on the error line", async () => {
    let opens = 0;
    installHost({
      desktop_status: () => desktopStatus(),
      open_schedule_editor: () => {
        if (++opens === 2) throw new Error("无法打开浏览器，请在原浏览器访问 Morvane 网站。");
        return null;
      },
    });
    await mountPage({ native: true });
    await click(button("修改日程"));
    await settle();
    expect(text(".control-editor .control-status-line")).toBe("已请求打开浏览器，请在网站修改后点击「更新桌面」。");
    expect(errorLine()).toBeNull();

    // The host could not start the browser after all: it says so with a window event.
    await act(async () => {
      window.dispatchEvent(new CustomEvent("morvane:browser-open-error", { detail: "xdg-open exited with status 3" }));
    });
    expect(errorLine()).toBe("xdg-open exited with status 3");
    expect(document.querySelector(".control-editor .control-status-line")).toBeNull();

    await click(button("修改日程"));
    await settle();
    expect(errorLine()).toBe("无法打开浏览器，请在原浏览器访问 Morvane 网站。");
  });

  it("refuses a 16 MiB backup without calling the host, and applies a valid one as compact JSON", async () => {
    const host = installHost({ desktop_status: () => desktopStatus(), apply_snapshot: () => desktopStatus({ generation: 2 }) });
    await mountPage({ native: true });
    const chooser = document.querySelector<HTMLInputElement>('input[type="file"]')!;
    expect(chooser.accept).toBe(".json,application/json");

    await chooseFile(new File([new Uint8Array(16 * 1024 * 1024)], "big.json", { type: "application/json" }));
    expect(errorLine()).toBe("配置文件不能超过 15 MiB。");
    expect(host.sent("apply_snapshot")).toEqual([]);

    const snapshot = gradientSnapshot();
    await chooseFile(new File([JSON.stringify(snapshot, null, 2)], "backup.json", { type: "application/json" }));
    const applied = host.sent("apply_snapshot");
    expect(applied).toHaveLength(1);
    expect(Object.keys(applied[0].args)).toEqual(["json"]);
    const json = applied[0].args.json as string;
    expect(json).not.toContain("\n  ");
    expect(JSON.parse(json)).toEqual(snapshot);
    expect(errorLine()).toBeNull();
    expect(JSON.parse(text(".control-diagnostics pre")!).generation).toBe(2);
  });

  it("shows a loader failure of a backup on the error line", async () => {
    const host = installHost({ desktop_status: () => desktopStatus() });
    await mountPage({ native: true });
    await chooseFile(new File(['{"format":"other"}'], "other.json"));
    expect(errorLine()).toBe("不是 Morvane 备份格式。");
    expect(host.sent("apply_snapshot")).toEqual([]);
  });

  it("shows every text in English, the status errors translated one by one", async () => {
    installHost({
      desktop_status: () =>
        desktopStatus({
          displays: [display("a", { primary: true, ready: true, label: "wallpaper-1", scaleFactor: 1.5 })],
          errors: ["桌面海报窗口不可用。", "当前尺寸无法完整容纳海报"],
        }),
    });
    await mountPage({ native: true, languages: ["en-US"] });
    expect(text(".control-headline")).toBe("Keep today in view, on every screen.");
    expect(text(".control-displays .control-panel-meta")).toBe("1 / 1 rendered");
    expect(all(".control-display-name")).toEqual(["Screen a · Primary"]);
    expect(all(".control-display-size")).toEqual(["1920 × 1080 logical pixels · 1.5×"]);
    expect(all(".control-badge")).toEqual(["Rendered"]);
    expect(errorLine()).toBe("Desktop wallpaper window unavailable.; The poster does not fit this screen size");
    // Everything but the language names and the host's own status record.
    const shown = document.querySelector("main")!.cloneNode(true) as HTMLElement;
    shown.querySelectorAll("select, pre").forEach((element) => element.remove());
    expect(shown.textContent).not.toMatch(/\p{Script=Han}/u);
  });
});

describe("control page against answers it cannot draw", () => {
  const PAIRING_ID = "5b0e6f2a-3c1d-4e8f-9a7b-6c5d4e3f2a1b";
  const CLAIM = "c".repeat(43);
  const BROWSER_PUBLIC = { kty: "EC", crv: "P-256", x: "CgXAgYA0UF95x7zM2c_0uHU9jGYjFFrQv-tzMgecPN0", y: "w8ennl4C36kCvLu-1WlMjFCYtxGZQBVu9WfneiyK0Zc" };
  // Present keys are all a stored record needs to be used; none of these paths opens anything.
  const placeholderKey = { kty: "EC", crv: "P-256", x: "AA", y: "AA" };
  const record = (pendingPair: unknown = null) => ({
    keys: {
      deviceId: "6d2f1c8e-4b7a-4e21-9c3d-5f8a7b6e4d21",
      token: "t".repeat(43),
      encryptionPublic: { kty: "RSA", n: "AQAB", e: "AQAB" },
      encryptionPrivate: { kty: "RSA", n: "AQAB", e: "AQAB", d: "AQAB" },
      signingPublic: placeholderKey,
      signingPrivate: { ...placeholderKey, d: "AA" },
    },
    connection: null,
    lastRevision: -1,
    lastDigest: "",
    lastId: "",
    lastReceipt: "",
    pendingPair,
  });
  const connectionAnswers = (extra: Record<string, Answer>): Record<string, Answer> => ({
    desktop_status: () => desktopStatus(),
    set_paused: () => desktopStatus({ paused: true }),
    connection_load: () => record(),
    connection_save: () => null,
    connection_pending: () => null,
    connection_clear: () => null,
    connection_runtime_report: () => null,
    ...extra,
  });

  async function pauseStillWorks(host: ReturnType<typeof installHost>) {
    expect(document.querySelector(".control-shell")).not.toBeNull();
    await click(button("暂停桌面显示"));
    await settle();
    expect(host.sent("set_paused")).toHaveLength(1);
    expect(button("恢复桌面显示")).toBeDefined();
  }

  it.each([
    ["an object", { href: "https://evil.example" }],
    ["a number", 7],
    ["nothing", undefined],
  ])("a relay lookup with %s as the offer's origin is refused, the window working", async (_name, origin) => {
    const host = installHost(
      connectionAnswers({
        connection_pending: () => ({ id: PAIRING_ID, claimToken: CLAIM }),
        relay_request: () => ({ status: 200, data: { protocol: 1, expiresAt: Date.now() + 600_000, origin, browserPublic: BROWSER_PUBLIC } }),
      }),
    );
    await mountPage({ native: true });
    expect(host.sent("relay_request")).toHaveLength(1);
    expect(document.querySelector(".connection-consent")).toBeNull();
    expect(text(".connection-message")).toBe("连接服务返回了无效内容。");
    // The offer can never be shown, so it is not asked about again.
    expect(host.sent("connection_clear")).toEqual([{ command: "connection_clear", args: { id: PAIRING_ID } }]);
    await pauseStillWorks(host);
  });

  it("a stored offer whose origin is an object is not shown, the window working", async () => {
    const stored = { id: PAIRING_ID, claimToken: CLAIM, protocol: 1, expiresAt: Date.now() + 600_000, origin: { href: "x" }, browserPublic: BROWSER_PUBLIC };
    const host = installHost(connectionAnswers({ connection_load: () => record(stored) }));
    await mountPage({ native: true });
    expect(document.querySelector(".connection-consent")).toBeNull();
    expect(text(".connection-panel .connection-state")).toBe("等待首次连接");
    await pauseStillWorks(host);
  });

  it("a part that fails to draw is replaced by a notice, the rest working, and drawn again on request", async () => {
    let broken = true;
    const host = installHost(
      connectionAnswers({
        desktop_status: () => desktopStatus({ displays: [display("a", { scaleFactor: (broken ? "wide" : 2) as number })] }),
      }),
    );
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      await mountPage({ native: true });
      expect(document.querySelector(".control-displays")).toBeNull();
      expect(text(".control-panel-failed .control-alert")).toBe("这部分窗口无法显示，其余功能不受影响。");
      expect(document.querySelector(".connection-panel")).not.toBeNull();
      expect(button("修改日程").disabled).toBe(false);
      expect(text(".control-startup .control-panel-meta")).toBe("未开启");

      broken = false;
      await advancePoll();
      await click(button("重新显示"));
      await settle();
      expect(document.querySelector(".control-panel-failed")).toBeNull();
      expect(all(".control-display-size")).toEqual(["1920 × 1080逻辑像素 ·2.0×"]);
      expect(host.sent("desktop_status").length).toBeGreaterThanOrEqual(2);
    } finally {
      logged.mockRestore();
    }
  });
});
