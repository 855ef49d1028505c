import { catalogFor } from "../i18n/messages";
import { getLocale, type Locale } from "../i18n/locale-store";
import { BACKUP_VALIDATION_PREFIX } from "../i18n/translate";
import { snapshotSchema } from "./schema";
import type { BackgroundAsset, ImageMime, Snapshot } from "./types";

export const SNAPSHOT_BYTE_LIMIT = 15 * 1024 * 1024;
export const TOO_LARGE_MESSAGE = "桌面配置不能超过 15 MiB。";
export const UNREADABLE_JSON_MESSAGE = "无法读取 JSON 配置，请选择完整的 Morvane 备份。";
const VALIDATION_SUFFIX = "。原配置未更改。";

const MAX_DECODED_EDGE = 16_000;
const MAX_DECODED_PIXELS = 40_000_000;

/** The one message a refused snapshot carries. */
export class SnapshotRejected extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SnapshotRejected";
  }
}

export interface DecodedImage {
  readonly width: number;
  readonly height: number;
}

/**
 * Decodes an image given as its data URL, loading it from `source` (that data URL or a blob:
 * URL of the same bytes); rejects when the engine cannot decode it.
 */
export type ImageDecoder = (dataUrl: string, source: string) => Promise<DecodedImage>;

/**
 * A data: URL longer than this is loaded through a blob: URL of its bytes: a data: URL of
 * many megabytes costs the engine (and the host's main thread) seconds of URL handling,
 * while a blob: load costs a round trip between the engine's processes that only pays off
 * for big pictures.
 */
export const BLOB_URL_FROM_LENGTH = 1024 * 1024;

/** The web engine's own decoder: the only way to know the pixels really are an image. */
export const decodeImageInPage: ImageDecoder = async (_dataUrl, source) => {
  const image = new Image();
  image.decoding = "async";
  image.src = source;
  await image.decode();
  return { width: image.naturalWidth, height: image.naturalHeight };
};

