import { randomBytes } from "node:crypto";
import { CompactEncrypt, importJWK } from "jose";
import type * as z from "zod";
import {
  APPLY_ENVELOPE_LIMIT,
  ENCRYPTION_ALGORITHM,
  ENVELOPE_MESSAGES,
  browserThumbprint,
  verifyEnvelope,
  verifyReceipt,
  type ChallengePayload,
  type EnvelopeType,
} from "../shared/envelope";
import {
  RELAY_BAD_BODY,
  RELAY_OFFER_NOT_CLAIMED,
  RELAY_ORIGIN_REFUSED,
  RELAY_PROOF_INVALID,
  RELAY_RECEIPT_INVALID,
} from "../shared/relay-messages";
import { RelayFailure } from "./failure";
import { tokenDigest } from "./ids";
import {
  checkApplyHeader,
  checkKey,
  claimRequestSchema,
  confirmRequestSchema,
  offerRequestSchema,
  receiptRequestSchema,
  transactionRequestSchema,
  type RsaPublicJwk,
} from "./schemas";
import type { RelayStore } from "./store";

/** The desktop's calls are capped as the host caps them before sending. */
export const DESKTOP_BODY_LIMIT = 65_536;
const OFFER_BODY_LIMIT = 8_192;
/** A maximal delivery envelope plus room for the other members of its request. */
export const TRANSACTION_BODY_LIMIT = APPLY_ENVELOPE_LIMIT + 4_096;

export interface Answer {
  status: number;
  body: unknown;
}

export interface RouteContext {
  store: RelayStore;
  /** The id segment of the path, percent escapes decoded, as the caller wrote it. */
  id: string;
  /** The bearer credential, already checked for its form; empty for calls without one. */
  token: string;
  /** The request's allowed website origin, when it came from a browser page. */
  origin: string | undefined;
}

export interface Route {
  method: "GET" | "POST" | "DELETE";
  resource: "pairings" | "devices" | "transactions" | "connections";
  /** Whether the path names a record (the fourth segment) and which action follows it. */
  withId: boolean;
  action: string | null;
  bearer: boolean;
  /** The largest body taken; 0 for calls without a body. */
  bodyLimit: number;
  /** Checks done before a large body is read; the handler checks everything again. */
  admit?: (context: RouteContext) => Promise<void>;
  handle: (context: RouteContext, body: unknown) => Promise<Answer>;
}

function parsed<T>(schema: z.ZodType<T>, body: unknown): T {
  const result = schema.safeParse(body);
  if (!result.success) throw new RelayFailure(400, RELAY_BAD_BODY);
  return result.data;
}

async function encryptChallenge(challenge: ChallengePayload, encryptionPublic: RsaPublicJwk): Promise<string> {
  const typ: EnvelopeType = "brastel-proof+jwe";
  return new CompactEncrypt(new TextEncoder().encode(JSON.stringify(challenge)))
    .setProtectedHeader({ alg: ENCRYPTION_ALGORITHM, enc: "A256GCM", typ })
    .encrypt(await importJWK(encryptionPublic, ENCRYPTION_ALGORITHM));
}

/** The proof must carry exactly the challenge: same members, same values. */
function answersChallenge(proven: unknown, challenge: ChallengePayload): boolean {
  if (typeof proven !== "object" || proven === null || Array.isArray(proven)) return false;
  const expected = Object.entries(challenge);
  const got = proven as Record<string, unknown>;
  return Object.keys(got).length === expected.length && expected.every(([member, value]) => Object.hasOwn(got, member) && got[member] === value);
}

