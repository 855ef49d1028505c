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
import { UniqueViolation, type SqlDatabase, type SqlExecutor } from "./storage/database";

export const OFFER_LIFETIME_MS = 600_000;
/** How long an expired offer or a finished delivery is still answered for before it is forgotten. */
export const RETENTION_MS = 600_000;
/** Rows a sweep handles per statement, so that no sweep holds the database for long. */
const SWEEP_BATCH = 500;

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
  offers: 10_000,
  connections: 1_000_000,
  pendingTransactions: 16,
  finishedTransactions: 64,
  storedCharacters: 4 * 1024 * 1024 * 1024,
};

export interface Claim {
  deviceId: string;
  /** The SHA-256 of the device token, hexadecimal. */
  deviceDigest: string;
  encryptionPublic: RsaPublicJwk;
  signingPublic: EcPublicJwk;
  challenge: ChallengePayload;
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

interface OfferRow {
  id: string;
  origin: string;
  browser_public: string;
  claim_digest: string;
  browser_digest: string;
  expires_at: number;
  claim: string | null;
  claim_nonce: string | null;
  connection_id: string | null;
  [column: string]: unknown;
}

interface ConnectionRow {
  id: string;
  pairing_id: string;
  origin: string;
  browser_public: string;
  browser_digest: string;
  device_id: string;
  device_digest: string;
  signing_public: string;
  encryption_public: string;
  [column: string]: unknown;
}

interface TransactionRow {
  key: string;
  id: string;
  connection_id: string;
  revision: number;
  digest: string;
  jwe_size: number;
  expires_at: number;
  received: number;
  receipt: string | null;
  [column: string]: unknown;
}

const OFFER_COLUMNS = "id, origin, browser_public, claim_digest, browser_digest, expires_at, claim, claim_nonce, connection_id";
const CONNECTION_COLUMNS =
  "id, pairing_id, origin, browser_public, browser_digest, device_id, device_digest, signing_public, encryption_public";
const TRANSACTION_COLUMNS = "key, id, connection_id, revision, digest, jwe_size, expires_at, received, receipt";

const unknownOffer = () => new RelayFailure(404, RELAY_OFFER_UNKNOWN);
const badCredential = () => new RelayFailure(401, RELAY_BAD_CREDENTIAL);
const storageFull = () => new RelayFailure(507, RELAY_STORAGE_FULL);

/** The challenge's nonce tells one claim of an offer from the claims that replaced it. */
function nonceOf(claim: Claim): string {
  return String(claim.challenge.nonce);
}

function matches(token: string, digestHex: string): boolean {
  return tokenMatches(token, Buffer.from(digestHex, "hex"));
}

/** Polls looked up by one statement, at most this many desktops each. */
const POLL_BATCH = 500;

interface PollRow {
  device_key: string;
  device_digest: string;
  /** The key of the oldest delivery neither answered nor expired, if there is one. */
  pending: string | null;
  [column: string]: unknown;
}

interface WaitingPoll {
  key: string;
  done: (row: PollRow | undefined) => void;
  failed: (error: unknown) => void;
}

/**
 * The lookup each poll starts with, made for all the polls that arrive in one turn of the event
 * loop by one statement: with thousands of desktops polling, one round trip to PostgreSQL (one
 * read of the SQLite file) then serves many of them. Each poll still checks its own credential.
 */
class PollLookups {
  private waiting: WaitingPoll[] = [];
  private readonly statement: string;

  constructor(
    private readonly db: SqlDatabase,
    private readonly now: () => number,
  ) {
    // The keys are canonical UUIDs, so a comma never occurs inside one.
    const keys = db.dialect === "postgres" ? "= ANY(string_to_array($2, ','))" : "IN (SELECT value FROM json_each($2))";
    this.statement = `SELECT c.device_key, c.device_digest,
         (SELECT t.key FROM transactions t
          WHERE t.connection_id = c.id AND t.receipt IS NULL AND t.expires_at > $1
          ORDER BY t.seq LIMIT 1) AS pending
       FROM connections c WHERE c.device_key ${keys}`;
  }

