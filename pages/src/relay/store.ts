import { DELIVERY_LIFETIME_MS, type ChallengePayload } from "../shared/envelope";
import {
  RELAY_BAD_BODY,
  RELAY_BAD_CREDENTIAL,
  RELAY_BUSY,
  RELAY_CONNECTION_UNKNOWN,
  RELAY_DEVICE_CONFLICT,
  RELAY_DEVICE_UNKNOWN,
  RELAY_OFFER_EXPIRED,
  RELAY_OFFER_NOT_CLAIMED,
  RELAY_OFFER_UNKNOWN,
  RELAY_OFFER_USED,
  RELAY_PROOF_INVALID,
  RELAY_STORAGE_FULL,
  RELAY_TRANSACTION_ANSWERED,
  RELAY_TRANSACTION_EXPIRED,
  RELAY_TRANSACTION_ID_USED,
  RELAY_TRANSACTION_UNKNOWN,
} from "../shared/relay-messages";
import { RelayFailure } from "./failure";
import { canonicalUuid, newId, newToken, tokenDigest, tokenMatches } from "./ids";
import type { EcPublicJwk, RsaPublicJwk } from "./schemas";

export const OFFER_LIFETIME_MS = 600_000;
/** How long an expired offer or a finished delivery is still answered for before it is forgotten. */
export const RETENTION_MS = 600_000;

export interface RelayLimits {
  /** Offers waiting for a desktop (neither expired nor connected). */
  offers: number;
  connections: number;
  /** Deliveries of one connection that still wait for their receipt. */
  pendingTransactions: number;
  /** Answered or expired deliveries of one connection kept for the browser; the oldest go first. */
  finishedTransactions: number;
  /** Characters of delivery envelopes and receipts held at once. */
  storedCharacters: number;
}

export const DEFAULT_LIMITS: RelayLimits = {
  offers: 256,
  connections: 256,
  pendingTransactions: 16,
  finishedTransactions: 64,
  storedCharacters: 256 * 1024 * 1024,
};

export interface Claim {
  deviceId: string;
  deviceDigest: Buffer;
  encryptionPublic: RsaPublicJwk;
  signingPublic: EcPublicJwk;
  challenge: ChallengePayload;
}

interface Offer {
  id: string;
  origin: string;
  browserPublic: EcPublicJwk;
  claimDigest: Buffer;
  browserDigest: Buffer;
  expiresAt: number;
  claim: Claim | null;
  connectionId: string | null;
}

interface Connection {
  id: string;
  pairingId: string;
  origin: string;
  browserPublic: EcPublicJwk;
  browserDigest: Buffer;
  deviceId: string;
  deviceKey: string;
  deviceDigest: Buffer;
  signingPublic: EcPublicJwk;
  encryptionPublic: RsaPublicJwk;
  /** Keys of its deliveries, oldest first. */
  transactions: string[];
}

interface Transaction {
  id: string;
  key: string;
  connectionId: string;
  deviceId: string;
  revision: number;
  digest: string;
  /** Emptied once the delivery is answered or expired: nobody can ask for it any more. */
  jwe: string;
  expiresAt: number;
  received: boolean;
  receipt: string | null;
  answeredAt: number | null;
}

export type TransactionState = "queued" | "received" | "answered" | "expired";

/** The record the desktop keeps whole after pairing. */
export type DesktopConnection = {
  id: string;
  origin: string;
  browserPublic: EcPublicJwk;
  deviceId: string;
  signingPublic: EcPublicJwk;
};

export type BrowserConnection = DesktopConnection & { encryptionPublic: RsaPublicJwk };

export interface InboxTransaction {
  id: string;
  connectionId: string;
  deviceId: string;
  revision: number;
  digest: string;
  jwe: string;
}

export interface NewTransaction {
  id: string;
  revision: number;
  digest: string;
  jwe: string;
}

const unknownOffer = () => new RelayFailure(404, RELAY_OFFER_UNKNOWN);
const badCredential = () => new RelayFailure(401, RELAY_BAD_CREDENTIAL);

/**
 * Everything the relay knows, in memory only. Every operation is synchronous and checks
 * all it depends on, so a request that waited for its body or for a signature check sees
 * the state as it is when it changes it. A refused operation changes nothing.
 */
export class RelayStore {
  private readonly offers = new Map<string, Offer>();
  private readonly connections = new Map<string, Connection>();
  /** Device key to the one connection of that desktop. */
  private readonly devices = new Map<string, string>();
  private readonly transactions = new Map<string, Transaction>();
  private storedCharacters = 0;

