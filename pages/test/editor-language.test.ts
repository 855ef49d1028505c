// Every Chinese text written in the editor's code has its own English text: none may fall
// through to the generic sentence the translation gives unknown Chinese.
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { translate } from "../src/shared/i18n";

const EDITOR = resolve(__dirname, "../src/editor");
const GENERIC = translate("这句没有翻译", "en");

function chineseLiterals(): string[] {
  const found = new Set<string>();
  for (const name of readdirSync(EDITOR).filter((file) => /\.tsx?$/.test(file))) {
    const source = readFileSync(resolve(EDITOR, name), "utf8").replace(/^\s*\/\/.*$/gm, "");
    for (const match of source.matchAll(/"([^"\n]*\p{Script=Han}[^"\n]*)"/gu)) found.add(match[1]!);
    // Numbered texts are written with a placeholder; any number reads the same way.
    for (const match of source.matchAll(/`([^`\n]*\p{Script=Han}[^`\n]*)`/gu)) found.add(match[1]!.replace(/\$\{[^}]*\}/g, "3"));
  }
  return [...found].sort();
}

describe("the editor in English", () => {
  const literals = chineseLiterals();
  it("finds the editor's texts", () => {
    expect(literals.length).toBeGreaterThan(60);
  });
  it.each(literals)("%s", (chinese) => {
    const english = translate(chinese, "en");
    expect(english).not.toBe(GENERIC);
    expect(english).not.toMatch(/\p{Script=Han}/u);
  });
});