  /** The row of the desktop with this (canonical) key, or undefined when there is none. */
  find(key: string): Promise<PollRow | undefined> {
    return new Promise((done, failed) => {
      this.waiting.push({ key, done, failed });
      if (this.waiting.length === 1) setImmediate(() => this.run());
    });
  }

  private run(): void {
    const batch = this.waiting;
    this.waiting = [];
    for (let start = 0; start < batch.length; start += POLL_BATCH) {
      const part = batch.slice(start, start + POLL_BATCH);
      const keys = [...new Set(part.map(({ key }) => key))];
      const list = this.db.dialect === "postgres" ? keys.join(",") : JSON.stringify(keys);
      this.db.query<PollRow>(this.statement, [this.now(), list]).then(
        (rows) => {
          const byKey = new Map(rows.map((row) => [row.device_key, row]));
          for (const poll of part) poll.done(byKey.get(poll.key));
        },
        (error: unknown) => {
          for (const poll of part) poll.failed(error);
        },
      );
    }
  }
}

/**
 * Everything the relay knows, kept in its database. Every rule that must hold across relay
 * instances is kept by the database itself: an offer is claimed by one conditional update,
 * one desktop has one connection and a delivery id is used once by unique constraints, a
 * delivery takes one receipt by an update that only matches an unanswered one, and the caps
 * are counters raised only by an update that checks them. Each write is one transaction,
 * committed before the caller answers; a refused operation changes nothing.
 *
 * Times come from `now` (the relay's clock), never from the database's, so every instance
 * and the tests judge expiry alike. Reads treat what has outlived its retention as gone
 * whether or not a sweep has removed it yet; sweeps only give the space back.
 */
export class RelayStore {
  /** Row locks for PostgreSQL; SQLite's write transactions hold the whole file instead. */
  private readonly forUpdate: string;
  private readonly skipLocked: string;
  private readonly polls: PollLookups;

  constructor(
    private readonly db: SqlDatabase,
    private readonly now: () => number,
    private readonly limits: RelayLimits = DEFAULT_LIMITS,
  ) {
    this.forUpdate = db.dialect === "postgres" ? " FOR UPDATE" : "";
    this.skipLocked = db.dialect === "postgres" ? " FOR UPDATE SKIP LOCKED" : "";
    this.polls = new PollLookups(db, now);
  }

  // --- offers ------------------------------------------------------------------------------

  createOffer(origin: string, browserPublic: EcPublicJwk) {
    return this.db.transaction(async (tx) => {
      const now = this.now();
      await this.releaseExpiredOffers(tx, now);
      const room = await tx.query(
        "UPDATE relay_totals SET waiting_offers = waiting_offers + 1 WHERE id = 1 AND waiting_offers < $1 RETURNING id",
        [this.limits.offers],
      );
      if (room.length === 0) throw new RelayFailure(429, RELAY_BUSY);
      const claimToken = newToken();
      const browserToken = newToken();
      const id = newId();
      const expiresAt = now + OFFER_LIFETIME_MS;
      await tx.query(
        `INSERT INTO offers (id, origin, browser_public, claim_digest, browser_digest, expires_at, holds_slot)
         VALUES ($1, $2, $3, $4, $5, $6, 1)`,
        [id, origin, JSON.stringify(browserPublic), tokenDigest(claimToken).toString("hex"), tokenDigest(browserToken).toString("hex"), expiresAt],
      );
      return { id, claimToken, browserToken, expiresAt };
    });
  }

  /** The offer as the desktop may act on it: known, its claim credential, not used, not expired. */
  async offerForDesktop(id: string, claimToken: string, executor: SqlExecutor = this.db, lock = "") {
    const offer = await this.offer(executor, id, lock);
    if (!matches(claimToken, offer.claim_digest)) throw badCredential();
    if (offer.connection_id !== null) throw new RelayFailure(410, RELAY_OFFER_USED);
    if (offer.expires_at <= this.now()) throw new RelayFailure(410, RELAY_OFFER_EXPIRED);
    return {
      origin: offer.origin,
      browserPublic: JSON.parse(offer.browser_public) as EcPublicJwk,
      expiresAt: offer.expires_at,
      claim: offer.claim === null ? null : (JSON.parse(offer.claim) as Claim),
    };
  }

