// The wallpaper page's main program: takes snapshots from the host, checks them, keeps the
// last good one on screen and tells the host at least every two seconds what it shows.
// The host re-creates a page that falls silent, so the report schedule is the heartbeat.

import { useEffect, useRef, useState } from "react";
import { insideHost, invoke } from "../shared/bridge";
import { getLocale } from "../shared/i18n/locale-store";
import { translate } from "../shared/i18n/translate";
import type { SecondsReader } from "../shared/schedule/clockSource";
import { defaultSnapshot } from "../shared/snapshot/defaults";
import { SnapshotLoader } from "../shared/snapshot/loader";
import type { BackgroundAsset, Snapshot } from "../shared/snapshot/types";
import { hostQuiet } from "./hostQuiet";
import { LivePoster } from "./LivePoster";
import { buildSceneReport, SceneMeasurer, type LoadRecord, type SceneReport } from "./sceneReport";

declare global {
  interface Window {
    __BRASTEL_SNAPSHOT__?: unknown;
    __BRASTEL_GENERATION__?: unknown;
    __BRASTEL_REPORT__?: SceneReport;
  }
}

export const SNAPSHOT_EVENT = "brastel:snapshot";
export const REPORT_INTERVAL_MS = 2000;
const UNREADABLE_SETTINGS = "无法读取配置";

export interface ShownBundle {
  snapshot: Snapshot;
  generation: number;
  /** What the scene draws the background picture from: a blob: URL or the asset's data URL. */
  imageSource: string | null;
}

/** The generation the host last set, or 1 when it set none. */
export function currentGeneration(): number {
  const generation = window.__BRASTEL_GENERATION__;
  return typeof generation === "number" ? generation : 1;
}

function failureMessage(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message || translate(UNREADABLE_SETTINGS);
}

export interface WallpaperProgramProps {
  /** The loader's object check; tests give a controllable one. */
  checkSnapshot?: (value: unknown) => Promise<Snapshot>;
  /** Hands over the blob: URL the check decoded an asset from, or null when it kept none. */
  takeImageUrl?: (asset: BackgroundAsset) => string | null;
  readSeconds?: SecondsReader;
}

const pageLoader = new SnapshotLoader({ keepsImageUrls: true });
const loaderCheck = (value: unknown) => pageLoader.checkObject(value);
const loaderImageUrl = (asset: BackgroundAsset) => pageLoader.takeImageUrl(asset);

export function WallpaperProgram({ checkSnapshot = loaderCheck, takeImageUrl = loaderImageUrl, readSeconds }: WallpaperProgramProps) {
  const [bundle, setBundle] = useState<ShownBundle | null>(null);
  // The picture is drawn from a short blob: URL: a data: URL of many megabytes in the scene's
  // style costs the engine seconds of URL handling. Every URL made here is revoked once a
  // newer bundle is on screen or the page ends, so no picture's bytes outlive their snapshot.
  const objectUrls = useRef(new Set<string>());
  const takeUrl = useRef(takeImageUrl);
  takeUrl.current = takeImageUrl;
  const pageRef = useRef<HTMLDivElement>(null);
  const record = useRef<LoadRecord>({ generation: currentGeneration(), phase: "loading", error: null });
  const loadNumber = useRef(0);
  const check = useRef(checkSnapshot);
  check.current = checkSnapshot;
  const measurer = useRef<SceneMeasurer | null>(null);

  const report = useRef(() => {
    const page = pageRef.current;
    if (page && !measurer.current) measurer.current = new SceneMeasurer(page);
    const sceneReport = buildSceneReport(record.current, measurer.current?.measure() ?? null);
    window.__BRASTEL_REPORT__ = sceneReport;
    // The next report follows on schedule, so a failed send needs no retry.
    if (insideHost()) invoke("wallpaper_report", { report: sceneReport }).catch(() => undefined);
  }).current;

  useEffect(
    () => () => {
      measurer.current?.dispose();
      measurer.current = null;
    },
    [],
  );

  useEffect(() => {
    let running = true;
    const load = (snapshot: unknown, generation: number) => {
      loadNumber.current += 1;
      const number = loadNumber.current;
      record.current = { generation, phase: "loading", error: null };
      // Only the newest load may change the screen or the record: checks decode images
      // asynchronously and can finish out of order.
      const current = () => running && number === loadNumber.current;
      check.current(snapshot).then(
        (checked) => {
          const asset = checked.assets[0];
          const blobUrl = asset ? takeUrl.current(asset) : null;
          if (!current()) {
            if (blobUrl) URL.revokeObjectURL(blobUrl);
            return;
          }
          if (blobUrl) objectUrls.current.add(blobUrl);
          setBundle({ snapshot: checked, generation, imageSource: blobUrl ?? (asset ? asset.dataUrl : null) });
        },
        (error: unknown) => {
          if (!current()) return;
          record.current = { generation, phase: "error", error: failureMessage(error) };
          report();
        },
      );
    };
    const onSnapshot = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (
        typeof detail === "object" &&
        detail !== null &&
        "snapshot" in detail &&
        "generation" in detail &&
        typeof detail.generation === "number"
      ) {
        load(detail.snapshot, detail.generation);
      } else {
        load(detail, currentGeneration());
      }
    };
    window.addEventListener(SNAPSHOT_EVENT, onSnapshot);
    if (window.__BRASTEL_SNAPSHOT__ === undefined) load(defaultSnapshot(getLocale()), currentGeneration());
    else load(window.__BRASTEL_SNAPSHOT__, currentGeneration());
    return () => {
      running = false;
      window.removeEventListener(SNAPSHOT_EVENT, onSnapshot);
    };
  }, [report]);

  useEffect(() => {
    const urls = objectUrls.current;
    for (const url of urls) {
      if (url !== bundle?.imageSource) {
        URL.revokeObjectURL(url);
        urls.delete(url);
      }
    }
  }, [bundle]);

  useEffect(() => {
    const urls = objectUrls.current;
    return () => {
      for (const url of urls) URL.revokeObjectURL(url);
      urls.clear();
    };
  }, []);

  useEffect(() => {
    if (bundle && bundle.generation === record.current.generation && record.current.phase === "loading") {
      record.current = { ...record.current, phase: "ready" };
    }
    measurer.current?.invalidate();
    let frame = 0;
    const reportAfterDrawing = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(report);
      });
    };
    // The heartbeat stops while the session is quiet; a new poster is still reported once.
    const quiet = hostQuiet();
    let timer: ReturnType<typeof setInterval> | null = null;
    const followQuiet = () => {
      if (quiet.isQuiet()) {
        if (timer !== null) clearInterval(timer);
        timer = null;
      } else if (timer === null) {
        timer = setInterval(report, REPORT_INTERVAL_MS);
        return true;
      }
      return false;
    };
    reportAfterDrawing();
    followQuiet();
    // Awake again: the clock has been read anew, so report once it is drawn.
    const stopQuiet = quiet.subscribe(() => {
      if (followQuiet()) reportAfterDrawing();
    });
    const onResize = () => {
      measurer.current?.invalidate();
      report();
    };
    window.addEventListener("resize", onResize);
    window.addEventListener("focus", report);
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== null) clearInterval(timer);
      stopQuiet();
      window.removeEventListener("resize", onResize);
      window.removeEventListener("focus", report);
    };
  }, [bundle, report]);

  return (
    <div ref={pageRef} className="wallpaper-page">
      {bundle && (
        <LivePoster config={bundle.snapshot.config} backgroundImage={bundle.imageSource} readSeconds={readSeconds} />
      )}
    </div>
  );
}
