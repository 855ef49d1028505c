import {
  desktopCode,
  generateDeviceKeys,
  openApplyEnvelope,
  openChallenge,
  signProof,
  signReceipt,
  verifyReceipt,
  type ApplyPayload,
  type DeliveryTransaction,
  type DeviceKeys,
  type ReceiptPayload,
  type WebsiteConnection,
} from "../../shared/envelope";
import { errorText } from "../../shared/bridge";
import { snapshotLoader, type SnapshotLoader } from "../../shared/snapshot";
import type { ActionExecutor, DesktopStatus } from "../desktopStatus";
import {
  ALREADY_HANDLED,
  APPLYING,
  CONFIRMING,
  DISCONNECTED,
  NOT_THIS_CONNECTION,
  NO_DISPLAY_SELECTED,
  OFFER_DECLINED,
  OFFER_EXPIRED,
  OFFER_FETCHED,
  OLDER_THAN_ACCEPTED,
  PAIRED,
  RELAY_RESTORED,
  TOO_FREQUENT,
  TRANSACTION_MISMATCH,
} from "./messages";
import { everySelectedDisplaySettled, hasSelectedDisplay, summarizeApply, type ApplyOutcome } from "./outcome";
import {
  checkedChallenge,
  confirmedConnection,
  InvalidOfferAnswer,
  isPairingOffer,
  offerFromLookup,
  PairingMismatch,
} from "./pairing";
import {
  freshRecord,
  hasCompleteKeys,
  hasDeviceId,
  type ConnectionRecord,
  type PairingOffer,
  type PendingPairing,
  type ProcessedEntry,
} from "./records";
import { RelayError, relayCall, type HostCommand, type RelayMethod } from "./relay";

/** What the panel shows; every change is handed to the view listener at once. */
export interface ConnectionView {
  origin: string | null;
  pending: PairingOffer | null;
  message: string;
  busy: boolean;
  /** Absent until start-up has finished. */
  cryptoReady?: boolean;
  /** This desktop's own code over its public keys, for the user to compare with the website's; absent until known. */
  deviceCode?: string;
}

export type ViewListener = (view: ConnectionView) => void;

export interface ConnectionControllerOptions {
  /** Wall-clock milliseconds since the epoch. */
  now?: () => number;
  /** Resolves after `ms` milliseconds. */
  sleep?: (ms: number) => Promise<void>;
  loader?: SnapshotLoader;
  generateKeys?: () => Promise<DeviceKeys>;
}

export const POLL_PERIOD_MS = 2_000;
export const TICK_WAIT_STEP_MS = 20;
export const RENDER_CHECK_MS = 350;
export const RENDER_WATCH_MS = 22_000;
/** With this many unexpired deliveries remembered, a new one is refused. */
export const PROCESSED_LIMIT = 512;
export const HEALTH_ERROR_LIMIT = 512;
/** An abort that failed is asked again this often until the host has settled... */
export const ABORT_RETRY_MS = 1_000;
/** ...for at most this long: by then the host has given up any open delivery by itself. */
export const ABORT_SETTLE_MS = 60_000;

/** Receipt members have length caps; a long failure text is cut rather than losing the receipt. */
const RECEIPT_MESSAGE_LIMIT = 1_024;
const RECEIPT_SCREEN_NAME_LIMIT = 512;

/** Relay statuses that say a pairing offer is gone for good. */
const OFFER_GONE_STATUSES = new Set([400, 401, 404, 410]);
/** Relay statuses that say the relay no longer knows the connection or the device. */
const CONNECTION_GONE_STATUSES = new Set([404, 410]);

interface PairingData {
  protocol?: unknown;
  expiresAt?: unknown;
  [member: string]: unknown;
}

function laterThan(value: unknown, now: number): boolean {
  return typeof value === "number" && value > now;
}

/** Why a delivery may not be applied on top of what this record already accepted, or null. */
export function classifyDelivery(
  payload: Pick<ApplyPayload, "id" | "revision" | "digest">,
  record: ConnectionRecord,
): string | null {
  if (record.lastId === payload.id || (record.processed ?? []).some((entry) => entry?.id === payload.id)) {
    return ALREADY_HANDLED;
  }
  if (
    payload.revision < record.lastRevision ||
    (payload.revision === record.lastRevision && record.lastDigest !== "" && record.lastDigest !== payload.digest)
  ) {
    return OLDER_THAN_ACCEPTED;
  }
  return null;
}

