// The page's side of the desktop connection: pairing when there is none, one delivery at
// a time, the outcome of the last one, and forgetting the connection. Records are kept in
// the editor's store, so a reload resumes a pairing or keeps the connection.

import { useCallback, useEffect, useRef, useState } from "react";
import { snapshotLoader } from "../shared/snapshot/loader";
import type { Snapshot } from "../shared/snapshot/types";
import { identityCode, loadOrCreateIdentity, type BrowserIdentity } from "./browserIdentity";
import {
  applyToDesktop,
  CONNECTION_GONE,
  confirmedLink,
  connectLink,
  DESKTOP_CODE_MISMATCH,
  disconnect,
  linkCode,
  startPairing,
  STOPPED,
  waitForConnection,
  type ApplyOutcome,
  type DeliveryStage,
  type DesktopLink,
  type PendingPairing,
} from "./delivery";
import { RECORD_KEYS, type RecordStore } from "./editorStorage";
import { stampedForDelivery } from "./scheduleEdit";
import type { RelayClient } from "./relayClient";

export type LinkView =
  | { kind: "loading" }
  | { kind: "unpaired" }
  | { kind: "pairing"; pairing: PendingPairing; claimed: boolean }
  | { kind: "connected"; link: DesktopLink };

export type Busy = null | "pairing" | "checking" | DeliveryStage | "disconnecting";

