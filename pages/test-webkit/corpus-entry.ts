/// <reference types="vite/client" />
// Runs the snapshot corpus shared with the host through the page loader with the web
// engine's own image decoding; the Python test compares the outcomes with the corpus.
import { setLocale } from "../src/shared/i18n";
import { snapshotLoader } from "../src/shared/snapshot";
import { caseText, readCorpus } from "../test/fixtures/snapshot-corpus";

const files = import.meta.glob("../../tests/fixtures/snapshots/*.json", { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

function readFixture(name: string): string {
  const text = files[`../../tests/fixtures/snapshots/${name}`];
  if (text === undefined) throw new Error(`no fixture file ${name}`);
  return text;
}

export interface CorpusOutcome {
  name: string;
  /** "ok" or the loader's message, for the text check and for the object check of the parsed text. */
  text: string;
  object: string | null;
}

async function outcome(check: () => Promise<unknown>): Promise<string> {
  try {
    await check();
    return "ok";
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

async function runCorpus(): Promise<CorpusOutcome[]> {
  setLocale("zh-CN");
  const outcomes: CorpusOutcome[] = [];
  for (const entry of readCorpus(readFixture).cases) {
    const text = caseText(entry.source, readFixture);
    let parsed: unknown;
    let parses = true;
    try {
      parsed = JSON.parse(text);
    } catch {
      parses = false;
    }
    outcomes.push({
      name: entry.name,
      text: await outcome(() => snapshotLoader.checkText(text)),
      object: parses ? await outcome(() => snapshotLoader.checkObject(parsed)) : null,
    });
  }
  return outcomes;
}

declare global {
  interface Window {
    runCorpus: typeof runCorpus;
  }
}

window.runCorpus = runCorpus;
document.body.dataset.ready = "true";