/** The code of the keys the website seals to and checks receipts with; none for keys that give none. */
async function codeOfKeys(keys: DeviceKeys): Promise<string | undefined> {
  try {
    return await desktopCode(keys.encryptionPublic, keys.signingPublic);
  } catch {
    return undefined;
  }
}

function receiptReady(outcome: ApplyOutcome): Pick<ReceiptPayload, "status" | "screens" | "message"> {
  return {
    status: outcome.status,
    screens: outcome.screens.map((screen) => ({
      name: screen.name.slice(0, RECEIPT_SCREEN_NAME_LIMIT),
      ready: screen.ready,
      error: screen.error === null ? null : screen.error.slice(0, RECEIPT_MESSAGE_LIMIT),
    })),
    message: outcome.message.slice(0, RECEIPT_MESSAGE_LIMIT),
  };
}

/**
 * Drives the website connection from the control page: device keys, pairing offers, the
 * relay inbox, and each delivery from opening it to its signed receipt.
 */
export class ConnectionController {
  private local: ConnectionRecord | null = null;
  private current: ConnectionView = { origin: null, pending: null, message: "", busy: false };
  private stopped = false;
  private ticking = false;
  private relayFailed = false;
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly loader: SnapshotLoader;
  private readonly generateKeys: () => Promise<DeviceKeys>;
  /** The start under way or done; nothing before `init`. */
  private starting: Promise<void> | null = null;

  constructor(
    private readonly host: HostCommand,
    private readonly runAction: ActionExecutor,
    private readonly onView: ViewListener,
    options: ConnectionControllerOptions = {},
  ) {
    this.now = options.now ?? (() => Date.now());
    this.sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.loader = options.loader ?? snapshotLoader;
    this.generateKeys = options.generateKeys ?? generateDeviceKeys;
  }

