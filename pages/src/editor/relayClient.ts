// The relay's browser-side endpoints. Every call has a time limit, every answer is checked
// before it is used, and a failure carries the relay's own error text when it gave one.

import * as z from "zod";

export const RELAY_TIMEOUT_MS = 15_000;
/** Answers larger than this are not read: a receipt is at most 32 KiB, the rest is small. */
const ANSWER_LIMIT = 1024 * 1024;

export const RELAY_UNREACHABLE = "无法连接网站服务，请确认连接服务已启动。";
export const RELAY_INVALID_ANSWER = "连接服务返回了无效内容。";

const publicSigningKey = z.object({ kty: z.literal("EC"), crv: z.literal("P-256"), x: z.string(), y: z.string() });
const token = z.string().regex(/^[A-Za-z0-9_-]{43}$/);
const uuid = z.string().regex(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);

export const pairingOfferSchema = z.object({
  protocol: z.literal(1),
  id: uuid,
  claimToken: token,
  browserToken: token,
  expiresAt: z.number(),
});
export type PairingOffer = z.infer<typeof pairingOfferSchema>;

const jwk = z.looseObject({ kty: z.string() });

export const relayConnectionSchema = z.object({
  id: z.string().min(1),
  origin: z.string(),
  browserPublic: jwk,
  deviceId: z.string().min(1),
  signingPublic: jwk,
  encryptionPublic: jwk,
});
export type RelayConnection = z.infer<typeof relayConnectionSchema>;

export const pairingStateSchema = z.object({
  state: z.enum(["waiting", "claimed", "connected"]),
  expiresAt: z.number(),
  connection: relayConnectionSchema.nullable(),
});
export type PairingState = z.infer<typeof pairingStateSchema>;

const transactionQueuedSchema = z.object({ id: z.string(), state: z.string() });

export const receiptStateSchema = z.object({
  state: z.enum(["queued", "received", "answered", "expired"]),
  receipt: z.string().nullable(),
});
export type ReceiptState = z.infer<typeof receiptStateSchema>;

/** A failed relay call; `status` is the HTTP status, or 0 when no answer came. */
export class RelayError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "RelayError";
  }
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export interface TransactionPost {
  id: string;
  revision: number;
  digest: string;
  jwe: string;
}

export class RelayClient {
  private readonly base: string;

  constructor(
    base: string,
    private readonly fetcher: FetchLike = (input, init) => fetch(input, init),
    private readonly timeoutMs: number = RELAY_TIMEOUT_MS,
  ) {
    this.base = base.replace(/\/+$/, "");
  }

  createPairing(browserPublic: z.infer<typeof publicSigningKey>): Promise<PairingOffer> {
    const { kty, crv, x, y } = publicSigningKey.parse(browserPublic);
    return this.call("POST", "/v1/pairings", null, pairingOfferSchema, { protocol: 1, browserPublic: { kty, crv, x, y } });
  }

  pairingState(pairingId: string, browserToken: string): Promise<PairingState> {
    return this.call("GET", `/v1/pairings/${encodeURIComponent(pairingId)}/connection`, browserToken, pairingStateSchema);
  }

  postTransaction(connectionId: string, browserToken: string, transaction: TransactionPost) {
    return this.call(
      "POST",
      `/v1/connections/${encodeURIComponent(connectionId)}/transactions`,
      browserToken,
      transactionQueuedSchema,
      transaction,
    );
  }

  receiptState(transactionId: string, browserToken: string): Promise<ReceiptState> {
    return this.call("GET", `/v1/transactions/${encodeURIComponent(transactionId)}/receipt`, browserToken, receiptStateSchema);
  }

  async deleteConnection(connectionId: string, browserToken: string): Promise<void> {
    await this.call("DELETE", `/v1/connections/${encodeURIComponent(connectionId)}`, browserToken, z.unknown());
  }

  private async call<T>(
    method: string,
    path: string,
    bearer: string | null,
    schema: z.ZodType<T>,
    body?: unknown,
  ): Promise<T> {
    const headers: Record<string, string> = {};
    if (bearer !== null) headers.Authorization = `Bearer ${bearer}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let response: Response;
    try {
      response = await this.fetcher(`${this.base}${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(this.timeoutMs),
        credentials: "omit",
        redirect: "error",
        cache: "no-store",
      });
    } catch {
      throw new RelayError(RELAY_UNREACHABLE, 0);
    }
    let answer: unknown;
    try {
      const text = await response.text();
      if (text.length > ANSWER_LIMIT) throw new Error("too large");
      answer = JSON.parse(text);
    } catch {
      throw new RelayError(response.ok ? RELAY_INVALID_ANSWER : `${RELAY_UNREACHABLE} (HTTP ${response.status})`, response.status);
    }
    if (!response.ok) {
      const error = typeof answer === "object" && answer !== null ? (answer as { error?: unknown }).error : undefined;
      const message = typeof error === "string" && error !== "" ? error : `HTTP ${response.status}`;
      throw new RelayError(message, response.status);
    }
    const parsed = schema.safeParse(answer);
    if (!parsed.success) throw new RelayError(RELAY_INVALID_ANSWER, response.status);
    return parsed.data;
  }
}
