import { resolveObjectURL } from "node:buffer";
import { describe, expect, it, vi } from "vitest";
import {
  BLOB_URL_FROM_LENGTH,
  SNAPSHOT_BYTE_LIMIT,
  SnapshotLoader,
  TOO_LARGE_MESSAGE,
  UNREADABLE_JSON_MESSAGE,
  snapshotSchema,
  type BackgroundAsset,
  type DecodedImage,
} from "../src/shared/snapshot";
import type { Locale } from "../src/shared/i18n";
import { base64Bytes, bytesBase64, TINY_IMAGE_HEIGHT, TINY_IMAGE_WIDTH, tinyJpegBase64, tinyPngBase64 } from "./fixtures/images";
import { at, gradientSnapshot, imageAsset, imageSnapshot, item, type Json } from "./fixtures/snapshots";

// Real decoding is proven in WebKit (tests/webkit); here the engine's answer is given.
const decodesAs =
  (width = TINY_IMAGE_WIDTH, height = TINY_IMAGE_HEIGHT) =>
  async (): Promise<DecodedImage> => ({ width, height });

function loader(locale: Locale = "zh-CN", decodeImage = decodesAs()) {
  return new SnapshotLoader({ decodeImage, locale: () => locale });
}

const invalid = (message: string) => `备份校验失败：${message}。原配置未更改。`;

async function messageOf(value: unknown, check = loader()): Promise<string> {
  try {
    await check.checkObject(value);
  } catch (error) {
    return (error as Error).message;
  }
  return "accepted";
}

function changed(change: (snapshot: Json) => void, base = gradientSnapshot()): Json {
  change(base);
  return base;
}

const emoji40 = "🌿".repeat(40);

describe("snapshot loader: gate checks before the schema", () => {
  const cyclic: Json = { format: "brastel.backup" };
  cyclic.self = cyclic;
  it.each<[string, unknown, string]>([
    ["nothing serializable", undefined, TOO_LARGE_MESSAGE],
    ["a function", () => 1, TOO_LARGE_MESSAGE],
    ["a cycle", cyclic, TOO_LARGE_MESSAGE],
    ["over 15 MiB", { ...gradientSnapshot(), extra: "x".repeat(SNAPSHOT_BYTE_LIMIT) }, TOO_LARGE_MESSAGE],
    ["not an object", "brastel.backup", "不是 Morvane 备份格式。"],
    ["an array", [gradientSnapshot()], "不是 Morvane 备份格式。"],
    ["null", null, "不是 Morvane 备份格式。"],
    ["no format", changed((s) => delete s.format), "不是 Morvane 备份格式。"],
    ["another format", changed((s) => (s.format = "brastel.project")), "不是 Morvane 备份格式。"],
    ["format checked before version", changed((s) => ((s.format = "x"), (s.schemaVersion = 2))), "不是 Morvane 备份格式。"],
    ["no version", changed((s) => delete s.schemaVersion), "文件版本较新或不受支持，请升级工具。"],
    ["a newer version", changed((s) => (s.schemaVersion = 2)), "文件版本较新或不受支持，请升级工具。"],
  ])("%s", async (_case, value, expected) => {
    expect(await messageOf(value)).toBe(expected);
  });

  it("measures the UTF-8 size of the serialized object, inclusive", async () => {
    const base = { ...gradientSnapshot(), extra: "" };
    const room = SNAPSHOT_BYTE_LIMIT - new TextEncoder().encode(JSON.stringify(base)).length;
    // Three bytes per character in UTF-8: the limit counts bytes, not characters.
    const exact = { ...base, extra: "界".repeat(Math.floor(room / 3)) + "x".repeat(room % 3) };
    expect(new TextEncoder().encode(JSON.stringify(exact)).length).toBe(SNAPSHOT_BYTE_LIMIT);
    expect(await messageOf(exact)).toBe(invalid('Unrecognized key: "extra"'));
    expect(await messageOf({ ...exact, extra: `${exact.extra}x` })).toBe(TOO_LARGE_MESSAGE);
  });
});