  get view(): ConnectionView {
    return this.current;
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  /** Loads the record, or replaces one without complete keys by a fresh one. */
  init(): Promise<void> {
    this.starting = this.start();
    return this.starting;
  }

  private async start(): Promise<void> {
    try {
      const record = await this.loadRecord();
      this.local = record;
      // A stored offer is shown only when it is whole; an older record may hold one that is not.
      const pending = isPairingOffer(record.pendingPair) ? record.pendingPair : null;
      const deviceCode = await codeOfKeys(record.keys);
      this.show({ cryptoReady: true, origin: record.connection?.origin ?? null, pending, deviceCode });
    } catch (error) {
      const text = errorText(error);
      this.show({ message: text }, false);
      this.report(false, text.slice(0, HEALTH_ERROR_LIMIT));
    }
  }

  /** The stored record, or a fresh one saved in place of a record without complete keys. */
  private async loadRecord(): Promise<ConnectionRecord> {
    const stored = await this.host("connection_load");
    if (hasCompleteKeys(stored)) return stored;
    const record = freshRecord(await this.generateKeys());
    await this.host("connection_save", { connection: record });
    return record;
  }

  /** One poll: offer expiry, a new offer from a link, then the relay inbox. */
  async tick(): Promise<void> {
    if (this.stopped || this.ticking || this.current.busy) return;
    this.ticking = true;
    try {
      const shown = this.current.pending;
      if (shown && !laterThan(shown.expiresAt, this.now())) {
        await this.declineOffer();
        this.show({ message: OFFER_EXPIRED });
      }
      const offered = await this.host<PendingPairing | null>("connection_pending");
      if (offered && offered.id !== this.current.pending?.id) await this.fetchOffer(offered);
      const record = this.local;
      if (this.current.pending || !record?.connection) return;
      const inbox = await this.relay<{ transaction?: DeliveryTransaction | null }>(
        `/v1/devices/${record.keys.deviceId}/inbox`,
        record.keys.token,
      );
      if (this.relayFailed) {
        this.show({ message: RELAY_RESTORED });
        this.relayFailed = false;
      }
      if (inbox?.transaction) await this.process(inbox.transaction);
    } catch (error) {
      this.relayFailed = true;
      if (!this.stopped) this.show({ message: errorText(error) });
    } finally {
      this.ticking = false;
    }
  }

  private async fetchOffer(offered: PendingPairing): Promise<void> {
    try {
      const data = await this.relay<PairingData>(`/v1/pairings/${offered.id}`, offered.claimToken);
      if (data?.protocol !== 1 || !laterThan(data.expiresAt, this.now())) throw new RelayError(OFFER_EXPIRED, 410);
      // The link's id and claim token stand; an answer about another pairing is no offer.
      const offer = offerFromLookup(offered, data);
      this.show({ pending: offer, message: OFFER_FETCHED });
    } catch (error) {
      const gone = error instanceof RelayError && OFFER_GONE_STATUSES.has(error.status);
      // An answer about another pairing, or one that is no offer, will not become this offer.
      if (!gone && !(error instanceof PairingMismatch) && !(error instanceof InvalidOfferAnswer)) throw error;
      await this.host("connection_clear", { id: offered.id });
      this.show({ pending: null, message: errorText(error) });
    }
  }

  /** The user allows the shown website: claim, answer the challenge, confirm, store the connection. */
  async confirm(): Promise<void> {
    const offer = this.current.pending;
    if (!offer || this.current.busy) return;
    this.show({ busy: true, message: CONFIRMING });
    try {
      await this.tickFinished();
      // A start still making the keys is waited for: keys made twice at once would leave the
      // claim and the stored record with different ones, and no delivery could be opened.
      await this.starting;
      // After a failed start the stored record is read again first: fresh keys must never be
      // saved over a record that holds a connection.
      let base = this.local;
      if (!base) {
        base = await this.loadRecord();
        this.show({ deviceCode: await codeOfKeys(base.keys) });
      }
      // Saved first, so the offer survives a restart while the relay is asked.
      const claiming: ConnectionRecord = { ...base, pendingPair: offer };
      await this.host("connection_save", { connection: claiming });
      this.local = claiming;
      const { keys } = claiming;
      const claimed = await this.relay<{ challenge: string }>(`/v1/pairings/${offer.id}/claim`, offer.claimToken, "POST", {
        deviceId: keys.deviceId,
        deviceToken: keys.token,
        encryptionPublic: keys.encryptionPublic,
        signingPublic: keys.signingPublic,
      });
      const challenge = await checkedChallenge(await openChallenge(claimed?.challenge, keys), offer, keys);
      const confirmed = await this.relay<{ connection?: unknown } | null>(
        `/v1/pairings/${offer.id}/confirm`,
        offer.claimToken,
        "POST",
        { proof: await signProof(challenge, keys) },
      );
      const connection = await confirmedConnection(confirmed?.connection, offer, keys);
      // A new connection starts a new history.
      const paired: ConnectionRecord = {
        ...claiming,
        connection,
        lastRevision: -1,
        lastDigest: "",
        lastId: "",
        lastReceipt: "",
        processed: [],
        pendingPair: null,
      };
      await this.host("connection_save", { connection: paired });
      this.local = paired;
      // Decided: the window that came forward for the offer makes way for the browser again.
      await this.host("connection_clear", { id: offer.id, decided: true });
      this.show({ pending: null, origin: offer.origin, message: PAIRED });
    } catch (error) {
      this.show({ message: errorText(error) });
    } finally {
      this.show({ busy: false });
    }
  }

  /** The user declines the shown offer; a failure is shown. */
  async cancel(): Promise<void> {
    try {
      await this.declineOffer(true);
    } catch (error) {
      this.show({ message: errorText(error) });
    }
  }

  /** `decided`: the user declined it, rather than the offer running out while shown. */
  private async declineOffer(decided = false): Promise<void> {
    const offer = this.current.pending;
    if (offer) await this.host("connection_clear", decided ? { id: offer.id, decided } : { id: offer.id });
    if (this.local?.pendingPair) {
      const withoutOffer: ConnectionRecord = { ...this.local, pendingPair: null };
      await this.host("connection_save", { connection: withoutOffer });
      this.local = withoutOffer;
    }
    this.show({ pending: null, message: OFFER_DECLINED });
  }

  /** Ends the website connection at the relay; the keys and the delivery history stay. */
  async disconnect(): Promise<void> {
    if (!this.local?.connection || this.current.busy) return;
    this.show({ busy: true });
    try {
      await this.tickFinished();
      const record = this.local;
      if (!record?.connection) return;
      try {
        await this.relay(`/v1/connections/${record.connection.id}`, record.keys.token, "DELETE");
      } catch (error) {
        // A relay that has already forgotten the connection or the device leaves nothing to end there.
        if (!(error instanceof RelayError && CONNECTION_GONE_STATUSES.has(error.status))) throw error;
      }
      const disconnected: ConnectionRecord = { ...record, connection: null };
      await this.host("connection_save", { connection: disconnected });
      this.local = disconnected;
      this.show({ origin: null, message: DISCONNECTED });
    } catch (error) {
      this.show({ message: errorText(error) });
    } finally {
      this.show({ busy: false });
    }
  }

  /**
   * One delivery from the inbox. A delivery answered before gets its stored receipt again;
   * a new one is applied through the page's action executor. Resolves with the desktop
   * status the page should show, or nothing when nothing was applied.
   */
  async process(transaction: DeliveryTransaction): Promise<DesktopStatus | undefined> {
    const known = this.local;
    if (
      !known?.connection ||
      transaction.connectionId !== known.connection.id ||
      transaction.deviceId !== known.keys.deviceId
    ) {
      throw new Error(NOT_THIS_CONNECTION);
    }
    const reloaded = await this.host("connection_load");
    if (hasDeviceId(reloaded)) this.local = reloaded;
    const record = this.local!;
    const connection = record.connection;
    if (!connection || connection.id !== transaction.connectionId) throw new Error(NOT_THIS_CONNECTION);

    if (record.lastId === transaction.id && record.lastReceipt) {
      await verifyReceipt(record.lastReceipt, connection, transaction);
      await this.postReceipt(transaction.id, record.keys.token, record.lastReceipt);
      return undefined;
    }

    const before = this.current.message;
    this.show({ busy: true, message: APPLYING });
    try {
      return await this.runAction(() => this.deliver(transaction, record, connection));
    } finally {
      // Skipped because another action runs, or ended by a failure shown on the error line:
      // either way nothing is being applied any more.
      this.show(this.current.message === APPLYING ? { busy: false, message: before } : { busy: false });
    }
  }

  private async deliver(
    transaction: DeliveryTransaction,
    record: ConnectionRecord,
    connection: WebsiteConnection,
  ): Promise<DesktopStatus> {
    const { keys } = record;
    let status = await this.host<DesktopStatus>("desktop_status");
    let updated: ConnectionRecord = structuredClone(record);
    let begun = false;
    let generation = -1;
    let outcome: ApplyOutcome;

    const abort = async () => {
      status = await this.settledAbort(transaction.id);
      begun = false;
      // The host keeps the delivery in the history across the abort; its record is the one to extend.
      const afterAbort = await this.host("connection_load");
      if (hasDeviceId(afterAbort)) updated = afterAbort;
    };

    try {
      try {
        const payload = await openApplyEnvelope(transaction.jwe, keys, connection, this.now());
        if (
          payload.id !== transaction.id ||
          payload.revision !== transaction.revision ||
          payload.digest !== transaction.digest
        ) {
          throw new Error(TRANSACTION_MISMATCH);
        }
        const refusal = classifyDelivery(payload, record);
        if (refusal) throw new Error(refusal);
        // The bundle is what its compact text would parse to: checked as it is, it is neither
        // written out nor parsed again.
        const snapshot = await this.loader.checkObject(payload.bundle);
        if (!hasSelectedDisplay(status)) throw new Error(NO_DISPLAY_SELECTED);
        const now = this.now();
        const history: ProcessedEntry[] = (record.processed ?? []).filter((entry) => laterThan(entry?.expiresAt, now));
        if (history.length >= PROCESSED_LIMIT) throw new Error(TOO_FREQUENT);
        updated = {
          ...record,
          processed: [...history, { id: transaction.id, expiresAt: payload.expiresAt }],
          lastRevision: payload.revision,
          lastDigest: payload.digest,
        };

        await this.relay(`/v1/transactions/${transaction.id}/received`, keys.token, "POST");
        begun = true;
        status = await this.host<DesktopStatus>("apply_snapshot", {
          json: JSON.stringify(snapshot),
          resume: true,
          delivery: {
            id: transaction.id,
            connectionId: connection.id,
            revision: transaction.revision,
            digest: transaction.digest,
            expiresAt: payload.expiresAt,
          },
        });
        generation = typeof status.generation === "number" ? status.generation : -1;

        const watchStarted = this.now();
        while (!this.stopped && this.now() - watchStarted + RENDER_CHECK_MS <= RENDER_WATCH_MS) {
          await this.sleep(RENDER_CHECK_MS);
          status = await this.host<DesktopStatus>("desktop_status");
          if (summarizeApply(status, generation).status === "applied" || everySelectedDisplaySettled(status)) break;
        }
        outcome = summarizeApply(status, generation);
        if (outcome.status === "failed") await abort();
      } catch (error) {
        if (begun) await abort();
        outcome = { status: "failed", screens: [], message: errorText(error) };
      }

      const receipt = await signReceipt(
        {
          protocol: 1,
          id: transaction.id,
          connectionId: connection.id,
          deviceId: keys.deviceId,
          revision: transaction.revision,
          digest: transaction.digest,
          ...receiptReady(outcome),
          appliedAt: this.now(),
        },
        keys,
      );
      updated = { ...updated, lastId: transaction.id, lastReceipt: receipt };
      let unsaved: { error: unknown } | undefined;
      if (outcome.status === "failed") {
        // The delivery has been rolled back, so its receipt is true whether or not the record
        // that remembers it can be saved (a state file that cannot be written refuses it):
        // the website hears it either way, and the save's failure is shown after.
        try {
          await this.host("connection_save", { connection: updated });
        } catch (error) {
          unsaved = { error };
        }
      } else {
        await this.host("delivery_finish", { id: transaction.id, generation, connection: updated });
        begun = false;
      }
      if (!unsaved) this.local = updated;
      this.show({ message: outcome.message });
      await this.postReceipt(transaction.id, keys.token, receipt);
      if (unsaved) throw unsaved.error;
      return status;
    } finally {
      // Finishing failed or was never reached: the desktop goes back to what it showed.
      // The failure already on its way out is the one worth showing.
      if (begun) await this.host("delivery_abort", { id: transaction.id }).catch(() => undefined);
    }
  }

  /**
   * Aborts the delivery on the host and answers the desktop status once the host has settled.
   * An abort that fails (the rollback could not be written, or not published to a page that
   * stays silent) has still ended the delivery there, so asking again answers as soon as the
   * host has nothing open left to restore.
   */
  private async settledAbort(id: string): Promise<DesktopStatus> {
    const started = this.now();
    for (;;) {
      try {
        return await this.host<DesktopStatus>("delivery_abort", { id });
      } catch (error) {
        if (this.now() - started + ABORT_RETRY_MS > ABORT_SETTLE_MS) throw error;
      }
      await this.sleep(ABORT_RETRY_MS);
    }
  }

  /** Stops polling and cuts a running render watch short. */
  stop(): void {
    this.stopped = true;
  }

  /** A relay call through the host; answers outside 2xx become a RelayError. */
  relay<T = unknown>(path: string, token: string, method: RelayMethod = "GET", body?: unknown): Promise<T> {
    return relayCall<T>(this.host, path, token, method, body);
  }

  private postReceipt(id: string, token: string, receipt: string): Promise<unknown> {
    return this.relay(`/v1/transactions/${id}/receipt`, token, "POST", { receipt });
  }

  /** Confirm and disconnect start only once a running poll has ended. */
  private async tickFinished(): Promise<void> {
    while (this.ticking) await this.sleep(TICK_WAIT_STEP_MS);
  }

  private show(change: Partial<ConnectionView>, report = true): void {
    this.current = { ...this.current, ...change };
    this.onView(this.current);
    if (report) this.report(this.current.cryptoReady ?? false, null);
  }

  /** Health reports are best effort: the host only shows them in its status. */
  private report(cryptoReady: boolean, error: string | null): void {
    this.host("connection_runtime_report", { cryptoReady, error }).catch(() => undefined);
  }
}
