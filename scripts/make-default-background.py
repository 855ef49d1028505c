#!/usr/bin/python3
"""Draws the built-in wallpaper background: a light, warm paper-toned morning.

Everything is computed here (no source images), so the picture is ours and can be
re-made byte for byte: the grain comes from a fixed-seed hash, and cwebp with the
same settings gives the same file.

    /usr/bin/python3 scripts/make-default-background.py            # writes the .webp and builtin-asset.json
    /usr/bin/python3 scripts/make-default-background.py --png x.png # raw PNG only, for a look
    /usr/bin/python3 scripts/make-default-background.py --embed     # only refresh embedded_documents.inc

The program carries the three default JSON texts (base-document.json, english-copy.json,
builtin-asset.json) inside the executable through src/defaults/embedded_documents.inc,
which this script writes from those files; a unit test fails when the two disagree, so
after editing any of the JSON files run this with --embed.

Needs only Python's standard library and the `cwebp` tool (Debian package `webp`).
"""
import argparse
import base64
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

WIDTH, HEIGHT = 1672, 941
ASSET_ID = "morvane-bg-paper-morning-v1"
DEFAULTS = os.path.join(os.path.dirname(__file__), "..", "src", "defaults")
OUTPUT = os.path.join(DEFAULTS, ASSET_ID + ".webp")
ASSET_JSON = os.path.join(DEFAULTS, "builtin-asset.json")
EMBEDDED = os.path.join(DEFAULTS, "embedded_documents.inc")
EMBEDDED_TEXTS = [("base_document", "base-document.json"), ("english_copy", "english-copy.json"),
                  ("builtin_asset", "builtin-asset.json")]