describe("snapshot loader: member rules", () => {
  it.each<[string, (s: Json) => void, string]>([
    ["blank item title", (s) => (at(s, "config.schedule.items.0").title = "   "), "请输入 1–40 个 Unicode 字符"],
    ["41 code points", (s) => (at(s, "config.schedule.items.0").title = `${emoji40}x`), "请输入 1–40 个 Unicode 字符"],
    ["poster title of 25", (s) => (at(s, "config.appearance").title = "x".repeat(25)), "请输入 0–24 个 Unicode 字符"],
    ["subtitle of 41", (s) => (at(s, "config.appearance").subtitle = "字".repeat(41)), "请输入 0–40 个 Unicode 字符"],
    ["side quote of 41", (s) => (at(s, "config.appearance").sideQuote = "字".repeat(41)), "请输入 0–40 个 Unicode 字符"],
    [
      "13 items",
      (s) => (at(s, "config.schedule").items = Array.from({ length: 13 }, (_, n) => item(`t${n}`, n * 10, n * 10 + 5))),
      "最多 12 条日程",
    ],
    ["unknown top-level member", (s) => (s.extra = 1), 'Unrecognized key: "extra"'],
    ["unknown item member", (s) => (at(s, "config.schedule.items.1").note = "x"), 'Unrecognized key: "note"'],
    ["empty app version", (s) => (s.appVersion = ""), "Too small: expected string to have >=1 characters"],
    ["offset timestamp", (s) => (s.exportedAt = "2026-10-17T08:00:00+08:00"), "Invalid ISO datetime"],
    ["timestamp without seconds", (s) => (at(s, "config").updatedAt = "2026-10-17T08:00Z"), "Invalid ISO datetime"],
    ["29 February of a common year", (s) => (s.exportedAt = "2027-02-29T00:00:00Z"), "Invalid ISO datetime"],
    ["fractional revision", (s) => (at(s, "config").revision = 1.5), "Invalid input: expected int, received number"],
    ["negative revision", (s) => (at(s, "config").revision = -1), "Too small: expected number to be >=0"],
    ["start 1440", (s) => (at(s, "config.schedule.items.1").startMinute = 1440), "Too big: expected number to be <=1439"],
    ["negative end", (s) => (at(s, "config.schedule.items.1").endMinute = -1), "Too small: expected number to be >=0"],
    ["end 1441", (s) => (at(s, "config.schedule.items.1").endMinute = 1441), "Too big: expected number to be <=1440"],
    ["weekly repeat", (s) => (at(s, "config.schedule").repeat = "weekly"), 'Invalid input: expected "daily"'],
    ["card opacity 1", (s) => (at(s, "config.appearance").cardOpacity = 1), "Too big: expected number to be <=0.98"],
    ["bottom margin 3", (s) => (at(s, "config.appearance.safeArea").bottomPercent = 3), "Too small: expected number to be >=4"],
    ["unknown accent", (s) => (at(s, "config.appearance").accent = "red"), 'Invalid option: expected one of "blue"|"forest"|"violet"|"amber"'],
    ["missing display flag", (s) => delete at(s, "config.display").showProgress, "Invalid input: expected boolean, received undefined"],
    ["gradient without an assetId member", (s) => delete at(s, "config.appearance.background").assetId, "Invalid input: expected string, received undefined"],
    ["item id of 65 emoji, 130 UTF-16 units", (s) => (at(s, "config.schedule.items.0").id = "😀".repeat(65)), "Too big: expected string to have <=128 characters"],
    ["icon of 81 characters", (s) => (at(s, "config.schedule.items.0").icon = "x".repeat(81)), "Too big: expected string to have <=80 characters"],
    [
      "members before cross-member rules",
      (s) => {
        at(s, "config.schedule.items.1").id = "a";
        at(s, "config.appearance").cardOpacity = 0.5;
      },
      "Too small: expected number to be >=0.78",
    ],
    [
      "members in table order",
      (s) => {
        at(s, "config.display").showClock = "yes";
        at(s, "config.appearance").anchor = "top";
      },
      'Invalid option: expected one of "left"|"center"|"right"',
    ],
  ])("%s", async (_case, change, message) => {
    expect(await messageOf(changed(change))).toBe(invalid(message));
  });

  it("accepts the edges of every range", async () => {
    const snapshot = gradientSnapshot([item("late", 1380, 1440, emoji40), item("early", 0, 1, "a"), item("x".repeat(128), 1, 2, "b")]);
    const appearance = at(snapshot, "config.appearance");
    Object.assign(appearance, { title: "", sideQuote: "界".repeat(40), cardOpacity: 0.78 });
    Object.assign(at(snapshot, "config.appearance.safeArea"), { horizontalPercent: 12, topPercent: 2, bottomPercent: 16 });
    snapshot.exportedAt = "2028-02-29T23:59:59.123456Z";
    expect(await messageOf(snapshot)).toBe("accepted");
    expect(await messageOf(gradientSnapshot([]))).toBe("accepted");
  });

  it("returns the input unchanged except that unknown icons read dot", async () => {
    const input = gradientSnapshot([item("a", 540, 600, "Work", "rocket"), item("b", 600, 660, "Read", "book")]);
    const copy = structuredClone(input);
    const snapshot = await loader().checkObject(input);
    expect(input).toEqual(copy);
    const expected = structuredClone(copy);
    at(expected, "config.schedule.items.0").icon = "dot";
    expect(snapshot).toEqual(expected);
  });
});

