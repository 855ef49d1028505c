import * as z from "zod";

// zod's uuid is exactly the relay's form: hyphenated, version 1–8, variant 8/9/a/b in
// either case, or the all-zero or lower-case all-f UUID.
const uuid = z.uuid();
const safeCount = z.int().nonnegative();
const millis = z.int().nonnegative();

const commonMembers = {
  protocol: z.literal(1),
  id: uuid,
  connectionId: uuid,
  deviceId: uuid,
  revision: safeCount,
  // Lower case only: a digest the desktop made or checks is always written so.
  digest: z.string().regex(/^[0-9a-f]{64}$/),
};

/** A delivery; members beyond these are dropped from the validated copy. */
export const applyPayloadSchema = z.object({
  ...commonMembers,
  issuedAt: millis,
  expiresAt: millis,
  bundle: z.record(z.string(), z.unknown()),
});

export const receiptScreenSchema = z.object({
  name: z.string().max(512),
  ready: z.boolean(),
  error: z.string().max(1024).nullable(),
});

/** The shape order is the order the desktop writes a receipt's members in. */
export const receiptPayloadSchema = z.object({
  ...commonMembers,
  status: z.enum(["applied", "partial", "failed"]),
  screens: z.array(receiptScreenSchema).max(32),
  message: z.string().max(1024),
  appliedAt: millis,
});

/** What the desktop relies on in a pairing challenge; the challenge itself is signed as it came. */
export const challengePayloadSchema = z.looseObject({
  id: z.string(),
  deviceId: z.string(),
  origin: z.string(),
  browserThumbprint: z.string(),
});

export type ApplyPayload = z.infer<typeof applyPayloadSchema>;
export type ReceiptScreen = z.infer<typeof receiptScreenSchema>;
export type ReceiptPayload = z.infer<typeof receiptPayloadSchema>;
export type ChallengePayload = z.infer<typeof challengePayloadSchema>;

/** The validated copy, or an error with the validator's own text for the first problem. */
export function validated<T>(schema: z.ZodType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new Error(parsed.error.issues[0].message);
  return parsed.data;
}
