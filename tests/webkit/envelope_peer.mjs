// The browser's side of the envelopes, written on Node's own crypto module (no JOSE
// library), so that the page's envelopes are checked against a second implementation.
// Reads a JSON array of requests on standard input and writes the array of answers.
import { deflateRawSync } from "node:zlib";
import { createHash, createCipheriv, createPrivateKey, createPublicKey, constants, generateKeyPairSync, publicEncrypt, randomBytes, sign, verify } from "node:crypto";

const b64u = (bytes) => Buffer.from(bytes).toString("base64url");
const fromB64u = (text) => Buffer.from(text, "base64url");

const THUMBPRINT_MEMBERS = { EC: ["crv", "kty", "x", "y"], RSA: ["e", "kty", "n"] };

const operations = {
  signingPair() {
    const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
    return { publicJwk: publicKey.export({ format: "jwk" }), privateJwk: privateKey.export({ format: "jwk" }) };
  },
  sign({ payloadText, privateJwk, typ }) {
    const input = `${b64u(JSON.stringify({ alg: "ES256", typ }))}.${b64u(payloadText)}`;
    const key = createPrivateKey({ key: privateJwk, format: "jwk" });
    return `${input}.${b64u(sign("sha256", Buffer.from(input), { key, dsaEncoding: "ieee-p1363" }))}`;
  },
  // cekHead (hex) fixes the content key's first bytes; zip DEFLATEs the plaintext under "zip":"DEF".
  encrypt({ plaintext, publicJwk, typ, cekHead = "", zip = false }) {
    const header = b64u(JSON.stringify(zip ? { alg: "RSA-OAEP-256", enc: "A256GCM", typ, zip: "DEF" } : { alg: "RSA-OAEP-256", enc: "A256GCM", typ }));
    const cek = randomBytes(32);
    Buffer.from(cekHead, "hex").copy(cek);
    const encryptedKey = publicEncrypt(
      { key: createPublicKey({ key: publicJwk, format: "jwk" }), padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" },
      cek,
    );
    const iv = randomBytes(12);
    const cipher = createCipheriv("aes-256-gcm", cek, iv);
    cipher.setAAD(Buffer.from(header, "ascii"));
    const bytes = Buffer.from(plaintext, "utf8");
    const ciphertext = Buffer.concat([cipher.update(zip ? deflateRawSync(bytes) : bytes), cipher.final()]);
    return [header, b64u(encryptedKey), b64u(iv), b64u(ciphertext), b64u(cipher.getAuthTag())].join(".");
  },
  verify({ jws, publicJwk }) {
    const [header, payload, signature] = jws.split(".");
    const valid = verify(
      "sha256",
      Buffer.from(`${header}.${payload}`),
      { key: createPublicKey({ key: publicJwk, format: "jwk" }), dsaEncoding: "ieee-p1363" },
      fromB64u(signature),
    );
    return { valid, header: fromB64u(header).toString("utf8"), payload: fromB64u(payload).toString("utf8") };
  },
  digest({ bundle }) {
    const hashed = {};
    for (const member of ["format", "schemaVersion", "config", "assets"]) if (member in bundle) hashed[member] = bundle[member];
    return createHash("sha256").update(JSON.stringify(hashed), "utf8").digest("hex");
  },
  thumbprint({ jwk }) {
    const members = THUMBPRINT_MEMBERS[jwk.kty];
    const text = `{${members.map((name) => `${JSON.stringify(name)}:${JSON.stringify(jwk[name])}`).join(",")}}`;
    return createHash("sha256").update(text, "utf8").digest("base64url");
  },
};

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const requests = JSON.parse(Buffer.concat(chunks).toString("utf8"));
process.stdout.write(JSON.stringify(requests.map(({ op, ...args }) => operations[op](args))));