describe("snapshot loader: rules between members", () => {
  it.each<[string, Json, string]>([
    [
      "gradient naming an image",
      changed((s) => (at(s, "config.appearance.background").assetId = "bg")),
      "图片背景必须引用背景记录；渐变背景必须无图片引用",
    ],
    [
      "image naming none",
      changed((s) => (at(s, "config.appearance.background").kind = "image")),
      "图片背景必须引用背景记录；渐变背景必须无图片引用",
    ],
    ["duplicate ids", gradientSnapshot([item("a", 540, 600), item("a", 600, 660)]), "日程 ID 重复"],
    ["an item crossing midnight", gradientSnapshot([item("a", 600, 540)]), "第一版不支持单条跨午夜，请拆成 23:00–24:00 与 00:00–01:00"],
    ["an empty item", gradientSnapshot([item("a", 0, 0)]), "结束时间必须晚于开始时间"],
    ["one minute of overlap", gradientSnapshot([item("a", 540, 601), item("b", 600, 660)]), "第 1 项与第 2 项时间重叠，请调整后保存。"],
    ["overlap named by stored positions", gradientSnapshot([item("a", 600, 660), item("b", 540, 630)]), "第 2 项与第 1 项时间重叠，请调整后保存。"],
    ["an item inside another", gradientSnapshot([item("c", 700, 720), item("a", 540, 800), item("b", 600, 610)]), "第 2 项与第 3 项时间重叠，请调整后保存。"],
  ])("%s", async (_case, snapshot, message) => {
    expect(await messageOf(snapshot)).toBe(invalid(message));
  });

  it("reports a duplicate id on the item that comes later in time, and both items of an overlap", () => {
    const duplicate = snapshotSchema.safeParse(gradientSnapshot([item("a", 600, 660), item("a", 540, 600)]));
    expect(duplicate.error!.issues.map((issue) => issue.path.join("."))).toEqual(["config.schedule.items.0.id"]);
    const overlap = snapshotSchema.safeParse(gradientSnapshot([item("a", 600, 660), item("b", 540, 630)]));
    expect(overlap.error!.issues.map((issue) => [issue.path.join("."), issue.message])).toEqual([
      ["config.schedule.items.1.endMinute", "第 2 项与第 1 项时间重叠，请调整后保存。"],
      ["config.schedule.items.0.startMinute", "第 2 项与第 1 项时间重叠，请调整后保存。"],
    ]);
  });

  it("keeps stored order for equal starts", async () => {
    expect(await messageOf(gradientSnapshot([item("b", 540, 570), item("a", 540, 600)]))).toBe(invalid("第 1 项与第 2 项时间重叠，请调整后保存。"));
    const duplicate = snapshotSchema.safeParse(gradientSnapshot([item("a", 540, 600), item("a", 540, 600)]));
    expect(duplicate.error!.issues[0]).toMatchObject({ message: "日程 ID 重复", path: ["config", "schedule", "items", 1, "id"] });
  });

  it.each<[string, Json, string]>([
    ["a gradient with an asset", changed((s) => (s.assets = [imageAsset()])), "渐变配置不能附带无引用的背景。"],
    ["an image without its asset", changed((s) => (s.assets = []), imageSnapshot()), "备份缺失所引用的背景。"],
    ["an image naming another asset", changed((s) => (s.assets = [imageAsset("image/png", tinyPngBase64, "other")]), imageSnapshot()), "备份缺失所引用的背景。"],
  ])("%s", async (_case, snapshot, message) => {
    expect(await messageOf(snapshot)).toBe(message);
  });
});

