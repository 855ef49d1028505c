// The browser's side of a delivery: the snapshot signed with the browser's key and sealed
// to the connected desktop's encryption key, in exactly the shapes the desktop opens.
import { CompactEncrypt, importJWK, type JWK } from "jose";
import { snapshotDigest } from "./digest";
import { DELIVERY_LIFETIME_MS, signEnvelope } from "./envelope";
import { ENCRYPTION_ALGORITHM } from "./keys";
import { applyPayloadSchema, validated, type ApplyPayload } from "./payloads";

/** The members of a website connection a delivery is addressed with. */
export interface ApplyTarget {
  id: string;
  deviceId: string;
  encryptionPublic: JWK;
}

export interface SealedApply {
  payload: ApplyPayload;
  /** The "brastel-apply+jwe" text to post to the relay. */
  jwe: string;
}

export interface SealApplyOptions {
  /** The delivery's id; a fresh random UUID by default. */
  id?: string;
  now?: number;
}

export async function sealApplyEnvelope(
  bundle: Record<string, unknown>,
  target: ApplyTarget,
  browserPrivate: JWK | CryptoKey,
  options: SealApplyOptions = {},
): Promise<SealedApply> {
  const issuedAt = options.now ?? Date.now();
  const config = bundle.config as { revision?: unknown } | undefined;
  // Validated before signing: the desktop would refuse anything outside the rules anyway,
  // and a bundle without a whole revision is a programming error here.
  const payload = validated(applyPayloadSchema, {
    protocol: 1,
    id: options.id ?? crypto.randomUUID(),
    connectionId: target.id,
    deviceId: target.deviceId,
    revision: config?.revision,
    digest: await snapshotDigest(bundle),
    issuedAt,
    expiresAt: issuedAt + DELIVERY_LIFETIME_MS,
    bundle,
  });
  // The validated copy keeps the bundle object itself, so what is signed is what was hashed.
  const signed = { ...payload, bundle };
  const jws = await signEnvelope(signed, browserPrivate, "brastel-apply+jws");
  const key = await importJWK(target.encryptionPublic, ENCRYPTION_ALGORITHM);
  const jwe = await new CompactEncrypt(new TextEncoder().encode(jws))
    .setProtectedHeader({ alg: ENCRYPTION_ALGORITHM, enc: "A256GCM", typ: "brastel-apply+jwe" })
    .encrypt(key);
  return { payload: signed, jwe };
}