  /** Registers the desktop's keys with an offer; a later claim replaces an earlier one. */
  registerClaim(id: string, claimToken: string, claim: Claim): Promise<void> {
    return this.db.transaction(async (tx) => {
      await this.offerForDesktop(id, claimToken, tx, this.forUpdate);
      await this.checkDevice(tx, claim);
      await tx.query("UPDATE offers SET claim = $1, claim_nonce = $2 WHERE id = $3 AND connection_id IS NULL", [
        JSON.stringify(claim),
        nonceOf(claim),
        canonicalUuid(id),
      ]);
    });
  }

  /**
   * Turns a claimed offer into a connection. `claim` is the claim whose challenge the proof
   * answered; if another claim replaced it meanwhile, the proof is for nothing.
   */
  completePairing(id: string, claimToken: string, claim: Claim): Promise<DesktopConnection> {
    return this.db.transaction(async (tx) => {
      const offerKey = canonicalUuid(id)!;
      const { claim: current } = await this.offerForDesktop(id, claimToken, tx, this.forUpdate);
      if (current === null) throw new RelayFailure(409, RELAY_OFFER_NOT_CLAIMED);
      if (nonceOf(current) !== nonceOf(claim)) throw new RelayFailure(409, RELAY_PROOF_INVALID);
      const deviceKey = await this.checkDevice(tx, claim);
      // A desktop keeps one website connection: a new one replaces the old, and deliveries
      // queued for the old one would only block its inbox.
      const [replaced] = await tx.query<ConnectionRow>(
        `SELECT ${CONNECTION_COLUMNS} FROM connections WHERE device_key = $1${this.forUpdate}`,
        [deviceKey],
      );
      if (replaced !== undefined) await this.removeConnection(tx, replaced);
      const room = await tx.query(
        "UPDATE relay_totals SET connections = connections + 1 WHERE id = 1 AND connections < $1 RETURNING id",
        [this.limits.connections],
      );
      if (room.length === 0) throw new RelayFailure(429, RELAY_BUSY);

      const connectionId = newId();
      // The offer is claimed once: only an unused offer holding this very claim matches.
      const claimed = await tx.query<{ holds_slot: number }>(
        `UPDATE offers SET connection_id = $1, claim = NULL, claim_nonce = NULL
         WHERE id = $2 AND connection_id IS NULL AND claim_nonce = $3 RETURNING holds_slot`,
        [connectionId, offerKey, nonceOf(claim)],
      );
      if (claimed.length === 0) throw new RelayFailure(410, RELAY_OFFER_USED);
      if (Number(claimed[0].holds_slot) === 1) {
        await tx.query("UPDATE offers SET holds_slot = 0 WHERE id = $1", [offerKey]);
        await tx.query("UPDATE relay_totals SET waiting_offers = waiting_offers - 1 WHERE id = 1");
      }
      const [offer] = await tx.query<OfferRow>(`SELECT ${OFFER_COLUMNS} FROM offers WHERE id = $1`, [offerKey]);
      try {
        await tx.query(
          `INSERT INTO connections (id, pairing_id, origin, browser_public, browser_digest, device_key, device_id,
             device_digest, signing_public, encryption_public)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)`,
          [
            connectionId,
            offerKey,
            offer.origin,
            offer.browser_public,
            offer.browser_digest,
            deviceKey,
            claim.deviceId,
            claim.deviceDigest,
            JSON.stringify(claim.signingPublic),
            JSON.stringify(claim.encryptionPublic),
          ],
        );
      } catch (error) {
        // Another instance paired this desktop at the same moment.
        if (error instanceof UniqueViolation) throw new RelayFailure(409, RELAY_DEVICE_CONFLICT);
        throw error;
      }
      return {
        id: connectionId,
        origin: offer.origin,
        browserPublic: JSON.parse(offer.browser_public) as EcPublicJwk,
        deviceId: claim.deviceId,
        signingPublic: claim.signingPublic,
      };
    });
  }

