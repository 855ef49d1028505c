// What the scripted host of control.html answers, one scenario per state of the control
// window. A scenario maps command names to answers: a plain value is returned as it is, a
// function is called with the arguments and the number of earlier calls of that command
// (it may throw, or return a promise), and `never` leaves the call unanswered. A command
// a scenario does not name is refused the way the shell refuses an unknown command.
import type { DesktopStatus, DisplayStatus } from "../src/control/desktopStatus";

export type HostAnswer = unknown | ((args: Record<string, unknown>, earlierCalls: number) => unknown);

export interface Scenario {
  /** Answers by command name; the language commands are answered by the page itself. */
  answers: Record<string, HostAnswer>;
  /** Plain browser: no host at all, as when index.html is opened outside the program. */
  outsideHost?: boolean;
}

/** An answer that never comes: for states in which the page waits for the host. */
export const never = () => new Promise<never>(() => {});

export function refuse(message: string) {
  return () => {
    throw new Error(message);
  };
}

export function screen(id: string, extra: Partial<DisplayStatus> = {}): DisplayStatus {
  return {
    id,
    name: "DP-1",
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

const MAIN_SCREEN = "x11-3f2a9c1d5e7b4a60819d2c3b4e5f6a7b";
const SIDE_SCREEN = "x11-display-HDMI-1";

export function desktopStatus(extra: Partial<DesktopStatus> = {}): DesktopStatus {
  return {
    connectedOrigin: null,
    connectionHealth: { cryptoReady: true, error: null },
    disabled: [],
    displays: [
      screen(MAIN_SCREEN, {
        name: "DP-1",
        primary: true,
        width: 1920,
        height: 1080,
        ready: true,
        label: "wallpaper-1",
        report: { generation: 3 },
        lastReportAgeMs: 840,
      }),
      screen(SIDE_SCREEN, {
        name: "HDMI-1",
        x: 1920,
        width: 1280,
        height: 1024,
        scaleFactor: 1,
        ready: true,
        label: "wallpaper-2",
        report: { generation: 3 },
        lastReportAgeMs: 1210,
      }),
    ],
    errors: [],
    evidenceDirectory: "/home/user/.local/share/com.brastel.desktop.prototype/evidence",
    generation: 3,
    paused: false,
    pid: 4242,
    platform: "linux",
    snapshotRevision: 12,
    startup: { enabled: true, error: null },
    version: "0.2.14-connect",
    ...extra,
  };
}

/** The connection record and pairing slot of a desktop that was never paired. */
const unpairedConnection: Record<string, HostAnswer> = {
  connection_load: null,
  connection_save: null,
  connection_pending: null,
  connection_runtime_report: null,
};

const base = (status: DesktopStatus): Record<string, HostAnswer> => ({
  ...unpairedConnection,
  desktop_status: status,
  open_schedule_editor: null,
});

const WEBSITE = "https://morvane.app";
const DEVICE_ID = "6d2f1c8e-4b7a-4e21-9c3d-5f8a7b6e4d21";
const CONNECTION_ID = "0b9e4f2a-7c1d-4a58-8e6f-3d2c1b0a9f87";
// A fixed browser key, so that the pairing code is the same in every screenshot.
const BROWSER_PUBLIC = {
  kty: "EC",
  crv: "P-256",
  x: "CgXAgYA0UF95x7zM2c_0uHU9jGYjFFrQv-tzMgecPN0",
  y: "w8ennl4C36kCvLu-1WlMjFCYtxGZQBVu9WfneiyK0Zc",
};

/** A stored record of a paired desktop; the keys are never used by the states shown here. */
function pairedRecord() {
  const placeholderKey = { kty: "EC", crv: "P-256", x: "AA", y: "AA" };
  return {
    keys: {
      deviceId: DEVICE_ID,
      token: "dGVzdC10b2tlbi1mb3ItdGhlLWNvbnRyb2wtd2luZG93",
      encryptionPublic: { kty: "RSA", n: "AQAB", e: "AQAB" },
      encryptionPrivate: { kty: "RSA", n: "AQAB", e: "AQAB", d: "AQAB" },
      signingPublic: placeholderKey,
      signingPrivate: { ...placeholderKey, d: "AA" },
    },
    connection: { id: CONNECTION_ID, origin: WEBSITE, deviceId: DEVICE_ID, browserPublic: BROWSER_PUBLIC, signingPublic: BROWSER_PUBLIC },
    lastRevision: 11,
    lastDigest: "sha256-previous",
    lastId: "previous-delivery",
    lastReceipt: "",
    processed: [],
    pendingPair: null,
  };
}

/** What the relay answers through relay_request, by method and path. */
function relay(routes: Record<string, (body: unknown) => unknown>) {
  return (args: Record<string, unknown>) => {
    const route = routes[`${args.method} ${args.path}`];
    if (!route) return { status: 404, data: { error: "连接请求失败，请重试。" } };
    return { status: 200, data: route(args.body) };
  };
}

const connectedAnswers = (extra: Record<string, HostAnswer> = {}): Record<string, HostAnswer> => ({
  ...base(desktopStatus({ connectedOrigin: WEBSITE })),
  connection_load: pairedRecord(),
  relay_request: relay({ [`GET /v1/devices/${DEVICE_ID}/inbox`]: () => ({ transaction: null }) }),
  ...extra,
});

/** A delivery the page has taken from the inbox and is applying: the host has not answered yet. */
function deliveryRunning(): Record<string, HostAnswer> {
  let delivering = false;
  const status = desktopStatus({ connectedOrigin: WEBSITE });
  return connectedAnswers({
    desktop_status: () => (delivering ? never() : structuredClone(status)),
    relay_request: relay({
      [`GET /v1/devices/${DEVICE_ID}/inbox`]: () => {
        delivering = true;
        return {
          transaction: {
            id: "3c8d2e1f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
            connectionId: CONNECTION_ID,
            deviceId: DEVICE_ID,
            revision: 12,
            digest: "sha256-next",
            jwe: "header.key.iv.ciphertext.tag",
          },
        };
      },
    }),
  });
}

export const scenarios: Record<string, Scenario> = {
  browser: { outsideHost: true, answers: {} },

  unpaired: { answers: base(desktopStatus()) },

  "error-line": {
    answers: base(
      desktopStatus({
        errors: ["桌面海报窗口不可用。", "渲染心跳超时，正在重新加载"],
        startup: { enabled: false, error: "系统未能更新登录启动设置，请在系统登录项中允许 Morvane。" },
        displays: [
          screen(MAIN_SCREEN, { primary: true, ready: true, label: "wallpaper-1", report: { generation: 3 } }),
          screen(SIDE_SCREEN, {
            name: "HDMI-1",
            x: 1920,
            width: 1280,
            height: 1024,
            label: "wallpaper-2",
            error: "渲染心跳超时，正在重新加载",
          }),
        ],
      }),
    ),
  },

  paused: {
    answers: base(
      desktopStatus({
        paused: true,
        startup: null,
        displays: [
          screen(MAIN_SCREEN, { primary: true, width: 2560, height: 1440, scaleFactor: 2 }),
          screen(SIDE_SCREEN, { name: "HDMI-1", x: 2560, width: 1280, height: 1024 }),
        ],
        disabled: [SIDE_SCREEN],
      }),
    ),
  },

  // A "connect" link brought an offer; the relay confirms it and the page asks the user.
  offer: {
    answers: {
      ...base(desktopStatus()),
      connection_pending: { id: "pairing-7f3a", claimToken: "claim-token-for-the-offer" },
      connection_clear: null,
      relay_request: relay({
        "GET /v1/pairings/pairing-7f3a": () => ({
          protocol: 1,
          expiresAt: Date.now() + 10 * 60_000,
          origin: WEBSITE,
          browserPublic: BROWSER_PUBLIC,
        }),
      }),
    },
  },

  // A relay that answers the offer lookup with an object where the website's origin belongs.
  "offer-malformed": {
    answers: {
      ...base(desktopStatus()),
      connection_pending: { id: "pairing-7f3a", claimToken: "claim-token-for-the-offer" },
      connection_clear: null,
      relay_request: relay({
        "GET /v1/pairings/pairing-7f3a": () => ({
          protocol: 1,
          expiresAt: Date.now() + 10 * 60_000,
          origin: { href: WEBSITE },
          browserPublic: BROWSER_PUBLIC,
        }),
      }),
    },
  },

  connected: { answers: connectedAnswers() },

  delivery: { answers: deliveryRunning() },
};
