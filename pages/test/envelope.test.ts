import { constants, createCipheriv, createHash, createPublicKey, publicEncrypt, randomBytes } from "node:crypto";
import { deflateRawSync } from "node:zlib";
import { base64url, CompactEncrypt, CompactSign, importJWK, type JWK } from "jose";
import { beforeAll, describe, expect, it } from "vitest";
import {
  APPLY_DIGEST_MISMATCH,
  APPLY_EXPIRED,
  APPLY_FOR_OTHER_CONNECTION,
  APPLY_TOO_LARGE,
  ENVELOPE_MESSAGES,
  RECEIPT_FOR_OTHER_DELIVERY,
  RECEIPT_SCREENS_UNCONFIRMED,
  RECEIPT_TOO_LARGE,
  WRONG_APPLY_PROTOCOL,
  WRONG_CHALLENGE_TYPE,
  WRONG_MESSAGE_TYPE,
  browserThumbprint,
  generateDeviceKeys,
  openApplyEnvelope,
  openChallenge,
  pairingCode,
  sealApplyEnvelope,
  signEnvelope,
  signProof,
  signReceipt,
  snapshotDigest,
  verifyEnvelope,
  verifyReceipt,
  type ChallengePayload,
  type DeviceKeys,
  type ReceiptPayload,
  type WebsiteConnection,
} from "../src/shared/envelope";
import { DECRYPTION_FAILED, decryptDeviceJwe } from "../src/shared/envelope/deviceJwe";
import { translate } from "../src/shared/i18n";
import { defaultSnapshot } from "../src/shared/snapshot";
import { browserApplyEnvelope, browserSign as signAsBrowser, encryptToDevice as encryptTo, signingPair } from "./fixtures/envelopes";

const NOW = 1_760_000_000_000;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let keys: DeviceKeys;
let browserPrivate: JWK;
let strangerPrivate: JWK;
let connection: WebsiteConnection;

beforeAll(async () => {
  keys = await generateDeviceKeys();
  const browser = await signingPair();
  browserPrivate = browser.privateJwk;
  strangerPrivate = (await signingPair()).privateJwk;
  connection = {
    id: "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b",
    origin: "https://editor.example",
    browserPublic: browser.publicJwk,
    deviceId: keys.deviceId,
    signingPublic: keys.signingPublic,
  };
}, 30_000);

function browserSign(payload: unknown, typ: string, privateJwk = browserPrivate): Promise<string> {
  return signAsBrowser(payload, typ, privateJwk);
}

function encryptToDevice(text: string, typ: string): Promise<string> {
  return encryptTo(text, typ, keys.encryptionPublic);
}

async function applyPayload(bundle: Record<string, unknown> = structuredClone(defaultSnapshot("zh-CN")) as never) {
  return {
    protocol: 1,
    id: "0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d",
    connectionId: connection.id,
    deviceId: keys.deviceId,
    revision: (bundle.config as { revision: number }).revision,
    digest: await snapshotDigest(bundle),
    issuedAt: NOW,
    expiresAt: NOW + 600_000,
    bundle,
  };
}

type Payload = Awaited<ReturnType<typeof applyPayload>>;

function applyEnvelope(payload: unknown, options: { jwsTyp?: string; jweTyp?: string; signer?: JWK } = {}) {
  return browserApplyEnvelope(payload, options.signer ?? browserPrivate, keys.encryptionPublic, options);
}

function failure(promise: Promise<unknown>): Promise<string> {
  return promise.then(
    () => "opened",
    (error: Error) => error.message,
  );
}

describe("device keys", () => {
  it("are stored as bare JWKs with a UUID and a 43-character token", () => {
    expect(keys.deviceId).toMatch(UUID_V4);
    expect(keys.token).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(Object.keys(keys.encryptionPublic).sort()).toEqual(["e", "kty", "n"]);
    expect(Object.keys(keys.encryptionPrivate).sort()).toEqual(["d", "dp", "dq", "e", "kty", "n", "p", "q", "qi"]);
    expect(Object.keys(keys.signingPublic).sort()).toEqual(["crv", "kty", "x", "y"]);
    expect(Object.keys(keys.signingPrivate).sort()).toEqual(["crv", "d", "kty", "x", "y"]);
    expect(keys.encryptionPublic.e).toBe("AQAB");
    // 2,048-bit modulus: 256 bytes, 342 base64url characters.
    expect(keys.encryptionPublic.n).toHaveLength(342);
    expect(keys.signingPublic.crv).toBe("P-256");
  });
});

