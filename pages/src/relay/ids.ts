import { createHash, randomBytes, randomUUID, timingSafeEqual } from "node:crypto";

const HYPHENATED = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const BARE = /^[0-9a-f]{32}$/i;
const URN_PREFIX = "urn:uuid:";

/**
 * The lower-case hyphenated form of a UUID written any way the desktop accepts one in a
 * link (hyphenated, 32 bare digits, in braces, after "urn:uuid:"), or null. Records are
 * keyed by this form, so every spelling of an id finds the same record.
 */
export function canonicalUuid(text: string): string | null {
  let hyphenated = text;
  if (BARE.test(text)) {
    hyphenated = [text.slice(0, 8), text.slice(8, 12), text.slice(12, 16), text.slice(16, 20), text.slice(20)].join("-");
  } else if (text.length === 38 && text.startsWith("{") && text.endsWith("}")) {
    hyphenated = text.slice(1, -1);
  } else if (text.startsWith(URN_PREFIX)) {
    hyphenated = text.slice(URN_PREFIX.length);
  }
  return HYPHENATED.test(hyphenated) ? hyphenated.toLowerCase() : null;
}

export function newId(): string {
  return randomUUID();
}

/** A bearer credential: 32 random bytes, unpadded base64url (43 characters). */
export function newToken(): string {
  return randomBytes(32).toString("base64url");
}

export const TOKEN_PATTERN = /^[A-Za-z0-9_-]{43}$/;

// The last credential digested: a request's credential is digested for its rate limit and
// again when it is checked, one right after the other.
let lastToken = "";
let lastDigest: Buffer = createHash("sha256").update("", "utf8").digest();

/** Only a digest of each credential is kept, and digests are compared in constant time. */
export function tokenDigest(token: string): Buffer {
  if (token !== lastToken) {
    lastDigest = createHash("sha256").update(token, "utf8").digest();
    lastToken = token;
  }
  return lastDigest;
}

export function tokenMatches(presented: string, digest: Buffer): boolean {
  return timingSafeEqual(tokenDigest(presented), digest);
}
