import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { SnapshotLoader } from "../src/shared/snapshot";
import { decodeImageHeader } from "./fixtures/image-header-size";
import { COMPARISON_POINTS, caseText, checkersDisagree, outcomeMatches, readCorpus } from "./fixtures/snapshot-corpus";

const folder = resolve(__dirname, "../../tests/fixtures/snapshots");
const readFixture = (name: string) => readFileSync(resolve(folder, name), "utf8");
const corpus = readCorpus(readFixture);

const loader = new SnapshotLoader({ decodeImage: decodeImageHeader, locale: () => "zh-CN" });

async function outcome(check: Promise<unknown>): Promise<string> {
  try {
    await check;
    return "ok";
  } catch (error) {
    return (error as Error).message;
  }
}

describe("snapshot corpus shared with the host validator", () => {
  it("has cases", () => {
    expect(corpus.cases.length).toBeGreaterThan(50);
  });

  it.each(corpus.cases.map((entry) => [entry.name, entry] as const))("%s", async (_name, entry) => {
    const text = caseText(entry.source, readFixture);
    const fromText = await outcome(loader.checkText(text));
    expect(outcomeMatches(fromText, entry.page), `text check gave ${fromText}`).toBe(true);

    let parsed: unknown;
    let parses = true;
    try {
      parsed = JSON.parse(text);
    } catch {
      parses = false;
    }
    if (parses) {
      const fromObject = await outcome(loader.checkObject(parsed));
      expect(outcomeMatches(fromObject, entry.pageObject ?? entry.page), `object check gave ${fromObject}`).toBe(true);
    }

    // The two checkers may disagree only on the points of their comparison, and every
    // disagreement is named.
    expect(checkersDisagree(entry) ? entry.pageDiffers : undefined).toBe(entry.pageDiffers);
    if (entry.pageDiffers !== undefined) expect(COMPARISON_POINTS).toContain(entry.pageDiffers);
    // The 15 MiB cases take seconds on a busy machine; the default limit is 5 s.
  }, 60_000);
});