  constructor(
    private readonly now: () => number,
    private readonly limits: RelayLimits = DEFAULT_LIMITS,
  ) {}

  // --- offers ------------------------------------------------------------------------------

  createOffer(origin: string, browserPublic: EcPublicJwk) {
    this.sweep();
    const now = this.now();
    let waiting = 0;
    for (const offer of this.offers.values()) {
      if (offer.connectionId === null && offer.expiresAt > now) waiting += 1;
    }
    if (waiting >= this.limits.offers) throw new RelayFailure(429, RELAY_BUSY);
    const claimToken = newToken();
    const browserToken = newToken();
    const offer: Offer = {
      id: newId(),
      origin,
      browserPublic,
      claimDigest: tokenDigest(claimToken),
      browserDigest: tokenDigest(browserToken),
      expiresAt: now + OFFER_LIFETIME_MS,
      claim: null,
      connectionId: null,
    };
    this.offers.set(offer.id, offer);
    return { id: offer.id, claimToken, browserToken, expiresAt: offer.expiresAt };
  }

  /** The offer as the desktop may act on it: known, its claim credential, not used, not expired. */
  offerForDesktop(id: string, claimToken: string) {
    const offer = this.offer(id);
    if (!tokenMatches(claimToken, offer.claimDigest)) throw badCredential();
    if (offer.connectionId !== null) throw new RelayFailure(410, RELAY_OFFER_USED);
    if (offer.expiresAt <= this.now()) throw new RelayFailure(410, RELAY_OFFER_EXPIRED);
    return { origin: offer.origin, browserPublic: offer.browserPublic, expiresAt: offer.expiresAt, claim: offer.claim };
  }

  /** Registers the desktop's keys with an offer; a later claim replaces an earlier one. */
  registerClaim(id: string, claimToken: string, claim: Claim): void {
    this.offerForDesktop(id, claimToken);
    this.checkDevice(claim);
    this.offer(id).claim = claim;
  }

  /**
   * Turns a claimed offer into a connection. `claim` is the claim whose challenge the proof
   * answered; if another claim replaced it meanwhile, the proof is for nothing.
   */
  completePairing(id: string, claimToken: string, claim: Claim): DesktopConnection {
    const { claim: current } = this.offerForDesktop(id, claimToken);
    if (current === null) throw new RelayFailure(409, RELAY_OFFER_NOT_CLAIMED);
    if (current !== claim) throw new RelayFailure(409, RELAY_PROOF_INVALID);
    const deviceKey = this.checkDevice(claim);
    const replaced = this.devices.get(deviceKey);
    if (replaced === undefined && this.connections.size >= this.limits.connections) {
      throw new RelayFailure(429, RELAY_BUSY);
    }
    // A desktop keeps one website connection: a new one replaces the old, and deliveries
    // queued for the old one would only block its inbox.
    if (replaced !== undefined) this.removeConnection(replaced);
    const offer = this.offer(id);
    const connection: Connection = {
      id: newId(),
      pairingId: offer.id,
      origin: offer.origin,
      browserPublic: offer.browserPublic,
      browserDigest: offer.browserDigest,
      deviceId: claim.deviceId,
      deviceKey,
      deviceDigest: claim.deviceDigest,
      signingPublic: claim.signingPublic,
      encryptionPublic: claim.encryptionPublic,
      transactions: [],
    };
    this.connections.set(connection.id, connection);
    this.devices.set(deviceKey, connection.id);
    offer.connectionId = connection.id;
    offer.claim = null;
    return desktopView(connection);
  }

  /** What the browser that made an offer learns about it. */
  offerForBrowser(id: string, browserToken: string) {
    const offer = this.offer(id);
    if (!tokenMatches(browserToken, offer.browserDigest)) throw badCredential();
    if (offer.connectionId !== null) {
      const connection = this.connections.get(offer.connectionId);
      if (connection === undefined) throw unknownOffer();
      return { state: "connected" as const, expiresAt: offer.expiresAt, connection: browserView(connection) };
    }
    if (offer.expiresAt <= this.now()) throw new RelayFailure(410, RELAY_OFFER_EXPIRED);
    return { state: offer.claim === null ? ("waiting" as const) : ("claimed" as const), expiresAt: offer.expiresAt, connection: null };
  }

  // --- deliveries --------------------------------------------------------------------------