export interface DesktopLinkApi {
  view: LinkView;
  busy: Busy;
  code: string | null;
  /** The code of the desktop keys the relay gave for the connection, for the user to compare. */
  desktopCode: string | null;
  outcome: ApplyOutcome | null;
  error: string | null;
  apply(snapshot: Snapshot): void;
  cancelPairing(): void;
  /** Stops waiting for a delivery's receipt; the delivery itself stays with the relay until it expires. */
  stopWaiting(): void;
  forget(): void;
  openDesktop(): void;
  /** The user saw the desktop's code match: deliveries may go to these keys, a waiting one at once. */
  confirmDesktop(): void;
  /** The codes differ: the connection is ended here and at the relay. */
  rejectDesktop(): void;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Hands the link to the operating system, which starts the desktop program with it. */
export function openLink(href: string): void {
  const anchor = document.createElement("a");
  anchor.href = href;
  anchor.rel = "noopener";
  anchor.click();
}

function isPairing(value: unknown): value is PendingPairing {
  const record = value as Partial<PendingPairing> | undefined;
  return typeof record?.id === "string" && typeof record.claimToken === "string" && typeof record.browserToken === "string" && typeof record.expiresAt === "number";
}

function isLink(value: unknown): value is DesktopLink {
  const record = value as Partial<DesktopLink> | undefined;
  return typeof record?.browserToken === "string" && typeof record.connection?.id === "string";
}

export function useDesktopLink(store: RecordStore | null, relay: RelayClient): DesktopLinkApi {
  const [view, setView] = useState<LinkView>({ kind: "loading" });
  const [busy, setBusy] = useState<Busy>(null);
  const [code, setCode] = useState<string | null>(null);
  const [desktopCode, setDesktopCode] = useState<{ link: DesktopLink; code: string } | null>(null);
  const [outcome, setOutcome] = useState<ApplyOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const identity = useRef<BrowserIdentity | null>(null);
  const waiting = useRef<AbortController | null>(null);
  const queued = useRef<Snapshot | null>(null);
  const live = useRef(true);

  const deliver = useCallback(
    async (link: DesktopLink, snapshot: Snapshot) => {
      const own = identity.current;
      if (!own) return;
      setOutcome(null);
      setError(null);
      try {
        setBusy("checking");
        const checked = await snapshotLoader.checkObject(stampedForDelivery(snapshot));
        const controller = new AbortController();
        waiting.current = controller;
        const result = await applyToDesktop(relay, link, own, checked, {
          signal: controller.signal,
          onStage: (stage) => live.current && setBusy(stage),
        });
        if (live.current) setOutcome(result);
      } catch (failure) {
        const message = messageOf(failure);
        if (!live.current || message === STOPPED) return;
        setError(message);
        if (message === CONNECTION_GONE && store) {
          await store.remove(RECORD_KEYS.desktop);
          setView({ kind: "unpaired" });
        }
      } finally {
        if (live.current) setBusy(null);
      }
    },
    [relay, store],
  );

  const awaitPairing = useCallback(
    async (pairing: PendingPairing) => {
      const own = identity.current;
      if (!own || !store) return;
      const controller = new AbortController();
      waiting.current = controller;
      setBusy("pairing");
      setView({ kind: "pairing", pairing, claimed: false });
      try {
        const link = await waitForConnection(relay, pairing, own, {
          signal: controller.signal,
          onState: (state) => live.current && setView({ kind: "pairing", pairing, claimed: state === "claimed" }),
        });
        await store.put(RECORD_KEYS.desktop, link);
        await store.remove(RECORD_KEYS.pairing);
        if (!live.current) return;
        // A waiting schedule goes once the user has compared the desktop's code.
        setView({ kind: "connected", link });
        setBusy(null);
      } catch (failure) {
        if (!live.current) return;
        const message = messageOf(failure);
        await store.remove(RECORD_KEYS.pairing);
        setView({ kind: "unpaired" });
        setBusy(null);
        if (message !== STOPPED) setError(message);
      }
    },
    [deliver, relay, store],
  );

  useEffect(() => {
    live.current = true;
    if (!store) return;
    void (async () => {
      try {
        identity.current = await loadOrCreateIdentity(store);
        const ownCode = await identityCode(identity.current);
        if (!live.current) return;
        setCode(ownCode);
        const link = await store.get<unknown>(RECORD_KEYS.desktop);
        if (isLink(link)) return setView({ kind: "connected", link });
        const pairing = await store.get<unknown>(RECORD_KEYS.pairing);
        if (isPairing(pairing) && pairing.expiresAt > Date.now()) return void awaitPairing(pairing);
        setView({ kind: "unpaired" });
      } catch (failure) {
        if (live.current) {
          setError(messageOf(failure));
          setView({ kind: "unpaired" });
        }
      }
    })();
    return () => {
      live.current = false;
      waiting.current?.abort();
    };
  }, [store, awaitPairing]);

  useEffect(() => {
    if (view.kind !== "connected") return;
    let current = true;
    const { link } = view;
    linkCode(link).then(
      (shown) => current && setDesktopCode({ link, code: shown }),
      // Keys that give no code cannot be compared, so they are never confirmed.
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [view]);

  const apply = useCallback(
    (snapshot: Snapshot) => {
      if (busy !== null || !store || !identity.current) return;
      if (view.kind === "connected" && !view.link.desktopConfirmed) return;
      if (view.kind === "connected") return void deliver(view.link, snapshot);
      if (view.kind !== "unpaired") return;
      queued.current = snapshot;
      setError(null);
      setOutcome(null);
      setBusy("pairing");
      void (async () => {
        try {
          const pairing = await startPairing(relay, identity.current!);
          await store.put(RECORD_KEYS.pairing, pairing);
          openLink(connectLink(pairing));
          await awaitPairing(pairing);
        } catch (failure) {
          if (!live.current) return;
          setError(messageOf(failure));
          setBusy(null);
        }
      })();
    },
    [awaitPairing, busy, deliver, relay, store, view],
  );

  const cancelPairing = useCallback(() => {
    queued.current = null;
    waiting.current?.abort();
  }, []);

  const stopWaiting = useCallback(() => waiting.current?.abort(), []);

  const forget = useCallback(() => {
    if (view.kind !== "connected" || busy !== null || !store) return;
    setBusy("disconnecting");
    setError(null);
    void (async () => {
      try {
        await disconnect(relay, view.link);
        await store.remove(RECORD_KEYS.desktop);
        if (!live.current) return;
        setOutcome(null);
        setView({ kind: "unpaired" });
      } catch (failure) {
        if (live.current) setError(messageOf(failure));
      } finally {
        if (live.current) setBusy(null);
      }
    })();
  }, [busy, relay, store, view]);

  const confirmDesktop = useCallback(() => {
    if (view.kind !== "connected" || view.link.desktopConfirmed || busy !== null || !store) return;
    const shown = view.link;
    void (async () => {
      try {
        const link = await confirmedLink(shown);
        await store.put(RECORD_KEYS.desktop, link);
        if (!live.current) return;
        setView({ kind: "connected", link });
        const snapshot = queued.current;
        queued.current = null;
        if (snapshot) await deliver(link, snapshot);
      } catch (failure) {
        if (live.current) setError(messageOf(failure));
      }
    })();
  }, [busy, deliver, store, view]);

  const rejectDesktop = useCallback(() => {
    if (view.kind !== "connected" || view.link.desktopConfirmed || busy !== null || !store) return;
    const rejected = view.link;
    queued.current = null;
    setBusy("disconnecting");
    void (async () => {
      // Ended here whatever the relay answers: these keys are never used.
      await disconnect(relay, rejected).catch(() => undefined);
      await store.remove(RECORD_KEYS.desktop).catch(() => undefined);
      if (!live.current) return;
      setOutcome(null);
      setView({ kind: "unpaired" });
      setError(DESKTOP_CODE_MISMATCH);
      setBusy(null);
    })();
  }, [busy, relay, store, view]);

  const openDesktop = useCallback(() => {
    if (view.kind === "pairing") openLink(connectLink(view.pairing));
  }, [view]);

  const shownDesktopCode = view.kind === "connected" && desktopCode?.link === view.link ? desktopCode.code : null;
  return {
    view,
    busy,
    code,
    desktopCode: shownDesktopCode,
    outcome,
    error,
    apply,
    cancelPairing,
    stopWaiting,
    forget,
    openDesktop,
    confirmDesktop,
    rejectDesktop,
  };
}
