// The one way a page talks to the host: a named command with a JSON object of arguments.
// The host answers through the WebKit message handler "morvane"; the promise settles with
// the command's result, or rejects with the command's error text.

type HostHandler = { postMessage(message: unknown): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, HostHandler | undefined> };
  }
}

const HANDLER = "morvane";

function hostHandler(): HostHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.[HANDLER];
}

/** True when the page runs inside the desktop program (not in a plain browser). */
export function insideHost(): boolean {
  return hostHandler() !== undefined;
}

/** The error text of a rejected host call, whatever shape the engine gave it. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = hostHandler();
  if (!handler) throw new Error(`host command ${command} is unavailable outside the desktop program`);
  try {
    return (await handler.postMessage({ command, args })) as T;
  } catch (error) {
    throw new Error(errorText(error));
  }
}