describe("snapshot loader: background image", () => {
  const withAsset = (change: (asset: Json) => void) => changed((s) => change((s.assets as Json[])[0]), imageSnapshot());
  const swapLastDataChar = (asset: Json) => {
    // The last character before the padding carries four unused bits; setting one keeps
    // the bytes the same but makes the text non-canonical.
    asset.dataUrl = (asset.dataUrl as string).replace(/g==$/, "h==");
  };

  it.each<[string, Json, string]>([
    ["data URL of another type", withAsset((a) => (a.dataUrl = `data:image/jpeg;base64,${tinyPngBase64}`)), "背景 Base64 或 MIME 无效。"],
    ["data URL without base64 marker", withAsset((a) => (a.dataUrl = `data:image/png,${tinyPngBase64}`)), "背景 Base64 或 MIME 无效。"],
    ["a character outside the alphabet", withAsset((a) => (a.dataUrl = `data:image/png;base64,${tinyPngBase64.replace("i", "-")}`)), "背景 Base64 或 MIME 无效。"],
    ["unpadded Base64", withAsset((a) => (a.dataUrl = `data:image/png;base64,${tinyPngBase64.replace(/=+$/, "")}`)), "背景 Base64 或 MIME 无效。"],
    ["white space inside", withAsset((a) => (a.dataUrl = `data:image/png;base64, ${tinyPngBase64.slice(1)}`)), "背景 Base64 或 MIME 无效。"],
    ["stray bits in the last character", withAsset(swapLastDataChar), "背景 Base64 编码无效。"],
    ["byte length off by one", withAsset((a) => (a.byteLength = (a.byteLength as number) + 1)), "背景大小元数据不一致。"],
    ["PNG declared, JPEG bytes", withAsset((a) => {
      a.dataUrl = `data:image/png;base64,${tinyJpegBase64}`;
      a.byteLength = atob(tinyJpegBase64).length;
    }), "图片实际格式与声明 MIME 不符。"],
    ["no known signature", withAsset((a) => {
      a.dataUrl = "data:image/png;base64,AAAAAAAAAAAAAAAA";
      a.byteLength = 12;
    }), "图片实际格式与声明 MIME 不符。"],
  ])("%s", async (_case, snapshot, message) => {
    expect(await messageOf(snapshot)).toBe(message);
  });

  it("accepts a real image of each type", async () => {
    for (const mime of ["image/png", "image/jpeg", "image/webp"] as const) {
      expect(await messageOf(imageSnapshot(mime))).toBe("accepted");
    }
  });

  it("decodes a big image from a blob: URL of its bytes, kept for the page only once the image passed", async () => {
    const revoked: string[] = [];
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void revoked.push(url));
    try {
      // Past the blob length: a real PNG signature and header, then padding the decoder never reads.
      const bigPng = new Uint8Array((BLOB_URL_FROM_LENGTH / 4) * 3);
      bigPng.set(base64Bytes(tinyPngBase64));
      const bigAsset = imageAsset("image/png", bytesBase64(bigPng));
      const bigSnapshot = () => {
        const snapshot = imageSnapshot();
        snapshot.assets = [{ ...bigAsset }];
        return snapshot;
      };
      const sources: { dataUrl: string; source: string; bytes: Uint8Array | null }[] = [];
      const decodesAndRecords = (size: DecodedImage) => async (dataUrl: string, source: string) => {
        const blob = source.startsWith("blob:") ? await resolveObjectURL(source) : undefined;
        sources.push({ dataUrl, source, bytes: blob ? new Uint8Array(await blob.arrayBuffer()) : null });
        return size;
      };
      const tiny = { width: TINY_IMAGE_WIDTH, height: TINY_IMAGE_HEIGHT };
      const keeping = new SnapshotLoader({ decodeImage: decodesAndRecords(tiny), keepsImageUrls: true });
      const big = (await keeping.checkObject(bigSnapshot())).assets[0];
      const url = keeping.takeImageUrl(big);
      expect(sources).toEqual([{ dataUrl: big.dataUrl, source: url, bytes: bigPng }]);
      expect(url).toMatch(/^blob:/);
      expect(keeping.takeImageUrl(big)).toBeNull();
      // A small image is decoded from its data URL and keeps nothing.
      const small = (await keeping.checkObject(imageSnapshot())).assets[0];
      expect(sources[1]).toEqual({ dataUrl: small.dataUrl, source: small.dataUrl, bytes: null });
      expect(keeping.takeImageUrl(small)).toBeNull();
      expect(revoked).toEqual([]);

      // A refused image, or a loader that keeps no URLs, releases its URL at once.
      const refusing = new SnapshotLoader({ decodeImage: decodesAndRecords({ width: 9, height: 9 }), keepsImageUrls: true });
      const refused = bigSnapshot();
      await expect(refusing.checkObject(refused)).rejects.toThrow("图片尺寸元数据不一致。");
      expect(refusing.takeImageUrl((refused.assets as unknown as BackgroundAsset[])[0])).toBeNull();
      const plain = new SnapshotLoader({ decodeImage: decodesAndRecords(tiny) });
      expect(plain.takeImageUrl((await plain.checkObject(bigSnapshot())).assets[0])).toBeNull();
      expect(revoked).toEqual([sources[2].source, sources[3].source]);
    } finally {
      revoke.mockRestore();
    }
  }, 30_000);

  it.each<[string, () => Promise<DecodedImage>, string]>([
    ["the engine cannot decode it", async () => Promise.reject(new Error("EncodingError")), "图片损坏或无法解码，请重新选择。"],
    ["it decodes to nothing", decodesAs(0, 0), "图片损坏或无法解码，请重新选择。"],
    ["an edge over 16000 px", decodesAs(16001, 2), "图片超过 40 百万像素或单边 16000px 限制。"],
    ["over 40 million pixels", decodesAs(8000, 5001), "图片超过 40 百万像素或单边 16000px 限制。"],
    ["a different size", decodesAs(3, 3), "图片尺寸元数据不一致。"],
  ])("refused when %s", async (_case, decode, message) => {
    expect(await messageOf(imageSnapshot(), loader("zh-CN", decode))).toBe(message);
  });
});

