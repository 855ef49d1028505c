import { base64url, generateKeyPair, type JWK } from "jose";

/** The desktop's identity: generated once, stored in the connection record, nowhere else. */
export interface DeviceKeys {
  deviceId: string;
  /** The device's bearer credential at the relay: 32 random bytes, unpadded base64url. */
  token: string;
  encryptionPublic: JWK;
  encryptionPrivate: JWK;
  signingPublic: JWK;
  signingPrivate: JWK;
}

export const ENCRYPTION_ALGORITHM = "RSA-OAEP-256";
export const SIGNING_ALGORITHM = "ES256";

/** The key as Web Cryptography exports it, without the members that pin how it may be used. */
async function storedJwk(key: CryptoKey): Promise<JWK> {
  const { ext: _ext, key_ops: _keyOps, use: _use, alg: _alg, ...jwk } = await crypto.subtle.exportKey("jwk", key);
  return jwk as JWK;
}

export async function generateDeviceKeys(): Promise<DeviceKeys> {
  // The RSA pair is the slow one; the EC pair is made while it runs.
  const [encryption, signing] = await Promise.all([
    generateKeyPair(ENCRYPTION_ALGORITHM, { modulusLength: 2048, extractable: true }),
    generateKeyPair(SIGNING_ALGORITHM, { extractable: true }),
  ]);
  const [encryptionPublic, encryptionPrivate, signingPublic, signingPrivate] = await Promise.all([
    storedJwk(encryption.publicKey),
    storedJwk(encryption.privateKey),
    storedJwk(signing.publicKey),
    storedJwk(signing.privateKey),
  ]);
  return {
    deviceId: crypto.randomUUID(),
    token: base64url.encode(crypto.getRandomValues(new Uint8Array(32))),
    encryptionPublic,
    encryptionPrivate,
    signingPublic,
    signingPrivate,
  };
}