  /** What the browser that made an offer learns about it. */
  async offerForBrowser(id: string, browserToken: string) {
    const offer = await this.offer(this.db, id);
    if (!matches(browserToken, offer.browser_digest)) throw badCredential();
    if (offer.connection_id !== null) {
      const [connection] = await this.db.query<ConnectionRow>(`SELECT ${CONNECTION_COLUMNS} FROM connections WHERE id = $1`, [
        offer.connection_id,
      ]);
      if (connection === undefined) throw unknownOffer();
      return { state: "connected" as const, expiresAt: offer.expires_at, connection: browserView(connection) };
    }
    if (offer.expires_at <= this.now()) throw new RelayFailure(410, RELAY_OFFER_EXPIRED);
    return {
      state: offer.claim === null ? ("waiting" as const) : ("claimed" as const),
      expiresAt: offer.expires_at,
      connection: null,
    };
  }

  // --- deliveries --------------------------------------------------------------------------

  addTransaction(connectionId: string, browserToken: string, delivery: NewTransaction): Promise<void> {
    const key = canonicalUuid(delivery.id);
    if (key === null) return Promise.reject(new RelayFailure(400, RELAY_BAD_BODY));
    return this.db.transaction(async (tx) => {
      const now = this.now();
      const connection = await this.connectionForBrowser(tx, connectionId, browserToken, this.forUpdate);
      const used = await tx.query("SELECT 1 AS used FROM transactions WHERE key = $1", [key]);
      if (used.length > 0) throw new RelayFailure(409, RELAY_TRANSACTION_ID_USED);
      const [{ pending }] = await tx.query<{ pending: number }>(
        "SELECT count(*) AS pending FROM transactions WHERE connection_id = $1 AND receipt IS NULL AND expires_at > $2",
        [connection.id, now],
      );
      if (Number(pending) >= this.limits.pendingTransactions) throw new RelayFailure(429, RELAY_BUSY);
      await this.takeRoom(tx, delivery.jwe.length);
      const expiresAt = now + DELIVERY_LIFETIME_MS;
      try {
        await tx.query(
          `INSERT INTO transactions (key, id, connection_id, device_id, revision, digest, jwe, jwe_size, expires_at, keep_until)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)`,
          [key, delivery.id, connection.id, connection.device_id, delivery.revision, delivery.digest, delivery.jwe, delivery.jwe.length, expiresAt, expiresAt + RETENTION_MS],
        );
      } catch (error) {
        if (error instanceof UniqueViolation) throw new RelayFailure(409, RELAY_TRANSACTION_ID_USED);
        throw error;
      }
      await this.trimFinished(tx, connection.id, now);
    });
  }

  async checkBrowserAccess(connectionId: string, browserToken: string): Promise<void> {
    await this.connectionForBrowser(this.db, connectionId, browserToken);
  }

  /** The oldest delivery of this desktop that is neither answered nor expired, or null. */
  async inbox(deviceId: string, deviceToken: string): Promise<InboxTransaction | null> {
    const key = canonicalUuid(deviceId);
    if (key === null) throw new RelayFailure(404, RELAY_DEVICE_UNKNOWN);
    // One indexed read answers the usual poll, an empty inbox; the envelope itself is read
    // only once the credential has been checked.
    const found = await this.polls.find(key);
    if (found === undefined) throw new RelayFailure(404, RELAY_DEVICE_UNKNOWN);
    if (!matches(deviceToken, found.device_digest)) throw badCredential();
    if (found.pending === null) return null;
    const [transaction] = await this.db.query<{ id: string; connection_id: string; device_id: string; revision: number; digest: string; jwe: string }>(
      "SELECT id, connection_id, device_id, revision, digest, jwe FROM transactions WHERE key = $1 AND receipt IS NULL",
      [found.pending],
    );
    if (transaction === undefined) return null;
    const { id, connection_id, device_id, revision, digest, jwe } = transaction;
    return { id, connectionId: connection_id, deviceId: device_id, revision: Number(revision), digest, jwe };
  }

  markReceived(id: string, deviceToken: string): Promise<void> {
    return this.db.transaction(async (tx) => {
      const { transaction } = await this.transactionForDesktop(tx, id, deviceToken, this.forUpdate);
      const state = this.state(transaction);
      if (state === "answered") throw new RelayFailure(409, RELAY_TRANSACTION_ANSWERED);
      if (state === "expired") throw new RelayFailure(410, RELAY_TRANSACTION_EXPIRED);
      await tx.query("UPDATE transactions SET received = 1 WHERE key = $1", [transaction.key]);
    });
  }

