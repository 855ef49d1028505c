import { RELAY_REQUEST_FAILED } from "./messages";

/** The host command function, shaped as the page bridge's `invoke`. */
export type HostCommand = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type RelayMethod = "GET" | "POST" | "DELETE";

/** A relay call that reached the relay and was answered outside 2xx. */
export class RelayError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "RelayError";
  }
}

interface RelayAnswer {
  status: number;
  data: unknown;
}

/** One relay call through the host; the answer's data, or a RelayError with the relay's own text. */
export async function relayCall<T = unknown>(
  host: HostCommand,
  path: string,
  token: string,
  method: RelayMethod = "GET",
  body?: unknown,
): Promise<T> {
  const answer = await host<RelayAnswer>("relay_request", { method, path, token, body: body ?? null });
  if (answer.status < 200 || answer.status > 299) {
    const data = answer.data as { error?: unknown } | null;
    const error = typeof data === "object" && data !== null && typeof data.error === "string" ? data.error : "";
    throw new RelayError(error || RELAY_REQUEST_FAILED, answer.status);
  }
  return answer.data as T;
}
