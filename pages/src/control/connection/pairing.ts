import * as z from "zod";
import {
  browserThumbprint,
  challengePayloadSchema,
  type ChallengePayload,
  type DeviceKeys,
  type WebsiteConnection,
} from "../../shared/envelope";
import { PAIRING_MISMATCH, RELAY_INVALID_ANSWER } from "./messages";
import type { PairingOffer, PendingPairing } from "./records";

// The relay carries the pairing but is not trusted with it: what it answers is believed only
// as far as the link, the pairing code the user compared and this desktop's own keys prove.

/** The same form the relay's connection ids take in every delivery and receipt. */
const connectionId = z.uuid();

/** The 32 hexadecimal digits of a UUID in any of the link's spellings, or null. */
function uuidDigits(text: unknown): string | null {
  if (typeof text !== "string") return null;
  let digits = text.toLowerCase();
  if (digits.startsWith("urn:uuid:")) digits = digits.slice("urn:uuid:".length);
  else if (digits.startsWith("{") && digits.endsWith("}")) digits = digits.slice(1, -1);
  digits = digits.replaceAll("-", "");
  return /^[0-9a-f]{32}$/.test(digits) ? digits : null;
}

async function sameKey(a: unknown, b: unknown): Promise<boolean> {
  try {
    return (await browserThumbprint(a as never)) === (await browserThumbprint(b as never));
  } catch {
    // A member that is no key at all names no key of ours.
    return false;
  }
}

/** What the relay said about a pairing does not match what the link and the keys prove. */
export class PairingMismatch extends Error {
  constructor() {
    super(PAIRING_MISMATCH);
    this.name = "PairingMismatch";
  }
}

function mismatch(): never {
  throw new PairingMismatch();
}

/** A lookup answered with success whose members are not what an offer is made of. */
export class InvalidOfferAnswer extends Error {
  constructor() {
    super(RELAY_INVALID_ANSWER);
    this.name = "InvalidOfferAnswer";
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Every member of an offer the page reads or draws has the type it is read as: what the
 * relay or an older record holds is drawn as text and used as a key only once it is one.
 */
export function isPairingOffer(value: unknown): value is PairingOffer {
  return (
    isObject(value) &&
    typeof value.id === "string" &&
    typeof value.claimToken === "string" &&
    value.protocol === 1 &&
    typeof value.expiresAt === "number" &&
    typeof value.origin === "string" &&
    isObject(value.browserPublic) &&
    typeof value.browserPublic.kty === "string"
  );
}

/**
 * The offer shown for a link: the relay's data about it under the link's own id and claim
 * token. An answer that names another pairing is refused, and so is one whose members are
 * not of the types an offer's are.
 */
export function offerFromLookup(link: PendingPairing, data: unknown): PairingOffer {
  if (!isObject(data)) throw new InvalidOfferAnswer();
  if (data.id !== undefined && uuidDigits(data.id) !== uuidDigits(link.id)) mismatch();
  const offer = { ...data, id: link.id, claimToken: link.claimToken };
  if (!isPairingOffer(offer)) throw new InvalidOfferAnswer();
  return offer;
}

/**
 * The opened pairing challenge, once it names this offer (its id in any spelling of the same
 * UUID), this desktop, the offer's origin and the browser key whose code the user compared.
 * A challenge without those members is no more this pairing than one naming another.
 */
export async function checkedChallenge(opened: unknown, offer: PairingOffer, keys: DeviceKeys): Promise<ChallengePayload> {
  const parsed = challengePayloadSchema.safeParse(opened);
  if (!parsed.success) mismatch();
  const challenge = parsed.data;
  if (
    uuidDigits(challenge.id) === null ||
    uuidDigits(challenge.id) !== uuidDigits(offer.id) ||
    challenge.deviceId !== keys.deviceId ||
    challenge.origin !== offer.origin ||
    challenge.browserThumbprint !== (await browserThumbprint(offer.browserPublic))
  ) {
    mismatch();
  }
  // Signed back as it came, members beyond these and their order included.
  return opened as ChallengePayload;
}

/**
 * The connection the relay answered a confirm with, kept whole, once it is proven to be the
 * one the user allowed: the browser key whose pairing code was shown, the offer's origin,
 * and this desktop's own device and signing key.
 */
export async function confirmedConnection(
  answer: unknown,
  offer: PairingOffer,
  keys: DeviceKeys,
): Promise<WebsiteConnection> {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) mismatch();
  const connection = answer as Record<string, unknown>;
  if (
    !connectionId.safeParse(connection.id).success ||
    connection.origin !== offer.origin ||
    connection.deviceId !== keys.deviceId ||
    !(await sameKey(connection.browserPublic, offer.browserPublic)) ||
    !(await sameKey(connection.signingPublic, keys.signingPublic))
  ) {
    mismatch();
  }
  return connection as WebsiteConnection;
}
