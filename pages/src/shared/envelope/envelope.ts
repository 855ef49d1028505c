import { base64url, calculateJwkThumbprint, CompactSign, compactVerify, importJWK, type JWK } from "jose";
import { decryptDeviceJwe } from "./deviceJwe";
import { snapshotDigest } from "./digest";
import { SIGNING_ALGORITHM, type DeviceKeys } from "./keys";
import {
  APPLY_DIGEST_MISMATCH,
  APPLY_EXPIRED,
  APPLY_FOR_OTHER_CONNECTION,
  APPLY_TOO_LARGE,
  RECEIPT_FOR_OTHER_DELIVERY,
  RECEIPT_SCREENS_UNCONFIRMED,
  RECEIPT_TOO_LARGE,
  WRONG_APPLY_PROTOCOL,
  WRONG_CHALLENGE_TYPE,
  WRONG_MESSAGE_TYPE,
} from "./messages";
import {
  applyPayloadSchema,
  receiptPayloadSchema,
  validated,
  type ApplyPayload,
  type ChallengePayload,
  type ReceiptPayload,
} from "./payloads";

export type EnvelopeType =
  | "brastel-proof+jwe"
  | "brastel-proof+jws"
  | "brastel-apply+jwe"
  | "brastel-apply+jws"
  | "brastel-receipt+jws";

/** The website connection as the relay returned it on confirm; kept whole, these members are relied on. */
export interface WebsiteConnection {
  id: string;
  origin: string;
  browserPublic: JWK;
  deviceId: string;
  signingPublic: JWK;
  [member: string]: unknown;
}

/** A delivery as the relay's inbox lists it. */
export interface DeliveryTransaction {
  id: string;
  connectionId: string;
  deviceId: string;
  revision: number;
  digest: string;
  jwe: string;
}

export const APPLY_ENVELOPE_LIMIT = 25_165_824;
export const STORED_RECEIPT_LIMIT = 32_768;
export const DELIVERY_LIFETIME_MS = 600_000;
export const CLOCK_TOLERANCE_MS = 30_000;

function strictUtf8Json(bytes: Uint8Array): unknown {
  return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
}

async function signingKey(jwk: JWK) {
  return importJWK(jwk, SIGNING_ALGORITHM);
}

/** The private key as a JWK, or as a CryptoKey (the browser keeps its own non-extractable). */
export async function signEnvelope(payload: unknown, privateKey: JWK | CryptoKey, typ: EnvelopeType): Promise<string> {
  const bytes = new TextEncoder().encode(JSON.stringify(payload));
  const key = "kty" in privateKey ? await signingKey(privateKey) : privateKey;
  return new CompactSign(bytes).setProtectedHeader({ alg: SIGNING_ALGORITHM, typ }).sign(key);
}

export async function verifyEnvelope(jws: string, publicJwk: JWK, typ: EnvelopeType): Promise<unknown> {
  const { payload, protectedHeader } = await compactVerify(jws, await signingKey(publicJwk), {
    algorithms: [SIGNING_ALGORITHM],
  });
  if (protectedHeader.typ !== typ) throw new Error(WRONG_MESSAGE_TYPE);
  return strictUtf8Json(payload);
}

/**
 * The pairing challenge as it came, parsed but not checked: the caller compares its members
 * with the offer (`challengePayloadSchema` names those it relies on) before signing it back.
 */
export async function openChallenge(jwe: string, keys: DeviceKeys): Promise<unknown> {
  const { plaintext, protectedHeader } = await decryptDeviceJwe(jwe, keys.encryptionPrivate);
  if (protectedHeader.typ !== "brastel-proof+jwe") throw new Error(WRONG_CHALLENGE_TYPE);
  return strictUtf8Json(plaintext);
}

/** Signs the challenge back unchanged, member order included. */
export async function signProof(challenge: ChallengePayload, keys: DeviceKeys): Promise<string> {
  return signEnvelope(challenge, keys.signingPrivate, "brastel-proof+jws");
}

