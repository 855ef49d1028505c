import type { JWK } from "jose";
import type { DeviceKeys, WebsiteConnection } from "../../shared/envelope";

/** A pairing offer as the host's pending slot holds it after a "connect" link. */
export interface PendingPairing {
  id: string;
  claimToken: string;
}

/** The pending pairing overlaid with the relay's data about it. */
export interface PairingOffer extends PendingPairing {
  protocol: number;
  expiresAt: number;
  origin: string;
  browserPublic: JWK;
  [member: string]: unknown;
}

export interface ProcessedEntry {
  id: string;
  expiresAt: number;
}

/** The page's connection record; the host stores it whole and merges its history. */
export interface ConnectionRecord {
  keys: DeviceKeys;
  connection: WebsiteConnection | null;
  lastRevision: number;
  lastDigest: string;
  lastId: string;
  lastReceipt: string;
  processed?: ProcessedEntry[];
  pendingPair?: PairingOffer | null;
  [member: string]: unknown;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function present(value: unknown): boolean {
  if (typeof value === "string") return value.length > 0;
  if (isObject(value)) return Object.keys(value).length > 0;
  return false;
}

/** A stored record is usable only with every key it needs to receive, sign and authenticate. */
export function hasCompleteKeys(value: unknown): value is ConnectionRecord {
  if (!isObject(value) || !isObject(value.keys)) return false;
  const { deviceId, token, encryptionPrivate, signingPrivate } = value.keys;
  return [deviceId, token, encryptionPrivate, signingPrivate].every(present);
}

/** A record re-read during a delivery is taken when it names this desktop at all. */
export function hasDeviceId(value: unknown): value is ConnectionRecord {
  return isObject(value) && isObject(value.keys) && present(value.keys.deviceId);
}

export function freshRecord(keys: DeviceKeys): ConnectionRecord {
  return { keys, connection: null, lastRevision: -1, lastDigest: "", lastId: "", lastReceipt: "" };
}
