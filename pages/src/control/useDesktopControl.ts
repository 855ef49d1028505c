import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, insideHost, invoke } from "../shared/bridge";
import type { ActionExecutor, DesktopStatus } from "./desktopStatus";

export const STATUS_POLL_MS = 2_000;

export interface DesktopControl {
  /** The page runs inside the desktop program; outside it no host call is ever made. */
  readonly native: boolean;
  readonly status: DesktopStatus | null;
  readonly actionError: string;
  readonly pollError: string;
  readonly locked: boolean;
  readonly runAction: ActionExecutor;
  readonly setActionError: (message: string) => void;
}

/**
 * The host's desktop status, kept fresh by a poll while the page is shown, and the
 * one-at-a-time executor of the page's actions. An action raises the poll sequence, so a
 * status asked for before it can never overwrite the status the action answered with.
 */
export function useDesktopControl(): DesktopControl {
  const [native] = useState(insideHost);
  const [status, setStatus] = useState<DesktopStatus | null>(null);
  const [actionError, setActionError] = useState("");
  const [pollError, setPollError] = useState("");
  const [locked, setLocked] = useState(false);
  const running = useRef(false);
  const pollSequence = useRef(0);

  useEffect(() => {
    if (!native) return undefined;
    const poll = async () => {
      if (running.current) return;
      pollSequence.current += 1;
      const sequence = pollSequence.current;
      try {
        const answer = await invoke<DesktopStatus>("desktop_status");
        if (sequence !== pollSequence.current) return;
        setStatus(answer);
        setPollError("");
      } catch (error) {
        if (sequence !== pollSequence.current) return;
        setPollError(errorText(error));
      }
    };
    // A hidden window asks for nothing: the poll stops while the page is hidden and runs at
    // once when it is shown again, so the window never opens on an old status.
    let timer: ReturnType<typeof setInterval> | undefined;
    const follow = () => {
      const shown = document.visibilityState !== "hidden";
      if (shown && timer === undefined) {
        void poll();
        timer = setInterval(() => void poll(), STATUS_POLL_MS);
      } else if (!shown && timer !== undefined) {
        clearInterval(timer);
        timer = undefined;
      }
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => {
      document.removeEventListener("visibilitychange", follow);
      clearInterval(timer);
      pollSequence.current += 1;
    };
  }, [native]);

  const runAction = useCallback<ActionExecutor>(
    async (action) => {
      if (!native || running.current) return undefined;
      running.current = true;
      pollSequence.current += 1;
      setLocked(true);
      setActionError("");
      try {
        const answer = await action();
        setStatus(answer);
        setPollError("");
        return answer;
      } catch (error) {
        setActionError(errorText(error));
        return undefined;
      } finally {
        running.current = false;
        setLocked(false);
      }
    },
    [native],
  );

  return { native, status, actionError, pollError, locked, runAction, setActionError };
}