  /** The delivery and the connection it belongs to, for checking a receipt before it is stored. */
  async receiptContext(id: string, deviceToken: string) {
    const { transaction, connection } = await this.transactionForDesktop(this.db, id, deviceToken);
    return {
      transaction: { id: transaction.id, revision: Number(transaction.revision), digest: transaction.digest },
      connection: desktopView(connection),
      receipt: transaction.receipt,
    };
  }

  /**
   * Stores a checked receipt. The same receipt again is accepted (an answer lost on the way
   * makes the desktop send it again); a different one for an answered delivery is not.
   */
  storeReceipt(id: string, deviceToken: string, receipt: string): Promise<void> {
    return this.db.transaction(async (tx) => {
      const { transaction } = await this.transactionForDesktop(tx, id, deviceToken, this.forUpdate);
      if (transaction.receipt !== null) {
        if (transaction.receipt === receipt) return;
        throw new RelayFailure(409, RELAY_TRANSACTION_ANSWERED);
      }
      await this.takeRoom(tx, receipt.length - Number(transaction.jwe_size));
      const now = this.now();
      const answered = await tx.query(
        `UPDATE transactions SET jwe = '', jwe_size = 0, receipt = $1, receipt_size = $2, answered_at = $3, keep_until = $4
         WHERE key = $5 AND receipt IS NULL RETURNING key`,
        [receipt, receipt.length, now, Math.max(Number(transaction.expires_at), now) + RETENTION_MS, transaction.key],
      );
      if (answered.length === 0) throw new RelayFailure(409, RELAY_TRANSACTION_ANSWERED);
    });
  }

  async receiptForBrowser(id: string, browserToken: string) {
    const transaction = await this.transaction(this.db, id);
    const [connection] = await this.db.query<{ browser_digest: string }>("SELECT browser_digest FROM connections WHERE id = $1", [
      transaction.connection_id,
    ]);
    if (connection === undefined) throw new RelayFailure(404, RELAY_TRANSACTION_UNKNOWN);
    if (!matches(browserToken, connection.browser_digest)) throw badCredential();
    return { state: this.state(transaction), receipt: transaction.receipt };
  }

  /**
   * Ends a connection for either side. A connection that is already gone is no failure: the
   * other side may have ended it first, and each side must still be able to let go of it.
   */
  async disconnect(connectionId: string, token: string): Promise<void> {
    const key = canonicalUuid(connectionId);
    if (key === null) return;
    await this.db.transaction(async (tx) => {
      const [connection] = await tx.query<ConnectionRow>(`SELECT ${CONNECTION_COLUMNS} FROM connections WHERE id = $1${this.forUpdate}`, [key]);
      if (connection === undefined) return;
      if (!matches(token, connection.device_digest) && !matches(token, connection.browser_digest)) throw badCredential();
      await this.removeConnection(tx, connection);
    });
  }

  // --- upkeep ------------------------------------------------------------------------------

