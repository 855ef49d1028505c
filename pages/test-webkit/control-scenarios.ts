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
};
