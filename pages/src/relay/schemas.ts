import { base64url, importJWK } from "jose";
import * as z from "zod";
import { APPLY_ENVELOPE_LIMIT, ENCRYPTION_ALGORITHM, SIGNING_ALGORITHM } from "../shared/envelope";
import { RELAY_APPLY_MALFORMED, RELAY_BAD_KEY } from "../shared/relay-messages";
import { RelayFailure } from "./failure";

const base64urlText = (pattern: RegExp) => z.string().regex(pattern);

/** A P-256 public key exactly as the pages export it: nothing but its four members. */
export const ecPublicJwkSchema = z.strictObject({
  kty: z.literal("EC"),
  crv: z.literal("P-256"),
  x: base64urlText(/^[A-Za-z0-9_-]{43}$/),
  y: base64urlText(/^[A-Za-z0-9_-]{43}$/),
});

/** An RSA public key of 2,048 to 4,096 bits with the exponent 65537, as the desktop makes it. */
export const rsaPublicJwkSchema = z.strictObject({
  kty: z.literal("RSA"),
  n: base64urlText(/^[A-Za-z0-9_-]{342,683}$/),
  e: z.literal("AQAB"),
});

export type EcPublicJwk = z.infer<typeof ecPublicJwkSchema>;
export type RsaPublicJwk = z.infer<typeof rsaPublicJwkSchema>;

const uuid = z.uuid();
const token = z.string().regex(/^[A-Za-z0-9_-]{43}$/);

export const offerRequestSchema = z.strictObject({
  protocol: z.literal(1),
  browserPublic: ecPublicJwkSchema,
});

export const claimRequestSchema = z.strictObject({
  // The desktop's id goes into every delivery, where it must be a UUID of this form.
  deviceId: uuid,
  deviceToken: token,
  encryptionPublic: rsaPublicJwkSchema,
  signingPublic: ecPublicJwkSchema,
});

export const confirmRequestSchema = z.strictObject({
  proof: z.string().min(1).max(8_192),
});

export const receiptRequestSchema = z.strictObject({
  receipt: z.string().min(1),
});

const compactJwe = /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/;

export const transactionRequestSchema = z.strictObject({
  id: uuid,
  revision: z.int().nonnegative(),
  digest: z.string().regex(/^[0-9a-f]{64}$/),
  jwe: z.string().max(APPLY_ENVELOPE_LIMIT).regex(compactJwe),
});

const applyHeaderSchema = z.looseObject({
  alg: z.literal(ENCRYPTION_ALGORITHM),
  enc: z.literal("A256GCM"),
  typ: z.literal("brastel-apply+jwe"),
});

/** The relay cannot open a delivery, but it refuses one whose header says it is no delivery. */
export function checkApplyHeader(jwe: string): void {
  const header = jwe.slice(0, jwe.indexOf("."));
  let parsed: unknown;
  try {
    parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(base64url.decode(header)));
  } catch {
    throw new RelayFailure(400, RELAY_APPLY_MALFORMED);
  }
  if (!applyHeaderSchema.safeParse(parsed).success) throw new RelayFailure(400, RELAY_APPLY_MALFORMED);
}

/** A key that passes the schema but is no usable key (a point off the curve, say) is refused too. */
export async function checkKey(jwk: EcPublicJwk | RsaPublicJwk): Promise<void> {
  try {
    await importJWK(jwk, jwk.kty === "EC" ? SIGNING_ALGORITHM : ENCRYPTION_ALGORITHM);
  } catch {
    throw new RelayFailure(400, RELAY_BAD_KEY);
  }
  if (jwk.kty === "RSA") {
    const modulus = base64url.decode(jwk.n);
    const bits = modulus.length * 8 - Math.clz32(modulus[0]) + 24;
    if (modulus[0] === 0 || bits < 2048 || bits > 4096) throw new RelayFailure(400, RELAY_BAD_KEY);
  }
}