  /**
   * Gives back what has outlived its time: the slots of expired offers, offers and deliveries
   * past their retention, and the envelopes of expired deliveries nobody can ask for any more.
   * Each step is its own short transaction over a bounded batch; several instances may sweep
   * at once.
   */
  async sweep(): Promise<void> {
    const now = this.now();
    await this.db.transaction(async (tx) => {
      await this.releaseExpiredOffers(tx, now);
      await tx.query(
        `DELETE FROM offers WHERE id IN (SELECT id FROM offers WHERE connection_id IS NULL AND expires_at <= $1 LIMIT ${SWEEP_BATCH})`,
        [now - RETENTION_MS],
      );
    });
    await this.db.transaction(async (tx) => {
      const expired = await tx.query<{ key: string; jwe_size: number }>(
        `SELECT key, jwe_size FROM transactions WHERE jwe_size > 0 AND expires_at <= $1 AND receipt IS NULL
         ORDER BY expires_at LIMIT ${SWEEP_BATCH}${this.skipLocked}`,
        [now],
      );
      let freed = 0;
      for (const row of expired) {
        const dropped = await tx.query("UPDATE transactions SET jwe = '', jwe_size = 0 WHERE key = $1 AND jwe_size > 0 RETURNING key", [row.key]);
        if (dropped.length > 0) freed += Number(row.jwe_size);
      }
      if (freed > 0) await tx.query("UPDATE relay_totals SET stored_characters = stored_characters - $1 WHERE id = 1", [freed]);
    });
    await this.db.transaction(async (tx) => {
      const gone = await tx.query<{ size: number }>(
        `DELETE FROM transactions WHERE key IN (SELECT key FROM transactions WHERE keep_until <= $1 LIMIT ${SWEEP_BATCH})
         RETURNING jwe_size + receipt_size AS size`,
        [now],
      );
      const freed = gone.reduce((sum, row) => sum + Number(row.size), 0);
      if (freed > 0) await tx.query("UPDATE relay_totals SET stored_characters = stored_characters - $1 WHERE id = 1", [freed]);
    });
  }

  /** Counts for diagnostics and tests, taken after a sweep. */
  async usage() {
    await this.sweep();
    const now = this.now();
    const [offers] = await this.db.query<{ n: number }>(
      "SELECT count(*) AS n FROM offers WHERE connection_id IS NOT NULL OR expires_at > $1",
      [now - RETENTION_MS],
    );
    const [connections] = await this.db.query<{ n: number }>("SELECT count(*) AS n FROM connections");
    const [transactions] = await this.db.query<{ n: number }>("SELECT count(*) AS n FROM transactions WHERE keep_until > $1", [now]);
    const [totals] = await this.db.query<{ stored_characters: number }>("SELECT stored_characters FROM relay_totals WHERE id = 1");
    return {
      offers: Number(offers.n),
      connections: Number(connections.n),
      transactions: Number(transactions.n),
      storedCharacters: Number(totals.stored_characters),
    };
  }

  // --- helpers -----------------------------------------------------------------------------

  /** An offer not yet forgotten: connected ones stay with their connection. */
  private async offer(executor: SqlExecutor, id: string, lock = ""): Promise<OfferRow> {
    const key = canonicalUuid(id);
    if (key === null) throw unknownOffer();
    const [offer] = await executor.query<OfferRow>(`SELECT ${OFFER_COLUMNS} FROM offers WHERE id = $1${lock}`, [key]);
    if (offer === undefined) throw unknownOffer();
    offer.expires_at = Number(offer.expires_at);
    if (offer.connection_id === null && offer.expires_at + RETENTION_MS <= this.now()) throw unknownOffer();
    return offer;
  }

  private async releaseExpiredOffers(tx: SqlExecutor, now: number): Promise<void> {
    const released = await tx.query("UPDATE offers SET holds_slot = 0 WHERE holds_slot = 1 AND expires_at <= $1 RETURNING id", [now]);
    if (released.length > 0) {
      await tx.query("UPDATE relay_totals SET waiting_offers = waiting_offers - $1 WHERE id = 1", [released.length]);
    }
  }

  /** Raises the stored characters by `size` (which may be negative) if the cap allows it. */
  private async takeRoom(tx: SqlExecutor, size: number): Promise<void> {
    const room = await tx.query(
      "UPDATE relay_totals SET stored_characters = stored_characters + $1 WHERE id = 1 AND stored_characters + $1 <= $2 RETURNING id",
      [size, this.limits.storedCharacters],
    );
    if (room.length === 0) throw storageFull();
  }

  /** The device key of a claim, refused when another credential holds this desktop's connection. */
  private async checkDevice(tx: SqlExecutor, claim: Claim): Promise<string> {
    const deviceKey = canonicalUuid(claim.deviceId)!;
    const [existing] = await tx.query<{ device_digest: string }>("SELECT device_digest FROM connections WHERE device_key = $1", [deviceKey]);
    if (existing !== undefined && existing.device_digest !== claim.deviceDigest) throw new RelayFailure(409, RELAY_DEVICE_CONFLICT);
    return deviceKey;
  }