  addTransaction(connectionId: string, browserToken: string, delivery: NewTransaction): void {
    this.sweep();
    const connection = this.connectionForBrowser(connectionId, browserToken);
    const key = canonicalUuid(delivery.id);
    if (key === null) throw new RelayFailure(400, RELAY_BAD_BODY);
    if (this.transactions.has(key)) throw new RelayFailure(409, RELAY_TRANSACTION_ID_USED);
    const pending = connection.transactions.filter((held) => this.isPending(this.transactions.get(held)!));
    if (pending.length >= this.limits.pendingTransactions) throw new RelayFailure(429, RELAY_BUSY);
    if (this.storedCharacters + delivery.jwe.length > this.limits.storedCharacters) {
      throw new RelayFailure(507, RELAY_STORAGE_FULL);
    }
    const transaction: Transaction = {
      ...delivery,
      key,
      connectionId: connection.id,
      deviceId: connection.deviceId,
      expiresAt: this.now() + DELIVERY_LIFETIME_MS,
      received: false,
      receipt: null,
      answeredAt: null,
    };
    this.transactions.set(key, transaction);
    connection.transactions.push(key);
    this.storedCharacters += transaction.jwe.length;
    this.trimFinished(connection);
  }

  checkBrowserAccess(connectionId: string, browserToken: string): void {
    this.connectionForBrowser(connectionId, browserToken);
  }

  /** The oldest delivery of this desktop that is neither answered nor expired, or null. */
  inbox(deviceId: string, deviceToken: string): InboxTransaction | null {
    this.sweep();
    const key = canonicalUuid(deviceId);
    const connectionId = key === null ? undefined : this.devices.get(key);
    const connection = connectionId === undefined ? undefined : this.connections.get(connectionId);
    if (connection === undefined) throw new RelayFailure(404, RELAY_DEVICE_UNKNOWN);
    if (!tokenMatches(deviceToken, connection.deviceDigest)) throw badCredential();
    for (const held of connection.transactions) {
      const transaction = this.transactions.get(held)!;
      if (this.isPending(transaction)) {
        const { id, connectionId: owner, deviceId: device, revision, digest, jwe } = transaction;
        return { id, connectionId: owner, deviceId: device, revision, digest, jwe };
      }
    }
    return null;
  }

  markReceived(id: string, deviceToken: string): void {
    const transaction = this.transactionForDesktop(id, deviceToken);
    const state = this.state(transaction);
    if (state === "answered") throw new RelayFailure(409, RELAY_TRANSACTION_ANSWERED);
    if (state === "expired") throw new RelayFailure(410, RELAY_TRANSACTION_EXPIRED);
    transaction.received = true;
  }

  /** The delivery and the connection it belongs to, for checking a receipt before it is stored. */
  receiptContext(id: string, deviceToken: string) {
    const transaction = this.transactionForDesktop(id, deviceToken);
    const connection = this.connections.get(transaction.connectionId)!;
    return {
      transaction: { id: transaction.id, revision: transaction.revision, digest: transaction.digest },
      connection: desktopView(connection),
      receipt: transaction.receipt,
    };
  }

  /**
   * Stores a checked receipt. The same receipt again is accepted (an answer lost on the way
   * makes the desktop send it again); a different one for an answered delivery is not.
   */
  storeReceipt(id: string, deviceToken: string, receipt: string): void {
    const transaction = this.transactionForDesktop(id, deviceToken);
    if (transaction.receipt !== null) {
      if (transaction.receipt === receipt) return;
      throw new RelayFailure(409, RELAY_TRANSACTION_ANSWERED);
    }
    const freed = transaction.jwe.length;
    if (this.storedCharacters - freed + receipt.length > this.limits.storedCharacters) {
      throw new RelayFailure(507, RELAY_STORAGE_FULL);
    }
    this.storedCharacters += receipt.length - freed;
    transaction.jwe = "";
    transaction.receipt = receipt;
    transaction.answeredAt = this.now();
  }

  receiptForBrowser(id: string, browserToken: string) {
    const transaction = this.transaction(id);
    const connection = this.connections.get(transaction.connectionId)!;
    if (!tokenMatches(browserToken, connection.browserDigest)) throw badCredential();
    return { state: this.state(transaction), receipt: transaction.receipt };
  }

  /**
   * Ends a connection for either side. A connection that is already gone is no failure: the
   * other side may have ended it first, and each side must still be able to let go of it.
   */
  disconnect(connectionId: string, token: string): void {
    this.sweep();
    const key = canonicalUuid(connectionId);
    const connection = key === null ? undefined : this.connections.get(key);
    if (connection === undefined) return;
    if (!tokenMatches(token, connection.deviceDigest) && !tokenMatches(token, connection.browserDigest)) {
      throw badCredential();
    }
    this.removeConnection(connection.id);
  }

  // --- upkeep ------------------------------------------------------------------------------

