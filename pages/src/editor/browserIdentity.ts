// The browser's signing identity. The private key is made non-extractable and kept as a
// CryptoKey in IndexedDB: pages of this site can sign with it, nobody can read it out.

import type { JWK } from "jose";
import { pairingCode } from "../shared/envelope";
import { RECORD_KEYS, type RecordStore } from "./editorStorage";

export interface PublicSigningJwk {
  kty: "EC";
  crv: "P-256";
  x: string;
  y: string;
}

export interface BrowserIdentity {
  privateKey: CryptoKey | JWK;
  publicJwk: PublicSigningJwk;
}

const ECDSA_P256 = { name: "ECDSA", namedCurve: "P-256" } as const;

export async function createIdentity(): Promise<BrowserIdentity> {
  const pair = await crypto.subtle.generateKey(ECDSA_P256, false, ["sign", "verify"]);
  const exported = await crypto.subtle.exportKey("jwk", pair.publicKey);
  const publicJwk: PublicSigningJwk = { kty: "EC", crv: "P-256", x: exported.x!, y: exported.y! };
  return { privateKey: pair.privateKey, publicJwk };
}

function isIdentity(value: unknown): value is BrowserIdentity {
  if (typeof value !== "object" || value === null) return false;
  const { privateKey, publicJwk } = value as Partial<BrowserIdentity>;
  return (
    typeof privateKey === "object" &&
    privateKey !== null &&
    typeof publicJwk === "object" &&
    publicJwk !== null &&
    publicJwk.kty === "EC" &&
    publicJwk.crv === "P-256" &&
    typeof publicJwk.x === "string" &&
    typeof publicJwk.y === "string"
  );
}

/** The stored identity, or a new one, stored before it is returned. */
export async function loadOrCreateIdentity(store: RecordStore, create = createIdentity): Promise<BrowserIdentity> {
  const stored = await store.get<unknown>(RECORD_KEYS.identity);
  if (isIdentity(stored)) return stored;
  const identity = await create();
  await store.put(RECORD_KEYS.identity, identity);
  return identity;
}

/** The code the desktop's control window shows for this browser. */
export function identityCode(identity: BrowserIdentity): Promise<string> {
  return pairingCode(identity.publicJwk as JWK);
}