  private async connectionForBrowser(executor: SqlExecutor, connectionId: string, browserToken: string, lock = ""): Promise<ConnectionRow & { device_id: string }> {
    const key = canonicalUuid(connectionId);
    const [connection] =
      key === null ? [] : await executor.query<ConnectionRow>(`SELECT ${CONNECTION_COLUMNS} FROM connections WHERE id = $1${lock}`, [key]);
    if (connection === undefined) throw new RelayFailure(404, RELAY_CONNECTION_UNKNOWN);
    if (!matches(browserToken, connection.browser_digest)) throw badCredential();
    return connection;
  }

  /** A delivery not yet forgotten. */
  private async transaction(executor: SqlExecutor, id: string, lock = ""): Promise<TransactionRow> {
    const key = canonicalUuid(id);
    const [transaction] =
      key === null
        ? []
        : await executor.query<TransactionRow>(`SELECT ${TRANSACTION_COLUMNS} FROM transactions WHERE key = $1 AND keep_until > $2${lock}`, [
            key,
            this.now(),
          ]);
    if (transaction === undefined) throw new RelayFailure(404, RELAY_TRANSACTION_UNKNOWN);
    transaction.expires_at = Number(transaction.expires_at);
    return transaction;
  }

  private async transactionForDesktop(executor: SqlExecutor, id: string, deviceToken: string, lock = "") {
    const transaction = await this.transaction(executor, id, lock);
    const [connection] = await executor.query<ConnectionRow>(`SELECT ${CONNECTION_COLUMNS} FROM connections WHERE id = $1`, [
      transaction.connection_id,
    ]);
    if (connection === undefined) throw new RelayFailure(404, RELAY_TRANSACTION_UNKNOWN);
    if (!matches(deviceToken, connection.device_digest)) throw badCredential();
    return { transaction, connection };
  }

  private state(transaction: TransactionRow): TransactionState {
    if (transaction.receipt !== null) return "answered";
    if (transaction.expires_at <= this.now()) return "expired";
    return Number(transaction.received) === 1 ? "received" : "queued";
  }

  /** Keeps the newest answered or expired deliveries of a connection for its browser, up to the limit. */
  private async trimFinished(tx: SqlExecutor, connectionId: string, now: number): Promise<void> {
    const finished = await tx.query<{ key: string; size: number }>(
      `SELECT key, jwe_size + receipt_size AS size FROM transactions
       WHERE connection_id = $1 AND (receipt IS NOT NULL OR expires_at <= $2) ORDER BY seq DESC`,
      [connectionId, now],
    );
    let freed = 0;
    for (const surplus of finished.slice(this.limits.finishedTransactions)) {
      await tx.query("DELETE FROM transactions WHERE key = $1", [surplus.key]);
      freed += Number(surplus.size);
    }
    if (freed > 0) await tx.query("UPDATE relay_totals SET stored_characters = stored_characters - $1 WHERE id = 1", [freed]);
  }

  private async removeConnection(tx: SqlExecutor, connection: ConnectionRow): Promise<void> {
    await tx.query("DELETE FROM offers WHERE id = $1", [connection.pairing_id]);
    const gone = await tx.query<{ size: number }>(
      "DELETE FROM transactions WHERE connection_id = $1 RETURNING jwe_size + receipt_size AS size",
      [connection.id],
    );
    const removed = await tx.query("DELETE FROM connections WHERE id = $1 RETURNING id", [connection.id]);
    const freed = gone.reduce((sum, row) => sum + Number(row.size), 0);
    await tx.query("UPDATE relay_totals SET connections = connections - $1, stored_characters = stored_characters - $2 WHERE id = 1", [
      removed.length,
      freed,
    ]);
  }
}

function desktopView(connection: ConnectionRow): DesktopConnection {
  return {
    id: connection.id,
    origin: connection.origin,
    browserPublic: JSON.parse(connection.browser_public) as EcPublicJwk,
    deviceId: connection.device_id,
    signingPublic: JSON.parse(connection.signing_public) as EcPublicJwk,
  };
}

function browserView(connection: ConnectionRow): BrowserConnection {
  return { ...desktopView(connection), encryptionPublic: JSON.parse(connection.encryption_public) as RsaPublicJwk };
}
