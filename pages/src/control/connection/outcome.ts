import type { ReceiptScreen } from "../../shared/envelope";
import type { DesktopStatus } from "../desktopStatus";
import {
  DESKTOP_PAUSED,
  NO_SCREENS_IN_CLIENT,
  RENDER_INCOMPLETE,
  WAITING_FOR_RENDER,
  appliedMessage,
  partialMessage,
} from "./messages";

export type ApplyStatus = "applied" | "partial" | "failed";

export interface ApplyOutcome {
  status: ApplyStatus;
  screens: ReceiptScreen[];
  message: string;
}

function selectedDisplays(status: DesktopStatus) {
  const disabled = status.disabled ?? [];
  return (status.displays ?? []).filter((display) => !disabled.includes(display.id));
}

/** What the selected displays show of generation `generation`, as a receipt states it. */
export function summarizeApply(status: DesktopStatus, generation: number): ApplyOutcome {
  const screens: ReceiptScreen[] = selectedDisplays(status).map((display) => {
    const current = display.report?.generation === generation;
    return {
      name: display.name,
      ready: !status.paused && display.ready === true && current,
      error: display.error ?? (current ? null : WAITING_FOR_RENDER),
    };
  });
  const ready = screens.filter((screen) => screen.ready && screen.error === null).length;
  const errors = status.errors ?? [];
  if (ready > 0 && ready === screens.length && errors.length === 0) {
    return { status: "applied", screens, message: appliedMessage(ready) };
  }
  if (ready > 0) return { status: "partial", screens, message: partialMessage(ready, screens.length) };
  let message: string;
  if (screens.length === 0) message = NO_SCREENS_IN_CLIENT;
  else if (status.paused) message = DESKTOP_PAUSED;
  else message = errors.length > 0 ? errors.join("；") : RENDER_INCOMPLETE;
  return { status: "failed", screens, message };
}

/** The render watch may stop early once every selected display is drawn or has failed. */
export function everySelectedDisplaySettled(status: DesktopStatus): boolean {
  return selectedDisplays(status).every((display) => display.ready === true || display.error != null);
}

export function hasSelectedDisplay(status: DesktopStatus): boolean {
  return selectedDisplays(status).length > 0;
}