def mix(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def smoothstep(e0, e1, x):
    t = (x - e0) / (e1 - e0)
    t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
    return t * t * (3.0 - 2.0 * t)


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


SKY_TOP = hex_rgb("#f4ede3")      # cool-ish morning paper at the top
SKY_LOW = hex_rgb("#f9eedd")      # warmer towards the horizon
SUN_GLOW = hex_rgb("#fde7c2")
SUN_CORE = hex_rgb("#fff6e6")
HAZE = hex_rgb("#f6e9d6")
# Hills from far to near: hazy sand, soft apricot, pale sage. All stay light so
# cards and text drawn over them keep their contrast.
HILLS = [
    (hex_rgb("#efe1cc"), 0.68, [(0.0024, 30.0, 0.3), (0.0061, 11.0, 1.9), (0.0140, 3.0, 0.7)]),
    (hex_rgb("#ebd5ba"), 0.77, [(0.0018, 40.0, 2.1), (0.0052, 13.0, 0.4), (0.0120, 3.5, 2.6)]),
    (hex_rgb("#e0d8bc"), 0.88, [(0.0013, 34.0, 4.0), (0.0041, 14.0, 1.1), (0.0097, 4.0, 0.2)]),
]
CLOUDS = [  # centre x, centre y, half width, half height, strength
    (0.62, 0.20, 0.20, 0.028, 0.55),
    (0.74, 0.25, 0.13, 0.020, 0.45),
    (0.16, 0.15, 0.15, 0.022, 0.40),
    (0.45, 0.31, 0.10, 0.014, 0.30),
]
SUN_X, SUN_Y, SUN_R = 0.30 * WIDTH, 0.40 * HEIGHT, 46.0


def grain(x, y):
    """Fixed-seed hash in [-1, 1): paper fibre noise that repeats exactly."""
    h = (x * 374761393 + y * 668265263) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    h ^= h >> 16
    return (h & 0xFFFF) / 32768.0 - 1.0


def ridge_heights(base, waves):
    return [
        HEIGHT * base - sum(amp * math.sin(freq * x + phase) for freq, amp, phase in waves)
        for x in range(WIDTH)
    ]


def render():
    ridges = [(colour, ridge_heights(base, waves)) for colour, base, waves in HILLS]
    rows = []
    for y in range(HEIGHT):
        v = y / (HEIGHT - 1)
        sky = mix(SKY_TOP, SKY_LOW, smoothstep(0.0, 0.75, v))
        row = bytearray()
        row.append(0)  # PNG filter type: none
        for x in range(WIDTH):
            u = x / (WIDTH - 1)
            c = sky
            # Morning light: a wide warm glow and a soft pale sun.
            dx, dy = x - SUN_X, y - SUN_Y
            d = math.sqrt(dx * dx + dy * dy)
            c = mix(c, SUN_GLOW, 0.55 * math.exp(-(d / 520.0) ** 2))
            c = mix(c, SUN_CORE, 0.85 * (1.0 - smoothstep(SUN_R - 2.0, SUN_R + 10.0, d)))
            # Thin clouds.
            for cx, cy, hw, hh, strength in CLOUDS:
                ex = (u - cx) / hw
                ey = (v - cy) / hh
                e = ex * ex + ey * ey
                if e < 4.0:
                    c = mix(c, (255.0, 252.0, 246.0), strength * math.exp(-e * 1.6))
            # Hills, far to near, with a haze band above each crest.
            for colour, heights in ridges:
                top = heights[x]
                if y > top - 40:
                    c = mix(c, HAZE, 0.25 * smoothstep(top - 40, top, y) * (1.0 - smoothstep(top, top + 1.5, y)))
                    cover = smoothstep(top - 0.75, top + 0.75, y)
                    if cover > 0.0:
                        # Lit from the sun's side, a touch deeper away from the crest.
                        shade = (1.0 - 0.04 * smoothstep(top, HEIGHT, y)) * (1.0 + 0.018 * math.exp(-((x - SUN_X) / 600.0) ** 2))
                        c = mix(c, (colour[0] * shade, colour[1] * shade, colour[2] * shade), cover)
            # Gentle vignette and paper grain.
            vig = 1.0 - 0.045 * ((u - 0.5) ** 2 * 2.2 + (v - 0.45) ** 2 * 1.6)
            g = grain(x, y) * 2.2 + grain(x // 3, y) * 1.2
            for ch in c:
                value = ch * vig + g
                row.append(0 if value < 0 else 255 if value > 255 else int(value + 0.5))
        rows.append(bytes(row))
    return b"".join(rows)


def write_png(path, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_embedded_texts():
    delimiter = "morvane_json"
    lines = ["// Generated by scripts/make-default-background.py from the JSON files beside it.",
             "// Do not edit: change the JSON files and run the script with --embed.",
             "// clang-format off"]
    for name, file_name in EMBEDDED_TEXTS:
        with open(os.path.join(DEFAULTS, file_name), encoding="utf-8") as f:
            text = f.read()
        if ")" + delimiter + '"' in text:
            raise SystemExit(f"{file_name} contains the raw string delimiter")
        lines.append(f'inline constexpr std::string_view {name} = R"{delimiter}({text}){delimiter}";')
    with open(EMBEDDED, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--png", help="write the uncompressed drawing as PNG to this path and stop")
    parser.add_argument("--output", default=OUTPUT)
    parser.add_argument("--embed", action="store_true", help="only rewrite embedded_documents.inc")
    args = parser.parse_args()
    if args.embed:
        write_embedded_texts()
        return 0
    raw = render()
    if args.png:
        write_png(args.png, raw)
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "background.png")
        write_png(png, raw)
        subprocess.run(["cwebp", "-quiet", "-preset", "photo", "-q", "90", "-m", "6", "-sharp_yuv",
                        "-metadata", "none", png, "-o", args.output], check=True)
    with open(args.output, "rb") as f:
        data = f.read()
    # The asset exactly as a snapshot's "assets" list carries it; the host and the
    # pages both read this file, so the picture and its metadata never drift apart.
    asset = {
        "id": ASSET_ID,
        "mime": "image/webp",
        "width": WIDTH,
        "height": HEIGHT,
        "byteLength": len(data),
        "dataUrl": "data:image/webp;base64," + base64.b64encode(data).decode("ascii"),
    }
    with open(ASSET_JSON, "w", encoding="utf-8") as f:
        json.dump(asset, f, indent=2)
        f.write("\n")
    write_embedded_texts()
    print(f"{os.path.normpath(args.output)}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