describe("snapshot loader: language and text", () => {
  it("builds catalog messages in the page language at the moment of failure; rule messages stay Chinese", async () => {
    let locale: Locale = "en";
    const check = new SnapshotLoader({ decodeImage: decodesAs(), locale: () => locale });
    expect(await messageOf(changed((s) => (s.format = "x")), check)).toBe("This is not a Morvane backup.");
    expect(await messageOf(imageSnapshot(), new SnapshotLoader({ decodeImage: decodesAs(4, 2), locale: () => "en" }))).toBe(
      "Image dimensions do not match the metadata.",
    );
    expect(await messageOf(gradientSnapshot([item("a", 0, 0)]), check)).toBe(invalid("结束时间必须晚于开始时间"));
    locale = "zh-CN";
    expect(await messageOf(changed((s) => (s.format = "x")), check)).toBe("不是 Morvane 备份格式。");
  });

  it("checks a text's size and JSON before the object", async () => {
    const check = loader();
    await expect(check.checkText("{")).rejects.toThrow(UNREADABLE_JSON_MESSAGE);
    await expect(check.checkText(" ".repeat(SNAPSHOT_BYTE_LIMIT) + "{}")).rejects.toThrow(TOO_LARGE_MESSAGE);
    // Padding outside the object counts for the text but not for the re-serialized object.
    const padded = JSON.stringify(gradientSnapshot()) + " ".repeat(1024);
    await expect(check.checkText(padded)).resolves.toMatchObject({ format: "brastel.backup" });
    await expect(check.checkText("[]")).rejects.toThrow("不是 Morvane 备份格式。");
  });
});
