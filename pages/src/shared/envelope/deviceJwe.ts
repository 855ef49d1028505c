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
/** The most a compressed plaintext may inflate to: what a JOSE library allows by default. */
export const INFLATED_PLAINTEXT_LIMIT = 250_000;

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
  // DEFLATE is the one compression a sender may use; no extension is understood here.
  if ("zip" in header && header.zip !== "DEF") {
    throw new Error('Unsupported JWE "zip" (Compression Algorithm) Header Parameter value.');
  }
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

/**
 * Inflates raw DEFLATE data, stopping as soon as the output passes the limit: a few bytes of
 * ciphertext can stand for gigabytes of plaintext.
 */
export async function inflateRaw(compressed: Uint8Array, limit: number = INFLATED_PLAINTEXT_LIMIT): Promise<Uint8Array> {
  if (typeof DecompressionStream === "undefined") {
    throw new Error('JWE "zip" (Compression Algorithm) Header Parameter requires the DecompressionStream API.');
  }
  const stream = new DecompressionStream("deflate-raw");
  const writer = stream.writable.getWriter();
  // Failures surface on the reading side.
  writer.write(compressed as Uint8Array<ArrayBuffer>).catch(() => undefined);
  writer.close().catch(() => undefined);
  const reader = stream.readable.getReader();
  const chunks: Uint8Array[] = [];
  let length = 0;
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch {
      throw new Error("Failed to decompress plaintext");
    }
    if (chunk.done) break;
    length += chunk.value.byteLength;
    if (length > limit) {
      await reader.cancel().catch(() => undefined);
      throw new Error("Decompressed plaintext exceeded the configured limit");
    }
    chunks.push(chunk.value);
  }
  const inflated = new Uint8Array(length);
  let offset = 0;
  for (const chunk of chunks) {
    inflated.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return inflated;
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
  let plaintext: Uint8Array;
  try {
    plaintext = new Uint8Array(
      await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: iv as BufferSource, additionalData: new TextEncoder().encode(encodedHeader), tagLength: TAG_BYTES * 8 },
        aesKey,
        sealed,
      ),
    );
  } catch {
    throw new Error(DECRYPTION_FAILED);
  }
  // Inflated only once the content is authentic.
  if (protectedHeader.zip === "DEF") plaintext = await inflateRaw(plaintext);
  return { plaintext, protectedHeader };
}