  /** Forgets what has outlived its retention and drops envelopes nobody can ask for any more. */
  sweep(): void {
    const now = this.now();
    for (const offer of this.offers.values()) {
      if (offer.connectionId === null && offer.expiresAt + RETENTION_MS <= now) this.offers.delete(offer.id);
    }
    for (const connection of this.connections.values()) {
      connection.transactions = connection.transactions.filter((key) => {
        const transaction = this.transactions.get(key)!;
        if (transaction.expiresAt <= now) this.dropEnvelope(transaction);
        const keptUntil = Math.max(transaction.expiresAt, transaction.answeredAt ?? 0) + RETENTION_MS;
        if (keptUntil > now) return true;
        this.forget(transaction);
        return false;
      });
    }
  }

  /** Counts for diagnostics and tests. */
  usage() {
    return {
      offers: this.offers.size,
      connections: this.connections.size,
      transactions: this.transactions.size,
      storedCharacters: this.storedCharacters,
    };
  }

  // --- helpers -----------------------------------------------------------------------------

  private offer(id: string): Offer {
    this.sweep();
    const key = canonicalUuid(id);
    const offer = key === null ? undefined : this.offers.get(key);
    if (offer === undefined) throw unknownOffer();
    return offer;
  }

  /** The device key of a claim, refused when another credential holds this desktop's connection. */
  private checkDevice(claim: Claim): string {
    const deviceKey = canonicalUuid(claim.deviceId)!;
    const existing = this.devices.get(deviceKey);
    if (existing !== undefined && !this.connections.get(existing)!.deviceDigest.equals(claim.deviceDigest)) {
      throw new RelayFailure(409, RELAY_DEVICE_CONFLICT);
    }
    return deviceKey;
  }

  private connectionForBrowser(connectionId: string, browserToken: string): Connection {
    const key = canonicalUuid(connectionId);
    const connection = key === null ? undefined : this.connections.get(key);
    if (connection === undefined) throw new RelayFailure(404, RELAY_CONNECTION_UNKNOWN);
    if (!tokenMatches(browserToken, connection.browserDigest)) throw badCredential();
    return connection;
  }

  private transaction(id: string): Transaction {
    this.sweep();
    const key = canonicalUuid(id);
    const transaction = key === null ? undefined : this.transactions.get(key);
    if (transaction === undefined) throw new RelayFailure(404, RELAY_TRANSACTION_UNKNOWN);
    return transaction;
  }

  private transactionForDesktop(id: string, deviceToken: string): Transaction {
    const transaction = this.transaction(id);
    const connection = this.connections.get(transaction.connectionId)!;
    if (!tokenMatches(deviceToken, connection.deviceDigest)) throw badCredential();
    return transaction;
  }

  private state(transaction: Transaction): TransactionState {
    if (transaction.receipt !== null) return "answered";
    if (transaction.expiresAt <= this.now()) return "expired";
    return transaction.received ? "received" : "queued";
  }

  private isPending(transaction: Transaction): boolean {
    const state = this.state(transaction);
    return state === "queued" || state === "received";
  }

  private trimFinished(connection: Connection): void {
    const finished = connection.transactions.filter((key) => !this.isPending(this.transactions.get(key)!));
    const surplus = new Set(finished.slice(0, Math.max(0, finished.length - this.limits.finishedTransactions)));
    if (surplus.size === 0) return;
    for (const key of surplus) this.forget(this.transactions.get(key)!);
    connection.transactions = connection.transactions.filter((key) => !surplus.has(key));
  }

  private dropEnvelope(transaction: Transaction): void {
    this.storedCharacters -= transaction.jwe.length;
    transaction.jwe = "";
  }

  private forget(transaction: Transaction): void {
    this.dropEnvelope(transaction);
    this.storedCharacters -= transaction.receipt?.length ?? 0;
    this.transactions.delete(transaction.key);
  }

  private removeConnection(connectionId: string): void {
    const connection = this.connections.get(connectionId);
    if (connection === undefined) return;
    for (const key of connection.transactions) this.forget(this.transactions.get(key)!);
    this.connections.delete(connection.id);
    this.devices.delete(connection.deviceKey);
    this.offers.delete(connection.pairingId);
  }
}

function desktopView(connection: Connection): DesktopConnection {
  const { id, origin, browserPublic, deviceId, signingPublic } = connection;
  return { id, origin, browserPublic, deviceId, signingPublic };
}

function browserView(connection: Connection): BrowserConnection {
  return { ...desktopView(connection), encryptionPublic: connection.encryptionPublic };
}
