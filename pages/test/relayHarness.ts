import { randomUUID } from "node:crypto";
import { CompactEncrypt, exportJWK, generateKeyPair, importJWK, type JWK } from "jose";
import {
  DELIVERY_LIFETIME_MS,
  browserThumbprint,
  openChallenge,
  signEnvelope,
  signProof,
  snapshotDigest,
  type DeviceKeys,
  type ChallengePayload,
  type WebsiteConnection,
} from "../src/shared/envelope";
import { defaultSnapshot } from "../src/shared/snapshot";
import { SiteProcess, type RateLimits, type RelayLimits, type SiteOptions } from "./siteProcess";

export { DEFAULT_RATE_LIMITS, ENGINE, type RelayLimits } from "./siteProcess";

export const WEBSITE = "http://localhost:3000";

/** A running site as the calls below reach it. */
export type TestRelay = SiteProcess;

/**
 * morvane-site as a process on a free loopback port, relay only, with a database of its own and
 * a wall clock the test moves; rate limits apply only when the options give them.
 */
export function startTestRelay(limits: Partial<RelayLimits> = {}, options: SiteOptions = {}): Promise<TestRelay> {
  return SiteProcess.start({ limits, ...options });
}

export type { RateLimits };

export interface Call {
  token?: string;
  body?: unknown;
  /** Sent as it is, in place of `body`. */
  raw?: string | Uint8Array<ArrayBuffer>;
  contentType?: string;
  origin?: string;
  headers?: Record<string, string>;
}

export interface Reply {
  status: number;
  data: any;
  headers: Headers;
}

export async function call(test: { url: string }, method: string, path: string, options: Call = {}): Promise<Reply> {
  const headers: Record<string, string> = { ...options.headers };
  if (options.token !== undefined) headers.Authorization = `Bearer ${options.token}`;
  if (options.origin !== undefined) headers.Origin = options.origin;
  let body: string | Uint8Array<ArrayBuffer> | undefined = options.raw;
  if (options.body !== undefined) body = JSON.stringify(options.body);
  if (body !== undefined) headers["Content-Type"] = options.contentType ?? "application/json";
  const response = await fetch(`${test.url}${path}`, { method, headers, body });
  const text = await response.text();
  return { status: response.status, data: text === "" ? undefined : JSON.parse(text), headers: response.headers };
}

export interface BrowserKeys {
  publicJwk: JWK;
  privateJwk: JWK;
}

export async function signingPair(): Promise<BrowserKeys> {
  const pair = await generateKeyPair("ES256", { extractable: true });
  const { kty, crv, x, y } = await exportJWK(pair.publicKey);
  return { publicJwk: { kty, crv, x, y }, privateJwk: await exportJWK(pair.privateKey) };
}

export interface Offer {
  id: string;
  claimToken: string;
  browserToken: string;
  expiresAt: number;
}

export async function makeOffer(test: { url: string }, browser: BrowserKeys): Promise<Offer> {
  const reply = await call(test, "POST", "/v1/pairings", {
    origin: WEBSITE,
    body: { protocol: 1, browserPublic: browser.publicJwk },
  });
  if (reply.status !== 201) throw new Error(`offer refused: ${reply.status} ${JSON.stringify(reply.data)}`);
  return reply.data as Offer;
}

export function claimBody(keys: DeviceKeys) {
  return {
    deviceId: keys.deviceId,
    deviceToken: keys.token,
    encryptionPublic: keys.encryptionPublic,
    signingPublic: keys.signingPublic,
  };
}

/**
 * The desktop's side of pairing, as the control page runs it: look the offer up, claim it,
 * open and check the challenge, answer with the proof. `pathId` is the id as the link wrote it.
 */
export async function pairDesktop(
  test: { url: string },
  offer: Offer,
  keys: DeviceKeys,
  pathId: string = offer.id,
): Promise<WebsiteConnection> {
  const looked = await call(test, "GET", `/v1/pairings/${pathId}`, { token: offer.claimToken });
  if (looked.status !== 200) throw new Error(`lookup refused: ${looked.status} ${looked.data?.error}`);
  const claimed = await call(test, "POST", `/v1/pairings/${pathId}/claim`, { token: offer.claimToken, body: claimBody(keys) });
  if (claimed.status !== 200) throw new Error(`claim refused: ${claimed.status} ${claimed.data?.error}`);
  const challenge = (await openChallenge(claimed.data.challenge, keys)) as ChallengePayload;
  const expected = {
    id: pathId,
    deviceId: keys.deviceId,
    origin: looked.data.origin,
    browserThumbprint: await browserThumbprint(looked.data.browserPublic),
  };
  for (const [member, value] of Object.entries(expected)) {
    if (challenge[member as keyof typeof expected] !== value) throw new Error(`challenge ${member} differs`);
  }
  const confirmed = await call(test, "POST", `/v1/pairings/${pathId}/confirm`, {
    token: offer.claimToken,
    body: { proof: await signProof(challenge, keys) },
  });
  if (confirmed.status !== 200) throw new Error(`confirm refused: ${confirmed.status} ${confirmed.data?.error}`);
  return confirmed.data.connection as WebsiteConnection;
}

export interface Delivery {
  id: string;
  revision: number;
  digest: string;
  jwe: string;
}

/** What the editor sends: the snapshot signed by the browser and sealed to the desktop's key. */
export async function makeDelivery(
  browser: BrowserKeys,
  connection: WebsiteConnection,
  encryptionPublic: JWK,
  issuedAt: number,
  revision = 1,
  snapshot: object = defaultSnapshot("zh-CN"),
): Promise<Delivery> {
  const bundle = structuredClone(snapshot) as Record<string, unknown>;
  (bundle.config as { revision: number }).revision = revision;
  const id = randomUUID();
  const digest = await snapshotDigest(bundle);
  const jws = await signEnvelope(
    {
      protocol: 1,
      id,
      connectionId: connection.id,
      deviceId: connection.deviceId,
      revision,
      digest,
      issuedAt,
      expiresAt: issuedAt + DELIVERY_LIFETIME_MS,
      bundle,
    },
    browser.privateJwk,
    "brastel-apply+jws",
  );
  const jwe = await new CompactEncrypt(new TextEncoder().encode(jws))
    .setProtectedHeader({ alg: "RSA-OAEP-256", enc: "A256GCM", typ: "brastel-apply+jwe" })
    .encrypt(await importJWK(encryptionPublic, "RSA-OAEP-256"));
  return { id, revision, digest, jwe };
}
