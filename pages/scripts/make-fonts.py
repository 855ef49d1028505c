#!/usr/bin/python3
"""Makes the poster's bundled Latin faces in src/wallpaper/fonts/.

The poster's serif faces are the macOS ones (Songti SC, Georgia). Elsewhere the page fell
back to much wider Latin letters and English text no longer fitted, so it carries two
faces of its own with close metrics, cut down to Latin and renamed:

- "Morvane Text Serif" from Liberation Serif (Times metrics, like Songti SC's Latin);
- "Morvane Display Serif" from TeX Gyre Pagella (Palatino, about as wide as Georgia).

Both licences (SIL OFL with the reserved name "Liberation"; GUST Font License) ask that a
modified font, and a subset is one, carry another name, so the family names and files are
our own; the copyright and licence texts stay in each font and beside the files.

Needs Debian's fonts-liberation2, fonts-texgyre, python3-fonttools and python3-brotli.
Run it again only to change the faces or the character set; the output is committed.
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

OUT = Path(__file__).resolve().parent.parent / "src" / "wallpaper" / "fonts"

LIBERATION = Path("/usr/share/fonts/truetype/liberation2")
TEX_GYRE = Path("/usr/share/texmf/fonts/opentype/public/tex-gyre")

# Western European letters, and the typographic punctuation English text uses.
LATIN = [
    (0x0020, 0x007E),
    (0x00A0, 0x017F),
    (0x2013, 0x2014),
    (0x2018, 0x201A),
    (0x201C, 0x201E),
    (0x2020, 0x2022),
    (0x2026, 0x2026),
    (0x2030, 0x2030),
    (0x2039, 0x203A),
    (0x20AC, 0x20AC),
    (0x2122, 0x2122),
]

# The Songti SC stand-in sits in front of the CJK serif: punctuation that Chinese text
# shares with Latin (middle dot, em dash, curly quotes, ellipsis) is left to the CJK face,
# which sets it full width as Songti SC does.
SHARED_WITH_CJK = {0x00B7, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026}

FACES = [
    # (file, family, style name, source, leave the CJK punctuation out)
    ("text-serif-regular.woff2", "Morvane Text Serif", "Regular", LIBERATION / "LiberationSerif-Regular.ttf", True),
    ("text-serif-bold.woff2", "Morvane Text Serif", "Bold", LIBERATION / "LiberationSerif-Bold.ttf", True),
    ("display-serif-regular.woff2", "Morvane Display Serif", "Regular", TEX_GYRE / "texgyrepagella-regular.otf", False),
    ("display-serif-italic.woff2", "Morvane Display Serif", "Italic", TEX_GYRE / "texgyrepagella-italic.otf", False),
]

LICENCES = [
    (Path("/usr/share/doc/fonts-liberation2/copyright"), "text-serif-LICENSE.txt"),
    (Path("/usr/share/texmf/doc/fonts/tex-gyre/GUST-FONT-LICENSE.txt"), "display-serif-LICENSE.txt"),
]


def code_points(without_cjk_punctuation: bool) -> list[int]:
    points = [point for first, last in LATIN for point in range(first, last + 1)]
    return [point for point in points if not (without_cjk_punctuation and point in SHARED_WITH_CJK)]


def unicode_range(points: list[int]) -> str:
    """The CSS unicode-range for the code points, as runs."""
    runs: list[tuple[int, int]] = []
    for point in sorted(points):
        if runs and point == runs[-1][1] + 1:
            runs[-1] = (runs[-1][0], point)
        else:
            runs.append((point, point))
    return ", ".join(f"U+{a:04X}" if a == b else f"U+{a:04X}-{b:04X}" for a, b in runs)


def rename(font: TTFont, family: str, style: str) -> None:
    """Gives the subset its own family name, as both licences require of a modified font."""
    names = font["name"]
    full = f"{family} {style}" if style != "Regular" else family
    postscript = f"{family.replace(' ', '')}-{style}"
    for record in list(names.names):
        if record.nameID in (16, 17, 18, 21, 22):
            names.removeNames(nameID=record.nameID)
    for name_id, value in ((1, family), (2, style), (3, f"Morvane;{postscript}"), (4, full), (6, postscript)):
        names.setName(value, name_id, 3, 1, 0x409)
        names.setName(value, name_id, 1, 0, 0)
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [postscript]
        top = cff.topDictIndex[0]
        top.FullName, top.FamilyName = full, family


def make(file: str, family: str, style: str, source: Path, without_cjk_punctuation: bool) -> None:
    options = subset.Options()
    options.flavor = "woff2"
    options.hinting = False  # the page is drawn at poster sizes; hints only add bytes
    options.desubroutinize = True
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]  # keep copyright and licence
    options.name_languages = [0x409]
    options.layout_features = ["kern", "liga", "onum", "lnum", "tnum", "pnum"]
    font = subset.load_font(str(source), options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=code_points(without_cjk_punctuation))
    subsetter.subset(font)
    rename(font, family, style)
    subset.save_font(font, str(OUT / file), options)
    print(f"{file}: {family} {style} from {source.name}, {(OUT / file).stat().st_size} bytes")


def main() -> int:
    missing = [str(path) for *_, path, _ in FACES if not path.exists()] + [str(path) for path, _ in LICENCES if not path.exists()]
    if missing:
        print("missing (apt-get install fonts-liberation2 fonts-texgyre):", *missing, sep="\n  ", file=sys.stderr)
        return 1
    OUT.mkdir(parents=True, exist_ok=True)
    for face in FACES:
        make(*face)
    for source, name in LICENCES:
        shutil.copyfile(source, OUT / name)
    print("unicode-range beside the CJK serif:", unicode_range(code_points(True)))
    print("unicode-range elsewhere:", unicode_range(code_points(False)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