describe("snapshot digest", () => {
  it("hashes the four members in order as JSON.stringify writes them, ignoring the rest", async () => {
    const bundle = {
      extra: "ignored",
      assets: [{ id: "a", note: "ü 日程 \u2028 \"q\" \\ \n \ud800" }],
      config: { b: 1, "10": "ten", "2": "two", a: { "1": true, z: null, "0": "零" } },
      format: "brastel.backup",
      schemaVersion: 1,
    };
    // Written by hand: array-index names first in numeric order, then insertion order;
    // non-ASCII left as is, U+2028 unescaped, a lone surrogate escaped.
    const expected =
      '{"format":"brastel.backup","schemaVersion":1,' +
      '"config":{"2":"two","10":"ten","b":1,"a":{"0":"零","1":true,"z":null}},' +
      '"assets":[{"id":"a","note":"ü 日程 \u2028 \\"q\\" \\\\ \\n \\ud800"}]}';
    const digest = await snapshotDigest(bundle);
    expect(digest).toBe(createHash("sha256").update(expected, "utf8").digest("hex"));
    expect(await snapshotDigest({ format: "brastel.backup", config: {} })).toBe(
      createHash("sha256").update('{"format":"brastel.backup","config":{}}').digest("hex"),
    );
  });
});

describe("opening a JWE sent to the desktop", () => {
  const text = "日程 \u2028 text";
  const header = { alg: "RSA-OAEP-256", enc: "A256GCM", typ: "brastel-apply+jwe" };

  async function sealed(protectedHeader: Record<string, unknown> = header, cek?: Uint8Array): Promise<string> {
    const envelope = new CompactEncrypt(new TextEncoder().encode(text)).setProtectedHeader(protectedHeader as never);
    if (cek) envelope.setContentEncryptionKey(cek);
    return envelope.encrypt(await importJWK(keys.encryptionPublic, "RSA-OAEP-256"));
  }

  function withPart(jwe: string, index: number, part: string): string {
    const parts = jwe.split(".");
    parts[index] = part;
    return parts.join(".");
  }

  const encodedHeader = (value: unknown) => base64url.encode(JSON.stringify(value));

  it("opens with its protected header, whatever the content key's first bytes", async () => {
    for (const head of [[], [0], [0, 0], [0, 0, 0, 0]]) {
      const cek = crypto.getRandomValues(new Uint8Array(32));
      cek.set(head);
      if (head.length === 0) cek[0] = 0xff;
      const opened = await decryptDeviceJwe(await sealed(header, cek), keys.encryptionPrivate);
      expect(new TextDecoder().decode(opened.plaintext)).toBe(text);
      expect(opened.protectedHeader).toEqual(header);
    }
  });

  const refusals: [name: string, build: (jwe: string) => string | Promise<string>, expected: string][] = [
    ["four parts", (jwe) => jwe.split(".").slice(0, 4).join("."), "Invalid Compact JWE"],
    ["a header that is not JSON", (jwe) => withPart(jwe, 0, base64url.encode("{alg")), "JWE Protected Header is invalid"],
    ["a header that is an array", (jwe) => withPart(jwe, 0, encodedHeader([header])), "JWE Protected Header is invalid"],
    ["key transport RSA-OAEP", (jwe) => withPart(jwe, 0, encodedHeader({ ...header, alg: "RSA-OAEP" })), '"alg" (Algorithm) Header Parameter value not allowed'],
    ["direct encryption", (jwe) => withPart(jwe, 0, encodedHeader({ ...header, alg: "dir" })), '"alg" (Algorithm) Header Parameter value not allowed'],
    ["content encryption A128GCM", (jwe) => withPart(jwe, 0, encodedHeader({ ...header, enc: "A128GCM" })), '"enc" (Encryption Algorithm) Header Parameter value not allowed'],
    ["compression other than DEFLATE", (jwe) => withPart(jwe, 0, encodedHeader({ ...header, zip: "GZIP" })), 'Unsupported JWE "zip" (Compression Algorithm) Header Parameter value.'],
    ["a critical extension", (jwe) => withPart(jwe, 0, encodedHeader({ ...header, crit: ["exp"], exp: 1 })), 'JWE "crit" (Critical) Header Parameter is not supported'],
    ["no encrypted key", (jwe) => withPart(jwe, 1, ""), "JWE Encrypted Key missing"],
    ["an encrypted key that is not base64url", (jwe) => withPart(jwe, 1, "a+b"), "Failed to base64url decode the encrypted_key"],
    ["an 11-byte IV", (jwe) => withPart(jwe, 2, base64url.encode(new Uint8Array(11))), "Invalid Initialization Vector length"],
    ["a 15-byte tag", (jwe) => withPart(jwe, 4, base64url.encode(new Uint8Array(15))), "Invalid Authentication Tag length"],
    ["another typ under the same tag", (jwe) => withPart(jwe, 0, encodedHeader({ ...header, typ: "brastel-proof+jwe" })), DECRYPTION_FAILED],
    ["a changed tag", (jwe) => withPart(jwe, 4, base64url.encode(new Uint8Array(16))), DECRYPTION_FAILED],
    ["a cut encrypted key", (jwe) => withPart(jwe, 1, jwe.split(".")[1]!.slice(4)), DECRYPTION_FAILED],
    ["another device's key", async () => encryptTo(text, "brastel-apply+jwe", (await generateDeviceKeys()).encryptionPublic), DECRYPTION_FAILED],
  ];

  it.each(refusals)("refuses %s", async (_name, build, expected) => {
    const jwe = await build(await sealed());
    expect(await failure(decryptDeviceJwe(jwe, keys.encryptionPrivate))).toBe(expected);
  });

  /** A JWE whose authentic plaintext is these bytes as they stand, under this header. */
  function sealedBytes(protectedHeader: Record<string, unknown>, plaintext: Uint8Array): string {
    const cek = randomBytes(32);
    const encodedKey = publicEncrypt(
      { key: createPublicKey({ key: keys.encryptionPublic as never, format: "jwk" }), padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" },
      cek,
    );
    const iv = randomBytes(12);
    const encoded = encodedHeader(protectedHeader);
    const cipher = createCipheriv("aes-256-gcm", cek, iv);
    cipher.setAAD(Buffer.from(encoded, "ascii"));
    const ciphertext = Buffer.concat([cipher.update(plaintext), cipher.final()]);
    return [encoded, base64url.encode(encodedKey), base64url.encode(iv), base64url.encode(ciphertext), base64url.encode(cipher.getAuthTag())].join(".");
  }

  const compressedHeader = { ...header, zip: "DEF" };
  const inflatedTo = (size: number) => deflateRawSync(Buffer.alloc(size, "a"));

  // name, plaintext as sealed, what it inflates to or the failure
  const compressed: [name: string, plaintext: () => Uint8Array, expected: number | string][] = [
    ["text compressed by a JOSE library", () => deflateRawSync(Buffer.from(text)), Buffer.byteLength(text)],
    ["250,000 bytes inflated", () => inflatedTo(250_000), 250_000],
    ["250,001 bytes inflated", () => inflatedTo(250_001), "Decompressed plaintext exceeded the configured limit"],
    ["50 MB inflated from a few kilobytes", () => inflatedTo(50_000_000), "Decompressed plaintext exceeded the configured limit"],
    ["bytes that are no DEFLATE data", () => new TextEncoder().encode(text), "Failed to decompress plaintext"],
    ["DEFLATE data cut short", () => deflateRawSync(randomBytes(4096)).subarray(0, 1000), "Failed to decompress plaintext"],
  ];

  it.each(compressed)("opens a compressed plaintext up to the cap: %s", async (_name, plaintext, expected) => {
    const jwe = sealedBytes(compressedHeader, plaintext());
    const opened = decryptDeviceJwe(jwe, keys.encryptionPrivate);
    if (typeof expected === "string") {
      expect(await failure(opened)).toBe(expected);
    } else {
      expect((await opened).plaintext.length).toBe(expected);
      expect((await opened).protectedHeader).toEqual(compressedHeader);
    }
  });

  it("opens what jose compresses, and refuses a forged tag before inflating", async () => {
    const jwe = await sealed(compressedHeader);
    expect(new TextDecoder().decode((await decryptDeviceJwe(jwe, keys.encryptionPrivate)).plaintext)).toBe(text);
    expect(await failure(decryptDeviceJwe(withPart(jwe, 4, base64url.encode(new Uint8Array(16))), keys.encryptionPrivate))).toBe(DECRYPTION_FAILED);
  });
});

describe("signing and verifying", () => {
  it("round-trips a payload under the header alg then typ", async () => {
    const payload = { text: "日程", n: [1, 2] };
    const jws = await signEnvelope(payload, keys.signingPrivate, "brastel-receipt+jws");
    const header = Buffer.from(jws.split(".")[0], "base64url").toString();
    expect(header).toBe('{"alg":"ES256","typ":"brastel-receipt+jws"}');
    expect(await verifyEnvelope(jws, keys.signingPublic, "brastel-receipt+jws")).toEqual(payload);
    expect(await failure(verifyEnvelope(jws, keys.signingPublic, "brastel-apply+jws"))).toBe(WRONG_MESSAGE_TYPE);
    expect(await failure(verifyEnvelope(jws, connection.browserPublic, "brastel-receipt+jws"))).toMatch(/signature verification failed/);
  });

  it("refuses a payload that is not strict UTF-8", async () => {
    const jws = await new CompactSign(new Uint8Array([0x22, 0xff, 0x22]))
      .setProtectedHeader({ alg: "ES256", typ: "brastel-apply+jws" })
      .sign(await importJWK(browserPrivate, "ES256"));
    await expect(verifyEnvelope(jws, connection.browserPublic, "brastel-apply+jws")).rejects.toThrow(TypeError);
  });
});

describe("opening a delivery", () => {
  it("returns the validated payload with its bundle as delivered", async () => {
    const payload = await applyPayload();
    const opened = await openApplyEnvelope(await applyEnvelope({ ...payload, note: "dropped" }), keys, connection, NOW);
    expect(opened).toEqual(payload);
    expect(Object.keys(opened)).not.toContain("note");
  });

  const cases: [name: string, build: (payload: Payload) => Promise<string>, now: number, expected: string | RegExp][] = [
    ["signed by another key", (p) => applyEnvelope(p, { signer: strangerPrivate }), NOW, /signature verification failed/],
    ["inner JWS typed as a receipt", (p) => applyEnvelope(p, { jwsTyp: "brastel-receipt+jws" }), NOW, WRONG_MESSAGE_TYPE],
    ["outer JWE typed as a challenge", (p) => applyEnvelope(p, { jweTyp: "brastel-proof+jwe" }), NOW, WRONG_APPLY_PROTOCOL],
    ["lifetime of 600,001 ms", (p) => applyEnvelope({ ...p, expiresAt: p.issuedAt + 600_001 }), NOW, APPLY_EXPIRED],
    ["lifetime of 599,999 ms", (p) => applyEnvelope({ ...p, expiresAt: p.issuedAt + 599_999 }), NOW, APPLY_EXPIRED],
    ["issued 30,000 ms ahead", (p) => applyEnvelope(p), NOW - 30_000, "opened"],
    ["issued 30,001 ms ahead", (p) => applyEnvelope(p), NOW - 30_001, APPLY_EXPIRED],
    ["expiring right now", (p) => applyEnvelope(p), NOW + 600_000, APPLY_EXPIRED],
    ["upper-case digest", (p) => applyEnvelope({ ...p, digest: p.digest.toUpperCase() }), NOW, /pattern/],
    ["digest of 63 digits", (p) => applyEnvelope({ ...p, digest: p.digest.slice(1) }), NOW, /pattern/],
    ["protocol 2", (p) => applyEnvelope({ ...p, protocol: 2 }), NOW, /expected 1/],
    ["revision beyond the safe range", (p) => applyEnvelope({ ...p, revision: 2 ** 53 }), NOW, /Too big|safe/i],
    ["id that is not a UUID", (p) => applyEnvelope({ ...p, id: "0c9b8a7d-6e5f-4a3b-7c2d-1e0f9a8b7c6d" }), NOW, /UUID/],
    ["bundle that is an array", (p) => applyEnvelope({ ...p, bundle: [] }), NOW, /expected record/],
    [
      "one changed character in config",
      (p) => {
        const bundle = structuredClone(p.bundle) as { config: { appearance: { title: string } } };
        const title = bundle.config.appearance.title;
        bundle.config.appearance.title = title.slice(0, -1) + (title.endsWith("X") ? "Y" : "X");
        return applyEnvelope({ ...p, bundle });
      },
      NOW,
      APPLY_DIGEST_MISMATCH,
    ],
    ["revision other than the config's", (p) => applyEnvelope({ ...p, revision: p.revision + 1 }), NOW, APPLY_DIGEST_MISMATCH],
    ["an extra bundle member", (p) => applyEnvelope({ ...p, bundle: { ...p.bundle, exportedBy: "editor" } }), NOW, "opened"],
    ["for another device", (p) => applyEnvelope({ ...p, deviceId: "8d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b" }), NOW, APPLY_FOR_OTHER_CONNECTION],
    [
      "for another connection",
      (p) => applyEnvelope({ ...p, connectionId: "9d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b" }),
      NOW,
      APPLY_FOR_OTHER_CONNECTION,
    ],
  ];

  it.each(cases)("%s", async (_name, build, now, expected) => {
    const message = await failure(openApplyEnvelope(await build(await applyPayload()), keys, connection, now));
    if (expected instanceof RegExp) expect(message).toMatch(expected);
    else expect(message).toBe(expected);
  });

  it("refuses an envelope longer than 24 MiB before decrypting it", async () => {
    const jwe = await applyEnvelope(await applyPayload());
    const padded = jwe + "A".repeat(25_165_824 - jwe.length);
    expect(await failure(openApplyEnvelope(padded, keys, connection, NOW))).not.toBe(APPLY_TOO_LARGE);
    expect(await failure(openApplyEnvelope(padded + "A", keys, connection, NOW))).toBe(APPLY_TOO_LARGE);
  });

  it("refuses a connection stored for another device", async () => {
    const jwe = await applyEnvelope(await applyPayload());
    const other = { ...connection, deviceId: "8d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b" };
    expect(await failure(openApplyEnvelope(jwe, keys, other, NOW))).toBe(APPLY_FOR_OTHER_CONNECTION);
  });
});

describe("sealing a delivery in the browser", () => {
  const deliveryId = "5a0e7f31-2b6c-4d8e-9f10-3c4b5a6d7e8f";
  const target = () => ({ id: connection.id, deviceId: keys.deviceId, encryptionPublic: keys.encryptionPublic });

  async function nonExtractableBrowserKey(): Promise<CryptoKey> {
    // The same private key, imported the way the editor keeps it: usable, never exportable.
    return crypto.subtle.importKey("jwk", browserPrivate, { name: "ECDSA", namedCurve: "P-256" }, false, ["sign"]);
  }

  const signers: [name: string, key: () => Promise<JWK | CryptoKey>][] = [
    ["a private JWK", async () => browserPrivate],
    ["a non-extractable CryptoKey", nonExtractableBrowserKey],
  ];

  it.each(signers)("with %s opens on the desktop with the same id, revision, digest and bundle", async (_name, key) => {
    const bundle = structuredClone(defaultSnapshot("en")) as unknown as Record<string, unknown>;
    (bundle.config as { revision: number }).revision = 7;
    const sealed = await sealApplyEnvelope(bundle, target(), await key(), { id: deliveryId, now: NOW });
    expect(JSON.parse(Buffer.from(sealed.jwe.split(".")[0], "base64url").toString())).toMatchObject({
      alg: "RSA-OAEP-256",
      enc: "A256GCM",
      typ: "brastel-apply+jwe",
    });
    const opened = await openApplyEnvelope(sealed.jwe, keys, connection, NOW + 599_999);
    expect(opened).toEqual(sealed.payload);
    expect(opened).toMatchObject({ id: deliveryId, revision: 7, digest: await snapshotDigest(bundle), expiresAt: NOW + 600_000 });
    expect(opened.bundle).toEqual(bundle);
  });

  it("cannot be opened once its ten minutes are over, nor by a connection of another browser", async () => {
    const sealed = await sealApplyEnvelope(structuredClone(defaultSnapshot("zh-CN")) as never, target(), browserPrivate, { now: NOW });
    expect(await failure(openApplyEnvelope(sealed.jwe, keys, connection, NOW + 600_000))).toBe(APPLY_EXPIRED);
    const stranger = (await signingPair()).publicJwk;
    expect(await failure(openApplyEnvelope(sealed.jwe, keys, { ...connection, browserPublic: stranger }, NOW))).toMatch(
      /signature verification failed/,
    );
  });

  it("refuses a bundle without a whole revision before signing anything", async () => {
    const bundle = structuredClone(defaultSnapshot("zh-CN")) as unknown as { config: { revision: unknown } };
    bundle.config.revision = 1.5;
    expect(await failure(sealApplyEnvelope(bundle as never, target(), browserPrivate))).toMatch(/int/i);
  });
});

describe("receipts", () => {
  const transaction = { id: "0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", revision: 3, digest: "ab".repeat(32) };

  function receipt(overrides: Partial<ReceiptPayload> = {}): ReceiptPayload {
    return {
      protocol: 1,
      id: transaction.id,
      connectionId: connection.id,
      deviceId: keys.deviceId,
      revision: transaction.revision,
      digest: transaction.digest,
      status: "applied",
      screens: [{ name: "DP-1", ready: true, error: null }],
      message: "已应用到 1 块屏幕。",
      appliedAt: NOW,
      ...overrides,
    };
  }

  it("are signed with their members in the fixed order and verify again", async () => {
    const shuffled = Object.fromEntries(Object.entries(receipt()).reverse()) as unknown as ReceiptPayload;
    const jws = await signReceipt(shuffled, keys);
    const payloadText = Buffer.from(jws.split(".")[1], "base64url").toString();
    expect(Object.keys(JSON.parse(payloadText))).toEqual([
      "protocol", "id", "connectionId", "deviceId", "revision", "digest", "status", "screens", "message", "appliedAt",
    ]);
    expect(payloadText).toContain('"screens":[{"name":"DP-1","ready":true,"error":null}]');
    expect(await verifyReceipt(jws, connection, transaction)).toEqual(receipt());
  });

  it("refuses to sign a receipt outside the rules", async () => {
    expect(await failure(signReceipt(receipt({ message: "x".repeat(1025) }), keys))).toMatch(/Too big/);
  });

  const stored: [name: string, make: () => Promise<string>, expected: string | RegExp][] = [
    ["partial without screens", () => signReceipt(receipt({ status: "partial", screens: [] }), keys), "verified"],
    ["failed without screens", () => signReceipt(receipt({ status: "failed", screens: [] }), keys), "verified"],
    ["applied without screens", () => signReceipt(receipt({ screens: [] }), keys), RECEIPT_SCREENS_UNCONFIRMED],
    [
      "applied with a screen not ready",
      () => signReceipt(receipt({ screens: [{ name: "a", ready: true, error: null }, { name: "b", ready: false, error: null }] }), keys),
      RECEIPT_SCREENS_UNCONFIRMED,
    ],
    ["applied with a screen error", () => signReceipt(receipt({ screens: [{ name: "a", ready: true, error: "x" }] }), keys), RECEIPT_SCREENS_UNCONFIRMED],
    ["for another delivery", () => signReceipt(receipt({ id: "1c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d" }), keys), RECEIPT_FOR_OTHER_DELIVERY],
    ["for another revision", () => signReceipt(receipt({ revision: 4 }), keys), RECEIPT_FOR_OTHER_DELIVERY],
    ["for another digest", () => signReceipt(receipt({ digest: "cd".repeat(32) }), keys), RECEIPT_FOR_OTHER_DELIVERY],
    [
      "for another connection",
      () => signReceipt(receipt({ connectionId: "9d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b" }), keys),
      RECEIPT_FOR_OTHER_DELIVERY,
    ],
    ["typed as an apply", () => signEnvelope(receipt(), keys.signingPrivate, "brastel-apply+jws"), WRONG_MESSAGE_TYPE],
    ["signed by another key", () => browserSign(receipt(), "brastel-receipt+jws", strangerPrivate), /signature verification failed/],
    [
      "over 32,768 characters",
      () => signReceipt(receipt({ screens: Array.from({ length: 32 }, (_, i) => ({ name: "n".repeat(500) + i, ready: true, error: "e".repeat(600) })) }), keys),
      RECEIPT_TOO_LARGE,
    ],
  ];

  it.each(stored)("stored receipt %s", async (_name, make, expected) => {
    const message = await verifyReceipt(await make(), connection, transaction).then(
      () => "verified",
      (error: Error) => error.message,
    );
    if (expected instanceof RegExp) expect(message).toMatch(expected);
    else expect(message).toBe(expected);
  });
});

describe("pairing challenge", () => {
  it("is opened and signed back unchanged, member order and extra members included", async () => {
    const text = `{"origin":"https://editor.example","id":"p1","deviceId":"${keys.deviceId}","browserThumbprint":"t","nonce":"n"}`;
    const challenge = (await openChallenge(await encryptToDevice(text, "brastel-proof+jwe"), keys)) as ChallengePayload;
    const proof = await signProof(challenge, keys);
    expect(Buffer.from(proof.split(".")[0], "base64url").toString()).toBe('{"alg":"ES256","typ":"brastel-proof+jws"}');
    expect(Buffer.from(proof.split(".")[1], "base64url").toString()).toBe(text);
    expect(await verifyEnvelope(proof, keys.signingPublic, "brastel-proof+jws")).toEqual(JSON.parse(text));
  });

  it("must be typed as a challenge", async () => {
    const text = `{"id":"p1","deviceId":"d","origin":"o","browserThumbprint":"t"}`;
    expect(await failure(openChallenge(await encryptToDevice(text, "brastel-apply+jwe"), keys))).toBe(WRONG_CHALLENGE_TYPE);
    // Its members are the caller's to check against the offer.
    expect(await openChallenge(await encryptToDevice('{"id":"p1"}', "brastel-proof+jwe"), keys)).toEqual({ id: "p1" });
  });
});

describe("thumbprint and pairing code", () => {
  // The RSA key of RFC 7638, section 3.1, with its published thumbprint.
  const rfcKey: JWK = {
    kty: "RSA",
    n:
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn6" +
      "4tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91" +
      "CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
    e: "AQAB",
    alg: "RS256",
    kid: "2011-04-29",
  };

  it("follow RFC 7638 and are 25 characters of grouped upper-case hex", async () => {
    expect(await browserThumbprint(rfcKey)).toBe("NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
    expect(await pairingCode(rfcKey)).toBe("3736 \u00b7 CBB1 \u00b7 787C \u00b7 B830");
    const code = await pairingCode(connection.browserPublic);
    expect(code).toHaveLength(25);
    expect(code).toMatch(/^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/);
  });
});

describe("messages", () => {
  it("are all distinct and shown in English through the page catalog", () => {
    expect(new Set(ENVELOPE_MESSAGES).size).toBe(10);
    for (const message of ENVELOPE_MESSAGES) {
      const english = translate(message, "en");
      expect(english, message).not.toBe(message);
      expect(english).toMatch(/^[\x20-\x7e’]+$/);
    }
  });
});
