import { useEffect, useState } from "react";

// Whether poster text over the user's picture needs light or dark ink. The picture is
// sampled once into 16 x 16 pixels; the tone is then re-evaluated cheaply on every drawing
// because brightness and the cream overlay change what the eye actually sees.

export const SAMPLE_SIZE = 16;

const PAPER = [242, 239, 229] as const;
const OVERLAY = [255, 253, 248] as const;

export interface ImageTone {
  tone: "light" | "dark";
  mixed: boolean;
}

export const DEFAULT_IMAGE_TONE: Readonly<ImageTone> = Object.freeze({ tone: "light", mixed: false });

function linear(w: number): number {
  return w <= 0.04045 ? w / 12.92 : ((w + 0.055) / 1.055) ** 2.4;
}

/**
 * Tone of RGBA pixels (4 bytes each) as seen through `brightness` and an overlay of
 * `overlayOpacity`, each pixel first composited over the paper colour.
 */
export function evaluateImageTone(pixels: ArrayLike<number>, brightness: number, overlayOpacity: number): ImageTone {
  const count = Math.floor(pixels.length / 4);
  if (count === 0) return DEFAULT_IMAGE_TONE;
  let dark = 0;
  let light = 0;
  let sum = 0;
  for (let i = 0; i < count; i += 1) {
    const alpha = pixels[i * 4 + 3]! / 255;
    const channel = (index: 0 | 1 | 2) => {
      const v = Math.min(255, (pixels[i * 4 + index]! * alpha + PAPER[index] * (1 - alpha)) * brightness);
      return linear((v * (1 - overlayOpacity) + OVERLAY[index] * overlayOpacity) / 255);
    };
    const luminance = 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
    if (luminance < 0.18) dark += 1;
    if (luminance > 0.7) light += 1;
    sum += luminance;
  }
  return {
    tone: sum / count < 0.4 ? "dark" : "light",
    mixed: dark >= count * 0.02 && light >= count * 0.02,
  };
}

/**
 * The 256 RGBA pixels of `source` drawn scaled into a 16 x 16 canvas, or null when the
 * picture cannot be loaded or read (the caller then keeps the light default).
 */
export async function samplePixels(source: string): Promise<Uint8ClampedArray | null> {
  try {
    const image = new Image();
    image.decoding = "async";
    image.src = source;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = SAMPLE_SIZE;
    canvas.height = SAMPLE_SIZE;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return null;
    context.drawImage(image, 0, 0, SAMPLE_SIZE, SAMPLE_SIZE);
    return context.getImageData(0, 0, SAMPLE_SIZE, SAMPLE_SIZE).data;
  } catch {
    return null;
  }
}

/**
 * The tone of the background picture, or null without one. Sampling happens once per
 * picture; until it has finished (or when it fails) the tone is the light default.
 */
export function useImageTone(source: string | null, brightness: number, overlayOpacity: number): ImageTone | null {
  const [sampled, setSampled] = useState<{ source: string; pixels: Uint8ClampedArray | null } | null>(null);
  useEffect(() => {
    if (!source) return;
    let current = true;
    void samplePixels(source).then((pixels) => {
      if (current) setSampled({ source, pixels });
    });
    return () => {
      current = false;
    };
  }, [source]);
  if (!source) return null;
  const pixels = sampled?.source === source ? sampled.pixels : null;
  return pixels ? evaluateImageTone(pixels, brightness, overlayOpacity) : DEFAULT_IMAGE_TONE;
}
