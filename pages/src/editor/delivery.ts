// Pairing this browser with a desktop and delivering a schedule to it through the relay.
// The relay is only a carrier: the connection it reports must carry this browser's own
// key, and a receipt counts only when the desktop's signing key verifies it.

import type { JWK } from "jose";
import {
  browserThumbprint,
  desktopCode,
  sealApplyEnvelope,
  verifyReceipt,
  type ReceiptPayload,
  type ReceiptScreen,
  type WebsiteConnection,
} from "../shared/envelope";
import type { Snapshot } from "../shared/snapshot/types";
import type { BrowserIdentity } from "./browserIdentity";
import { RelayError, type RelayClient, type RelayConnection } from "./relayClient";

export const PAIRING_POLL_MS = 2_000;
export const RECEIPT_POLL_MS = 1_500;

export const PAIRING_EXPIRED = "连接请求已过期，请重新点击「应用到桌面」。";
export const CONNECTION_FOR_OTHER_BROWSER = "连接服务返回的连接不属于这个浏览器，请重新连接。";
export const CONNECTION_GONE = "桌面已断开与这个网站的连接，请重新连接。";
export const DELIVERY_EXPIRED = "桌面在 10 分钟内没有接收这次应用。请确认 Morvane Desktop 正在运行后重试。";
export const STOPPED = "已停止等待。";
export const DESKTOP_UNCONFIRMED = "请先核对桌面的连接码。";
export const DESKTOP_CODE_MISMATCH = "桌面的连接码不一致，已断开这个连接。请重新连接。";

/** A pairing offer made by this browser, waiting for the desktop to accept it. */
export interface PendingPairing {
  id: string;
  claimToken: string;
  browserToken: string;
  expiresAt: number;
}

/** A desktop this browser is connected to, with the credential for its calls. */
export interface DesktopLink {
  connection: RelayConnection;
  browserToken: string;
  /**
   * The user saw the desktop's code of these keys match the one its control window shows.
   * Until then nothing is sealed to them: the relay handed them over and could have swapped them.
   */
  desktopConfirmed?: boolean;
}

export interface ApplyOutcome {
  transactionId: string;
  revision: number;
  status: ReceiptPayload["status"];
  screens: ReceiptScreen[];
  message: string;
  appliedAt: number;
}

export interface Waiting {
  signal?: AbortSignal;
  now?: () => number;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export function abortableSleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new Error(STOPPED));
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(new Error(STOPPED));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

/** The link the browser opens so the operating system hands the offer to the desktop. */
export function connectLink(pairing: Pick<PendingPairing, "id" | "claimToken">): string {
  return `morvane-desktop://connect/${pairing.id}?v=1&claim=${pairing.claimToken}`;
}

export async function startPairing(relay: RelayClient, identity: BrowserIdentity): Promise<PendingPairing> {
  const offer = await relay.createPairing(identity.publicJwk);
  return { id: offer.id, claimToken: offer.claimToken, browserToken: offer.browserToken, expiresAt: offer.expiresAt };
}

/**
 * Polls the offer until the desktop has confirmed it, the offer expires or the wait is
 * stopped. `onState` hears "waiting" and "claimed" as they come.
 */
export async function waitForConnection(
  relay: RelayClient,
  pairing: PendingPairing,
  identity: BrowserIdentity,
  options: Waiting & { intervalMs?: number; onState?: (state: string) => void } = {},
): Promise<DesktopLink> {
  const now = options.now ?? Date.now;
  const sleep = options.sleep ?? abortableSleep;
  const ownThumbprint = await browserThumbprint(identity.publicJwk as JWK);
  for (;;) {
    if (options.signal?.aborted) throw new Error(STOPPED);
    if (now() >= pairing.expiresAt) throw new Error(PAIRING_EXPIRED);
    let answer;
    try {
      answer = await relay.pairingState(pairing.id, pairing.browserToken);
    } catch (error) {
      if (error instanceof RelayError && (error.status === 404 || error.status === 410)) throw new Error(PAIRING_EXPIRED);
      throw error;
    }
    if (answer.state === "connected" && answer.connection) {
      if ((await browserThumbprint(answer.connection.browserPublic as JWK)) !== ownThumbprint) {
        throw new Error(CONNECTION_FOR_OTHER_BROWSER);
      }
      return { connection: answer.connection, browserToken: pairing.browserToken };
    }
    options.onState?.(answer.state);
    await sleep(options.intervalMs ?? PAIRING_POLL_MS, options.signal);
  }
}

