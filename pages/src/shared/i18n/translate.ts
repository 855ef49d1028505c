import { chineseCatalog, englishCatalog } from "./catalog";
import { getLocale, type Locale } from "./locale-store";
import { phrasePairs, type PhrasePair } from "./phrases";

function catalogPairs(): PhrasePair[] {
  const pairs: PhrasePair[] = [];
  for (const [section, texts] of Object.entries(chineseCatalog)) {
    const english = englishCatalog[section as keyof typeof chineseCatalog] as Record<string, string>;
    for (const [key, chinese] of Object.entries(texts)) pairs.push([chinese, english[key]]);
  }
  return pairs;
}

/** Phrase pairs first, then the catalog in section order; a later pair replaces an earlier one. */
export const translationPairs: readonly PhrasePair[] = [...phrasePairs, ...catalogPairs()];

export interface TranslationTables {
  readonly table: ReadonlyMap<string, string>;
  readonly reverse: ReadonlyMap<string, string>;
}

/** Chinese to English and back; in both directions a later pair replaces an earlier one. */
export function buildTranslationTables(pairs: readonly PhrasePair[]): TranslationTables {
  const table = new Map(pairs);
  const reverse = new Map<string, string>();
  for (const [chinese, english] of pairs) {
    if (table.get(chinese) === english) reverse.set(english, chinese);
  }
  return { table, reverse };
}

const tables = buildTranslationTables(translationPairs);
export const translationTable: ReadonlyMap<string, string> = tables.table;
export const reverseTable: ReadonlyMap<string, string> = tables.reverse;

export const BACKUP_VALIDATION_PREFIX = "备份校验失败：";
const BACKUP_VALIDATION_SENTENCE = "Backup validation failed. Check the file format. Existing settings are unchanged.";
const GENERIC_SENTENCE = "Could not complete this operation. Check your settings and try again.";
const HAN = /\p{Script=Han}/u;

type Rule = (text: string) => string | undefined;

function pattern(regex: RegExp, build: (...groups: string[]) => string): Rule {
  return (text) => {
    const match = regex.exec(text);
    return match ? build(...match.slice(1)) : undefined;
  };
}

const LINE_REST_RULES: readonly [test: (rest: string) => boolean, build: (n: string) => string][] = [
  [(rest) => rest.startsWith("无法识别"), (n) => `Line ${n} could not be parsed. Example: 09:00-10:30 Explore opportunities.`],
  [(rest) => rest.startsWith("时间无效"), (n) => `Line ${n} has an invalid time. Use 00:00–24:00; a start cannot be 24:00.`],
  [(rest) => rest.includes("超过 40"), (n) => `Line ${n} exceeds 40 Unicode characters.`],
];

// The English rules in the order they are tried; the first that gives an answer wins.
const ENGLISH_RULES: readonly Rule[] = [
  (text) => translationTable.get(text),
  pattern(/^编辑第 ([0-9]+) 项$/, (n) => `Edit activity ${n}`),
  pattern(/^第 ([0-9]+) 项(开始|结束|任务|图标)$/, (n, part) => {
    const english = { 开始: "start", 结束: "end", 任务: "title", 图标: "icon" }[part as "开始"];
    return `Activity ${n} ${english}`;
  }),
  pattern(/^复制第 ([0-9]+) 项$/, (n) => `Copy activity ${n}`),
  pattern(/^删除第 ([0-9]+) 项$/, (n) => `Delete activity ${n}`),
  // The web editor's own numbered texts; the desktop never shows them.
  pattern(/^第 ([0-9]+) 项备注$/, (n) => `Activity ${n} note`),
  pattern(/^上移第 ([0-9]+) 项$/, (n) => `Move activity ${n} earlier`),
  pattern(/^下移第 ([0-9]+) 项$/, (n) => `Move activity ${n} later`),
  pattern(/^第 ([0-9]+) 项的文字太长$/, (n) => `activity ${n} has too much text`),
  pattern(/^([0-9]+) 分钟$/, (n) => `${n} min`),
  pattern(/^([0-9]+) \/ ([0-9]+) 已渲染$/, (a, b) => `${a} / ${b} rendered`),
  pattern(/^已应用到 ([0-9]+) 块屏幕。?$/, (n) => (n === "1" ? `Applied to ${n} screen.` : `Applied to ${n} screens.`)),
  pattern(
    /^已应用到 ([0-9]+) \/ ([0-9]+) 块屏幕，请在客户端检查失败屏幕。$/,
    (a, b) => `Applied to ${a} / ${b} screens. Check the remaining screens in the client.`,
  ),
  pattern(/^将当前全部日程替换为解析出的 ([0-9]+) 项，是否继续？$/, (n) => `Replace all activities with these ${n} parsed activities?`),
  // A backup-validation message is one sentence even when the wrapped problem itself
  // holds a "；" (the background-reference rule does), so it is recognised before splitting.
  (text) => (text.startsWith(BACKUP_VALIDATION_PREFIX) ? BACKUP_VALIDATION_SENTENCE : undefined),
  (text) => (text.includes("；") ? text.split("；").map(toEnglish).join("; ") : undefined),
  pattern(/^请输入 ([0-9]+)–([0-9]+) 个 Unicode 字符$/, (a, b) => `Enter ${a}–${b} Unicode characters`),
  pattern(
    /^第 ([0-9]+) 项与第 ([0-9]+) 项时间重叠，请调整后保存。$/,
    (a, b) => `Activities ${a} and ${b} overlap. Adjust their times before saving.`,
  ),
  pattern(/^第 ([0-9]+) 行与第 ([0-9]+) 行时间重叠。$/, (a, b) => `Lines ${a} and ${b} overlap.`),
  pattern(/^第 ([0-9]+) 行(.*)$/s, (n, rest) => {
    const special = LINE_REST_RULES.find(([test]) => test(rest));
    if (special) return special[1](n);
    return `Line ${n}: ${toEnglish(rest.startsWith("：") ? rest.slice(1) : rest)}`;
  }),
  (text) => {
    const at = text.indexOf("：请检查格式、字符长度或数值范围");
    return at < 0 ? undefined : `${text.slice(0, text.indexOf("："))}: Check the format, text length or value range.`;
  },
  (text) => (HAN.test(text) ? GENERIC_SENTENCE : undefined),
];

function toEnglish(text: string): string {
  for (const rule of ENGLISH_RULES) {
    const answer = rule(text);
    if (answer !== undefined) return answer;
  }
  return text;
}

/**
 * A text written in Chinese (or a host message) in the given language. In Chinese an
 * English text of the table is turned back; in English no unknown Chinese is ever shown.
 */
export function translate(text: string, locale: Locale = getLocale()): string {
  if (locale === "en") return toEnglish(text);
  return reverseTable.get(text) ?? text;
}
