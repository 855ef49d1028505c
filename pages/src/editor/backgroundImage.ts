// A picture the user picks becomes the snapshot's one background asset. It passes the
// same rules the desktop's loader applies (type from the bytes, at most 8 MiB, at most
// 3840 px a side); a larger picture, however many pixels it has, is scaled down and
// re-encoded first. Only a picture the browser cannot decode is refused.

import { catalogFor } from "../shared/i18n/messages";
import { SnapshotLoader, sniffImageMime, type DecodedImage } from "../shared/snapshot/loader";
import type { BackgroundAsset, ImageMime, Snapshot } from "../shared/snapshot/types";
import { touched } from "./scheduleEdit";

export const ASSET_BYTE_LIMIT = 8 * 1024 * 1024;
export const ASSET_EDGE_LIMIT = 3840;
const SCALED_QUALITY = 0.88;

export const NOT_AN_IMAGE = "请选择 PNG、JPEG 或 WebP 图片。";
export const IMAGE_TOO_LARGE_TO_SHRINK = "图片缩小后仍超过 8 MiB，请选择更小的图片。";
export const BACKGROUND_ASSET_ID = "editor-background";

/** Turns a decoded picture into smaller bytes; the browser does it with a canvas. */
export type Shrinker = (bytes: Uint8Array, mime: ImageMime, width: number, height: number) => Promise<Uint8Array>;

export interface ImageTools {
  decode(bytes: Uint8Array, mime: ImageMime): Promise<DecodedImage>;
  shrink: Shrinker;
}

function base64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let index = 0; index < bytes.length; index += chunk) {
    binary += String.fromCharCode(...bytes.subarray(index, index + chunk));
  }
  return btoa(binary);
}

export function dataUrlOf(bytes: Uint8Array, mime: ImageMime): string {
  return `data:${mime};base64,${base64(bytes)}`;
}

/** The largest size inside the edge limit with the same proportions. */
export function fittedSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, ASSET_EDGE_LIMIT / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

function rejected(key: "text2" | "text3"): Error {
  return new Error(catalogFor("zh-CN").normalizeImage[key]);
}

/** The picture as a background asset within the snapshot's limits, or an error to show. */
export async function backgroundAssetFromBytes(bytes: Uint8Array, tools: ImageTools): Promise<BackgroundAsset> {
  const mime = sniffImageMime(bytes);
  if (mime === null) throw new Error(NOT_AN_IMAGE);
  let decoded: DecodedImage;
  try {
    decoded = await tools.decode(bytes, mime);
  } catch {
    throw rejected("text2");
  }
  if (!(decoded.width > 0 && decoded.height > 0)) throw rejected("text2");
  let finalBytes = bytes;
  let finalMime = mime;
  let size = { width: decoded.width, height: decoded.height };
  if (bytes.length > ASSET_BYTE_LIMIT || decoded.width > ASSET_EDGE_LIMIT || decoded.height > ASSET_EDGE_LIMIT) {
    size = fittedSize(decoded.width, decoded.height);
    finalBytes = await tools.shrink(bytes, mime, size.width, size.height);
    finalMime = sniffImageMime(finalBytes) ?? mime;
    if (finalBytes.length > ASSET_BYTE_LIMIT) throw new Error(IMAGE_TOO_LARGE_TO_SHRINK);
  }
  return {
    id: BACKGROUND_ASSET_ID,
    mime: finalMime,
    width: size.width,
    height: size.height,
    byteLength: finalBytes.length,
    dataUrl: dataUrlOf(finalBytes, finalMime),
  };
}

/**
 * The snapshot with this picture as its background, after the desktop's own loader has
 * accepted the result, so what the editor keeps is always deliverable.
 */
export async function withBackgroundImage(snapshot: Snapshot, asset: BackgroundAsset, loader: SnapshotLoader): Promise<Snapshot> {
  const next = touched(snapshot, (draft) => {
    draft.assets = [asset];
    draft.config.appearance.background.kind = "image";
    draft.config.appearance.background.assetId = asset.id;
  });
  return loader.checkObject(next);
}

/** Back to the built-in gradient; the picture is dropped, as a gradient may carry none. */
export function withGradient(snapshot: Snapshot): Snapshot {
  return touched(snapshot, (draft) => {
    draft.assets = [];
    draft.config.appearance.background.kind = "gradient";
    draft.config.appearance.background.assetId = null;
  });
}

/** The browser's tools: the engine decodes, a canvas scales down and writes a JPEG. */
export const browserImageTools: ImageTools = {
  async decode(bytes, mime) {
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
    try {
      const image = new Image();
      image.src = url;
      await image.decode();
      return { width: image.naturalWidth, height: image.naturalHeight };
    } finally {
      URL.revokeObjectURL(url);
    }
  },
  async shrink(bytes, mime, width, height) {
    // The decoder scales while it decodes where it can, so a huge photo never sits in memory whole.
    const blob = new Blob([bytes as BlobPart], { type: mime });
    const bitmap = await createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: "high" }).catch(() => createImageBitmap(blob));
    try {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d");
      if (!context) throw rejected("text2");
      context.drawImage(bitmap, 0, 0, width, height);
      const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", SCALED_QUALITY));
      if (!blob) throw rejected("text2");
      return new Uint8Array(await blob.arrayBuffer());
    } finally {
      bitmap.close();
    }
  },
};