/** The code of the desktop keys this connection seals to and checks receipts with. */
export function linkCode(link: DesktopLink): Promise<string> {
  return desktopCode(link.connection.encryptionPublic as JWK, link.connection.signingPublic as JWK);
}

/**
 * The link once the user has compared its desktop code with the desktop's own: `shown` is
 * the code the user read there, when the caller has it as text; a code that differs is refused.
 */
export async function confirmedLink(link: DesktopLink, shown?: string): Promise<DesktopLink> {
  if (shown !== undefined && shown.trim() !== (await linkCode(link))) throw new Error(DESKTOP_CODE_MISMATCH);
  return { ...link, desktopConfirmed: true };
}

export type DeliveryStage = "sending" | "queued" | "received";

/**
 * Seals the snapshot for the connected desktop, posts it and waits for the desktop's
 * receipt, at most as long as the delivery lives. The snapshot must already have passed
 * the desktop's loader; the caller checks that first.
 */
export async function applyToDesktop(
  relay: RelayClient,
  link: DesktopLink,
  identity: BrowserIdentity,
  snapshot: Snapshot,
  options: Waiting & { intervalMs?: number; onStage?: (stage: DeliveryStage) => void } = {},
): Promise<ApplyOutcome> {
  options.onStage?.("sending");
  const posted = await postDelivery(relay, link, identity, snapshot, options);
  options.onStage?.("queued");
  return awaitReceipt(relay, link, posted, options);
}

/** Seals the snapshot for the connected desktop and posts it; the relay queues it for the desktop. */
export async function postDelivery(
  relay: RelayClient,
  link: DesktopLink,
  identity: BrowserIdentity,
  snapshot: Snapshot,
  options: Pick<Waiting, "now"> = {},
): Promise<PostedDelivery> {
  if (link.desktopConfirmed !== true) throw new Error(DESKTOP_UNCONFIRMED);
  const now = options.now ?? Date.now;
  const sealed = await sealApplyEnvelope(snapshot as unknown as Record<string, unknown>, link.connection, identity.privateKey, {
    now: now(),
  });
  const { id, revision, digest, expiresAt } = sealed.payload;
  try {
    await relay.postTransaction(link.connection.id, link.browserToken, { id, revision, digest, jwe: sealed.jwe });
  } catch (error) {
    if (error instanceof RelayError && (error.status === 401 || error.status === 404)) throw new Error(CONNECTION_GONE);
    throw error;
  }
  return { id, revision, digest, expiresAt };
}

/** The delivery a receipt is awaited for, as it was posted. */
export interface PostedDelivery {
  id: string;
  revision: number;
  digest: string;
  expiresAt: number;
}

/**
 * Polls the relay until the desktop's receipt for a posted delivery arrives, and returns it
 * once the desktop's signing key verifies it; fails when the delivery expires unanswered.
 */
export async function awaitReceipt(
  relay: RelayClient,
  link: DesktopLink,
  delivery: PostedDelivery,
  options: Waiting & { intervalMs?: number; onStage?: (stage: DeliveryStage) => void } = {},
): Promise<ApplyOutcome> {
  const now = options.now ?? Date.now;
  const sleep = options.sleep ?? abortableSleep;
  const { id, revision, digest, expiresAt } = delivery;
  for (;;) {
    await sleep(options.intervalMs ?? RECEIPT_POLL_MS, options.signal);
    const answer = await relay.receiptState(id, link.browserToken);
    if (answer.receipt !== null) {
      const receipt = await verifyReceipt(answer.receipt, link.connection as unknown as WebsiteConnection, { id, revision, digest });
      return {
        transactionId: id,
        revision,
        status: receipt.status,
        screens: receipt.screens,
        message: receipt.message,
        appliedAt: receipt.appliedAt,
      };
    }
    if (answer.state === "expired" || now() >= expiresAt) throw new Error(DELIVERY_EXPIRED);
    if (answer.state === "received") options.onStage?.("received");
  }
}

/** Forgets the connection at the relay; a connection the relay no longer knows counts as gone. */
export async function disconnect(relay: RelayClient, link: DesktopLink): Promise<void> {
  try {
    await relay.deleteConnection(link.connection.id, link.browserToken);
  } catch (error) {
    if (error instanceof RelayError && (error.status === 401 || error.status === 404 || error.status === 410)) return;
    throw error;
  }
}