export const routes: readonly Route[] = [
  // --- the website's calls ---
  {
    method: "POST",
    resource: "pairings",
    withId: false,
    action: null,
    bearer: false,
    bodyLimit: OFFER_BODY_LIMIT,
    admit: async ({ origin }) => {
      if (origin === undefined) throw new RelayFailure(403, RELAY_ORIGIN_REFUSED);
    },
    async handle({ store, origin }, body) {
      if (origin === undefined) throw new RelayFailure(403, RELAY_ORIGIN_REFUSED);
      const { browserPublic } = parsed(offerRequestSchema, body);
      await checkKey(browserPublic);
      const offer = await store.createOffer(origin, browserPublic);
      return { status: 201, body: { protocol: 1, ...offer } };
    },
  },
  {
    method: "GET",
    resource: "pairings",
    withId: true,
    action: "connection",
    bearer: true,
    bodyLimit: 0,
    async handle({ store, id, token }) {
      return { status: 200, body: await store.offerForBrowser(id, token) };
    },
  },
  {
    method: "POST",
    resource: "connections",
    withId: true,
    action: "transactions",
    bearer: true,
    bodyLimit: TRANSACTION_BODY_LIMIT,
    admit: ({ store, id, token }) => store.checkBrowserAccess(id, token),
    async handle({ store, id, token }, body) {
      const delivery = parsed(transactionRequestSchema, body);
      checkApplyHeader(delivery.jwe);
      await store.addTransaction(id, token, delivery);
      return { status: 201, body: { id: delivery.id, state: "queued" } };
    },
  },
  {
    method: "GET",
    resource: "transactions",
    withId: true,
    action: "receipt",
    bearer: true,
    bodyLimit: 0,
    async handle({ store, id, token }) {
      return { status: 200, body: await store.receiptForBrowser(id, token) };
    },
  },
  // --- the desktop's calls ---
  {
    method: "GET",
    resource: "pairings",
    withId: true,
    action: null,
    bearer: true,
    bodyLimit: 0,
    async handle({ store, id, token }) {
      const { origin, browserPublic, expiresAt } = await store.offerForDesktop(id, token);
      return { status: 200, body: { protocol: 1, origin, browserPublic, expiresAt } };
    },
  },
  {
    method: "POST",
    resource: "pairings",
    withId: true,
    action: "claim",
    bearer: true,
    bodyLimit: DESKTOP_BODY_LIMIT,
    admit: async ({ store, id, token }) => void (await store.offerForDesktop(id, token)),
    async handle({ store, id, token }, body) {
      const request = parsed(claimRequestSchema, body);
      await checkKey(request.encryptionPublic);
      await checkKey(request.signingPublic);
      const offer = await store.offerForDesktop(id, token);
      // The nonce makes the proof show that the desktop could open this very challenge
      // with its encryption key, not merely that it can sign.
      const challenge: ChallengePayload = {
        id,
        deviceId: request.deviceId,
        origin: offer.origin,
        browserThumbprint: await browserThumbprint(offer.browserPublic),
        nonce: randomBytes(32).toString("base64url"),
      };
      const sealed = await encryptChallenge(challenge, request.encryptionPublic);
      await store.registerClaim(id, token, {
        deviceId: request.deviceId,
        deviceDigest: tokenDigest(request.deviceToken).toString("hex"),
        encryptionPublic: request.encryptionPublic,
        signingPublic: request.signingPublic,
        challenge,
      });
      return { status: 200, body: { challenge: sealed } };
    },
  },
  {
    method: "POST",
    resource: "pairings",
    withId: true,
    action: "confirm",
    bearer: true,
    bodyLimit: DESKTOP_BODY_LIMIT,
    admit: async ({ store, id, token }) => void (await store.offerForDesktop(id, token)),
    async handle({ store, id, token }, body) {
      const { proof } = parsed(confirmRequestSchema, body);
      const { claim } = await store.offerForDesktop(id, token);
      if (claim === null) throw new RelayFailure(409, RELAY_OFFER_NOT_CLAIMED);
      let proven: unknown;
      try {
        proven = await verifyEnvelope(proof, claim.signingPublic, "brastel-proof+jws");
      } catch {
        throw new RelayFailure(400, RELAY_PROOF_INVALID);
      }
      if (!answersChallenge(proven, claim.challenge)) throw new RelayFailure(400, RELAY_PROOF_INVALID);
      return { status: 200, body: { connection: await store.completePairing(id, token, claim) } };
    },
  },
  {
    method: "GET",
    resource: "devices",
    withId: true,
    action: "inbox",
    bearer: true,
    bodyLimit: 0,
    async handle({ store, id, token }) {
      return { status: 200, body: { transaction: await store.inbox(id, token) } };
    },
  },
  {
    method: "POST",
    resource: "transactions",
    withId: true,
    action: "received",
    bearer: true,
    bodyLimit: 0,
    async handle({ store, id, token }) {
      await store.markReceived(id, token);
      return { status: 200, body: {} };
    },
  },
  {
    method: "POST",
    resource: "transactions",
    withId: true,
    action: "receipt",
    bearer: true,
    bodyLimit: DESKTOP_BODY_LIMIT,
    admit: async ({ store, id, token }) => void (await store.receiptContext(id, token)),
    async handle({ store, id, token }, body) {
      const { receipt } = parsed(receiptRequestSchema, body);
      const context = await store.receiptContext(id, token);
      if (context.receipt !== receipt) {
        try {
          await verifyReceipt(receipt, context.connection, context.transaction);
        } catch (error) {
          // The envelope layer's own texts say what is wrong; a library's text would not be
          // shown to the user in their language.
          const text = error instanceof Error ? error.message : "";
          throw new RelayFailure(400, ENVELOPE_MESSAGES.includes(text) ? text : RELAY_RECEIPT_INVALID);
        }
      }
      await store.storeReceipt(id, token, receipt);
      return { status: 200, body: {} };
    },
  },
  {
    method: "DELETE",
    resource: "connections",
    withId: true,
    action: null,
    bearer: true,
    bodyLimit: 0,
    async handle({ store, id, token }) {
      await store.disconnect(id, token);
      return { status: 200, body: {} };
    },
  },
];