/** UTF-8 size without building the bytes; a lone surrogate counts as the three bytes of U+FFFD. */
export function utf8ByteLength(text: string): number {
  let bytes = 0;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        index += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

const DATA_URL = /^data:(image\/webp|image\/jpeg|image\/png);base64,([A-Za-z0-9+/]*={0,2})$/;

/** The engine's own Base64 decoder where it has one (WebKit does; Node 20 does not). */
const nativeBase64 = (
  Uint8Array as unknown as {
    fromBase64?: (text: string, options: { lastChunkHandling: "strict" }) => Uint8Array<ArrayBuffer>;
  }
).fromBase64?.bind(Uint8Array);

function startsWith(bytes: Uint8Array, prefix: readonly number[], at = 0): boolean {
  return bytes.length >= at + prefix.length && prefix.every((byte, index) => bytes[at + index] === byte);
}

const ascii = (text: string) => [...text].map((char) => char.charCodeAt(0));

/** The type the first bytes announce, or null. */
export function sniffImageMime(bytes: Uint8Array): ImageMime | null {
  if (startsWith(bytes, [137, 80, 78, 71, 13, 10, 26, 10])) return "image/png";
  if (startsWith(bytes, [255, 216, 255])) return "image/jpeg";
  if (startsWith(bytes, ascii("RIFF")) && startsWith(bytes, ascii("WEBP"), 8)) return "image/webp";
  return null;
}

export interface SnapshotLoaderOptions {
  decodeImage?: ImageDecoder;
  /** The language catalog messages are built in, read at the moment of failure. */
  locale?: () => Locale;
  /**
   * Keeps the blob: URL of each passed big image for `takeImageUrl`, so a page shows the
   * picture the engine has just decoded from its memory cache instead of loading it again.
   */
  keepsImageUrls?: boolean;
}

/**
 * The page's full check of a snapshot, shared by the control page and the wallpaper page.
 * It never changes its input and stops at the first failure with one message.
 */
export class SnapshotLoader {
  private readonly decodeImage: ImageDecoder;
  private readonly locale: () => Locale;
  private readonly keepsImageUrls: boolean;
  private readonly keptImageUrls = new WeakMap<BackgroundAsset, string>();

  constructor(options: SnapshotLoaderOptions = {}) {
    this.decodeImage = options.decodeImage ?? decodeImageInPage;
    this.locale = options.locale ?? getLocale;
    this.keepsImageUrls = options.keepsImageUrls ?? false;
  }

  /** A snapshot file or delivery as text: measured, parsed, then checked as an object. */
  async checkText(text: string): Promise<Snapshot> {
    if (utf8ByteLength(text) > SNAPSHOT_BYTE_LIMIT) throw new SnapshotRejected(TOO_LARGE_MESSAGE);
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      throw new SnapshotRejected(UNREADABLE_JSON_MESSAGE);
    }
    return this.checkObject(value);
  }

  async checkObject(value: unknown): Promise<Snapshot> {
    let serialized: string | undefined;
    try {
      serialized = JSON.stringify(value);
    } catch {
      // A cycle or a BigInt cannot be a snapshot; it is refused like one that gives nothing.
      serialized = undefined;
    }
    if (serialized === undefined || utf8ByteLength(serialized) > SNAPSHOT_BYTE_LIMIT) {
      throw new SnapshotRejected(TOO_LARGE_MESSAGE);
    }
    const record = typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
    if (!record || !("format" in record) || record.format !== "brastel.backup") throw this.rejected("backup", "text5");
    if (!("schemaVersion" in record) || record.schemaVersion !== 1) throw this.rejected("backup", "text6");

    const parsed = snapshotSchema.safeParse(value);
    if (!parsed.success) {
      throw new SnapshotRejected(`${BACKUP_VALIDATION_PREFIX}${parsed.error.issues[0].message}${VALIDATION_SUFFIX}`);
    }
    const snapshot = parsed.data;
    const background = snapshot.config.appearance.background;
    if (background.kind === "gradient" && snapshot.assets.length > 0) throw this.rejected("backup", "text7");
    if (background.kind === "image" && (snapshot.assets.length !== 1 || snapshot.assets[0].id !== background.assetId)) {
      throw this.rejected("backup", "text8");
    }
    for (const asset of snapshot.assets) await this.checkAsset(asset);
    return snapshot;
  }

  /**
   * Hands over the blob: URL of a big asset of a snapshot this loader returned, once; the
   * caller revokes it. Null for any other asset or when this loader keeps no URLs.
   */
  takeImageUrl(asset: BackgroundAsset): string | null {
    const url = this.keptImageUrls.get(asset) ?? null;
    this.keptImageUrls.delete(asset);
    return url;
  }

  private async checkAsset(asset: BackgroundAsset): Promise<void> {
    const bytes = this.checkDataUrl(asset);
    if (sniffImageMime(bytes) !== asset.mime) throw this.rejected("normalizeImage", "text3");
    if (asset.dataUrl.length < BLOB_URL_FROM_LENGTH) {
      await this.checkDecodedImage(asset, asset.dataUrl);
      return;
    }
    const blobUrl = URL.createObjectURL(new Blob([bytes], { type: asset.mime }));
    let kept = false;
    try {
      await this.checkDecodedImage(asset, blobUrl);
      if (this.keepsImageUrls) {
        this.keptImageUrls.set(asset, blobUrl);
        kept = true;
      }
    } finally {
      if (!kept) URL.revokeObjectURL(blobUrl);
    }
  }

  private async checkDecodedImage(asset: BackgroundAsset, source: string): Promise<void> {
    let decoded: DecodedImage;
    try {
      decoded = await this.decodeImage(asset.dataUrl, source);
    } catch {
      throw this.rejected("normalizeImage", "text2");
    }
    if (!(decoded.width > 0 && decoded.height > 0)) throw this.rejected("normalizeImage", "text2");
    if (decoded.width > MAX_DECODED_EDGE || decoded.height > MAX_DECODED_EDGE || decoded.width * decoded.height > MAX_DECODED_PIXELS) {
      throw this.rejected("normalizeImage", "text4");
    }
    if (decoded.width !== asset.width || decoded.height !== asset.height) throw this.rejected("normalizeImage", "text5");
  }

  /** The image bytes, once the data URL is canonical Base64 of the declared type and size. */
  private checkDataUrl(asset: BackgroundAsset): Uint8Array<ArrayBuffer> {
    const match = DATA_URL.exec(asset.dataUrl);
    if (!match || match[1] !== asset.mime || match[2].length % 4 !== 0) throw this.rejected("backup", "text1");
    const base64 = match[2];
    if (nativeBase64) {
      // One pass in the engine: the text is already known to be whole chunks of the Base64
      // alphabet with its padding, so only stray bits in the last chunk can make it fail.
      let bytes: Uint8Array<ArrayBuffer>;
      try {
        bytes = nativeBase64(base64, { lastChunkHandling: "strict" });
      } catch {
        throw this.rejected("backup", "text3");
      }
      if (bytes.length !== asset.byteLength) throw this.rejected("backup", "text4");
      return bytes;
    }
    let binary: string;
    try {
      binary = atob(base64);
    } catch {
      throw this.rejected("backup", "text2");
    }
    // atob ignores stray bits in the last character; only canonical Base64 is accepted.
    if (btoa(binary) !== base64) throw this.rejected("backup", "text3");
    if (binary.length !== asset.byteLength) throw this.rejected("backup", "text4");
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    return bytes;
  }

  private rejected<S extends "backup" | "normalizeImage">(section: S, key: keyof ReturnType<typeof catalogFor>[S]): SnapshotRejected {
    return new SnapshotRejected(catalogFor(this.locale())[section][key] as string);
  }
}

/** The loader of this page, decoding images with the web engine. */
export const snapshotLoader = new SnapshotLoader();
