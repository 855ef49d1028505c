import { base64url, type JWK } from "jose";
import { ENCRYPTION_ALGORITHM } from "./keys";

/**
 * Opens a compact JWE sent to the desktop (RSA-OAEP-256 key transport, A256GCM content) with
 * Web Cryptography directly.
 *
 * WebKitGTK's RSA-OAEP decryption returns the message without its leading zero bytes, so one
 * content key in 256 comes back 31 bytes long. A JOSE library then takes the key for forged and
 * the delivery fails to open. The content key's length is fixed, so the lost zeros are put back
 * here; on engines that keep them the key already has its length.
 */

const CONTENT_ENCRYPTION = "A256GCM";
const CONTENT_KEY_BYTES = 32;
const IV_BYTES = 12;
const TAG_BYTES = 16;

export const DECRYPTION_FAILED = "decryption operation failed";

export interface OpenedJwe {
  plaintext: Uint8Array;
  protectedHeader: Record<string, unknown>;
}

function decodedPart(text: string, part: string): Uint8Array {
  try {
    return base64url.decode(text);
  } catch {
    throw new Error(`Failed to base64url decode the ${part}`);
  }
}

function protectedHeaderOf(encoded: string): Record<string, unknown> {
  let header: unknown;
  try {
    header = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(base64url.decode(encoded)));
  } catch {
    throw new Error("JWE Protected Header is invalid");
  }
  if (typeof header !== "object" || header === null || Array.isArray(header)) throw new Error("JWE Protected Header is invalid");
  return header as Record<string, unknown>;
}

function checkedHeader(header: Record<string, unknown>): void {
  if (header.alg !== ENCRYPTION_ALGORITHM) throw new Error('"alg" (Algorithm) Header Parameter value not allowed');
  if (header.enc !== CONTENT_ENCRYPTION) throw new Error('"enc" (Encryption Algorithm) Header Parameter value not allowed');
  // No sender compresses, and no extension is understood here.
  if ("zip" in header) throw new Error('JWE "zip" (Compression Algorithm) Header Parameter is not supported');
  if ("crit" in header) throw new Error('JWE "crit" (Critical) Header Parameter is not supported');
}

/** The content key, or a random one when the transport fails, so that both end in the same way. */
async function contentKey(privateKey: CryptoKey, encryptedKey: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  let unwrapped: Uint8Array;
  try {
    unwrapped = new Uint8Array(await crypto.subtle.decrypt({ name: "RSA-OAEP" }, privateKey, encryptedKey as BufferSource));
  } catch {
    return crypto.getRandomValues(new Uint8Array(CONTENT_KEY_BYTES));
  }
  if (unwrapped.length > CONTENT_KEY_BYTES) return crypto.getRandomValues(new Uint8Array(CONTENT_KEY_BYTES));
  const key = new Uint8Array(CONTENT_KEY_BYTES);
  key.set(unwrapped, CONTENT_KEY_BYTES - unwrapped.length);
  return key;
}

export async function decryptDeviceJwe(jwe: string, encryptionPrivate: JWK): Promise<OpenedJwe> {
  const parts = jwe.split(".");
  if (parts.length !== 5) throw new Error("Invalid Compact JWE");
  const [encodedHeader, encodedKey, encodedIv, encodedCiphertext, encodedTag] = parts as [string, string, string, string, string];
  const protectedHeader = protectedHeaderOf(encodedHeader);
  checkedHeader(protectedHeader);
  if (encodedKey === "") throw new Error("JWE Encrypted Key missing");
  const encryptedKey = decodedPart(encodedKey, "encrypted_key");
  const iv = decodedPart(encodedIv, "iv");
  if (iv.length !== IV_BYTES) throw new Error("Invalid Initialization Vector length");
  const tag = decodedPart(encodedTag, "tag");
  if (tag.length !== TAG_BYTES) throw new Error("Invalid Authentication Tag length");
  const ciphertext = decodedPart(encodedCiphertext, "ciphertext");

  const privateKey = await crypto.subtle.importKey("jwk", encryptionPrivate as JsonWebKey, { name: "RSA-OAEP", hash: "SHA-256" }, false, [
    "decrypt",
  ]);
  const aesKey = await crypto.subtle.importKey("raw", await contentKey(privateKey, encryptedKey), "AES-GCM", false, ["decrypt"]);
  const sealed = new Uint8Array(ciphertext.length + TAG_BYTES);
  sealed.set(ciphertext);
  sealed.set(tag, ciphertext.length);
  try {
    const plaintext = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: iv as BufferSource, additionalData: new TextEncoder().encode(encodedHeader), tagLength: TAG_BYTES * 8 },
      aesKey,
      sealed,
    );
    return { plaintext: new Uint8Array(plaintext), protectedHeader };
  } catch {
    throw new Error(DECRYPTION_FAILED);
  }
}
