// The host's desktop status as the control page reads it, and the action executor that
// every user action and every delivery runs through.

export interface SceneReportSummary {
  generation?: number | null;
  [member: string]: unknown;
}

export interface DisplayStatus {
  id: string;
  name: string;
  primary: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
  ready: boolean;
  error: string | null;
  label: string | null;
  report: SceneReportSummary | null;
  native?: unknown;
  lastReportAgeMs?: number | null;
}

/** Launch at login; null until the host reports it. */
export interface StartupStatus {
  enabled: boolean;
  error?: string | null;
  [member: string]: unknown;
}

export interface DesktopStatus {
  displays: DisplayStatus[];
  disabled: string[];
  paused: boolean;
  startup: StartupStatus | null;
  errors: string[];
  generation: number;
  connectedOrigin?: string | null;
  [member: string]: unknown;
}

/**
 * Runs one action that answers with a desktop status. It runs nothing (and resolves to
 * undefined) when the page is not inside the desktop program or another action is running;
 * a failure lands on the page's error line instead of being thrown.
 */
export type ActionExecutor = (action: () => Promise<DesktopStatus>) => Promise<DesktopStatus | undefined>;