export async function openApplyEnvelope(
  jwe: string,
  keys: DeviceKeys,
  connection: WebsiteConnection,
  now: number = Date.now(),
): Promise<ApplyPayload> {
  if (jwe.length > APPLY_ENVELOPE_LIMIT) throw new Error(APPLY_TOO_LARGE);
  const { plaintext, protectedHeader } = await decryptDeviceJwe(jwe, keys.encryptionPrivate);
  if (protectedHeader.typ !== "brastel-apply+jwe") throw new Error(WRONG_APPLY_PROTOCOL);
  const inner = new TextDecoder("utf-8").decode(plaintext);
  const delivered = await verifyEnvelope(inner, connection.browserPublic, "brastel-apply+jws");
  // The bundle stays the object that arrived: a copy could lose members (a "__proto__"
  // key) and would then be hashed and applied differently from what the browser signed.
  const payload = { ...validated(applyPayloadSchema, delivered), bundle: (delivered as { bundle: ApplyPayload["bundle"] }).bundle };
  if (
    payload.deviceId !== keys.deviceId ||
    payload.deviceId !== connection.deviceId ||
    payload.connectionId !== connection.id
  ) {
    throw new Error(APPLY_FOR_OTHER_CONNECTION);
  }
  if (
    payload.expiresAt <= now ||
    payload.issuedAt > now + CLOCK_TOLERANCE_MS ||
    payload.expiresAt - payload.issuedAt !== DELIVERY_LIFETIME_MS
  ) {
    throw new Error(APPLY_EXPIRED);
  }
  const config = payload.bundle.config;
  const revision = typeof config === "object" && config !== null ? (config as { revision?: unknown }).revision : undefined;
  if (payload.revision !== revision || (await snapshotDigest(payload.bundle)) !== payload.digest) {
    throw new Error(APPLY_DIGEST_MISMATCH);
  }
  return payload;
}

/** Signs a receipt with its members in the receipt's fixed order; a receipt outside the rules is refused. */
export async function signReceipt(payload: ReceiptPayload, keys: DeviceKeys): Promise<string> {
  return signEnvelope(validated(receiptPayloadSchema, payload), keys.signingPrivate, "brastel-receipt+jws");
}

/** Checks a receipt stored for an earlier answer before it is sent again. */
export async function verifyReceipt(
  receipt: string,
  connection: WebsiteConnection,
  transaction: Pick<DeliveryTransaction, "id" | "revision" | "digest">,
): Promise<ReceiptPayload> {
  if (receipt.length > STORED_RECEIPT_LIMIT) throw new Error(RECEIPT_TOO_LARGE);
  const payload = validated(
    receiptPayloadSchema,
    await verifyEnvelope(receipt, connection.signingPublic, "brastel-receipt+jws"),
  );
  if (
    payload.connectionId !== connection.id ||
    payload.deviceId !== connection.deviceId ||
    payload.id !== transaction.id ||
    payload.revision !== transaction.revision ||
    payload.digest !== transaction.digest
  ) {
    throw new Error(RECEIPT_FOR_OTHER_DELIVERY);
  }
  if (
    payload.status === "applied" &&
    (payload.screens.length === 0 || payload.screens.some((screen) => !screen.ready || screen.error !== null))
  ) {
    throw new Error(RECEIPT_SCREENS_UNCONFIRMED);
  }
  return payload;
}

/** The key's RFC 7638 SHA-256 thumbprint, unpadded base64url. */
export async function browserThumbprint(publicJwk: JWK): Promise<string> {
  return calculateJwkThumbprint(publicJwk, "sha256");
}

const PAIRING_CODE_SEPARATOR = " \u00b7 ";

/** The first 8 bytes of a digest as four groups of four upper-case hex digits. */
function codeOf(digest: Uint8Array): string {
  const digits = Array.from(digest.slice(0, 8), (byte) => byte.toString(16).padStart(2, "0").toUpperCase()).join("");
  return (digits.match(/.{4}/g) ?? []).join(PAIRING_CODE_SEPARATOR);
}

/** The first 8 thumbprint bytes as four groups of four upper-case hex digits, for the user to compare. */
export async function pairingCode(publicJwk: JWK): Promise<string> {
  return codeOf(base64url.decode(await browserThumbprint(publicJwk)));
}

/**
 * The desktop's code, in the pairing code's form, over both of its public keys: SHA-256 of
 * the two RFC 7638 thumbprints (encryption key, then signing key) joined by ".". The pairing
 * code tells the desktop which browser it trusts; this one tells the user on the website's
 * side that deliveries are sealed to, and receipts checked with, this desktop's keys and not
 * keys the relay put in their place.
 */
export async function desktopCode(encryptionPublic: JWK, signingPublic: JWK): Promise<string> {
  const joined = `${await browserThumbprint(encryptionPublic)}.${await browserThumbprint(signingPublic)}`;
  return codeOf(new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(joined))));
}
