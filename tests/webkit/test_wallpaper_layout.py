"""The wallpaper page as users see it: the built page in real WebKit at display sizes,
measured through its own report and its layout, with screenshots in test-output/webkit/
(look at them: they are the product)."""

from __future__ import annotations

import base64
import copy
import json
import re
import struct
import time
import zlib
from pathlib import Path

import pytest

from harness import REPO, build_pages, static_server

CLOCK = (9, 5)  # 09:05: the second default item (09:00–10:30) is in progress


@pytest.fixture(scope="module")
def built_pages(tmp_path_factory) -> Path:
    """The real pages, built exactly as the program embeds them."""
    return build_pages(tmp_path_factory.mktemp("pages"))


@pytest.fixture(scope="module")
def wallpaper_url(built_pages):
    with static_server(built_pages) as url:
        yield f"{url}/wallpaper.html"


def program_content_policy() -> str:
    """The Content-Security-Policy the program sends with every page file."""
    header = (REPO / "src" / "base" / "app_config.hpp").read_text()
    declaration = re.search(r"content_security_policy\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", header)
    assert declaration, "content_security_policy not found in app_config.hpp"
    return "".join(re.findall(r'"([^"]*)"', declaration.group(1)))


def base_snapshot(locale: str = "zh-CN") -> dict:
    """The default document on the built-in gradient, in Chinese or English."""
    snapshot = json.loads((REPO / "src" / "defaults" / "base-document.json").read_text())
    if locale == "en":
        english = json.loads((REPO / "src" / "defaults" / "english-copy.json").read_text())
        snapshot["config"]["appearance"]["title"] = english["title"]
        snapshot["config"]["appearance"]["sideQuote"] = english["sideQuote"]
        for item in snapshot["config"]["schedule"]["items"]:
            if item["id"] in english["items"]:
                item["title"] = english["items"][item["id"]]["title"]
    return snapshot


def gradient_png(width: int, height: int, top: tuple[int, int, int], bottom: tuple[int, int, int]) -> bytes:
    """An RGB picture fading from `top` to `bottom` with a soft diagonal light."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = bytearray()
    for y in range(height):
        rows.append(0)
        t = y / (height - 1)
        for x in range(width):
            glow = 14 * (1 - abs(x / (width - 1) - t))
            rows.extend(min(255, max(0, round(a + (b - a) * t + glow))) for a, b in zip(top, bottom))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def with_picture(snapshot: dict, png: bytes, width: int, height: int) -> dict:
    snapshot = copy.deepcopy(snapshot)
    background = snapshot["config"]["appearance"]["background"]
    background.update(kind="image", assetId="test-picture")
    data = base64.b64encode(png).decode()
    snapshot["assets"] = [
        {"id": "test-picture", "mime": "image/png", "width": width, "height": height, "byteLength": len(png), "dataUrl": f"data:image/png;base64,{data}"}
    ]
    return snapshot


LIGHT_PICTURE = (gradient_png(320, 180, (236, 228, 206), (214, 226, 206)), 320, 180)
DARK_PICTURE = (gradient_png(320, 180, (22, 38, 52), (30, 48, 36)), 320, 180)
# Night sky over a bright shore: both dark and light areas, so the text needs the strongest outline.
MIXED_PICTURE = (gradient_png(320, 180, (10, 14, 20), (250, 248, 240)), 320, 180)

# Pins the page's clock at a time of day (it keeps running from there), so the posters
# are the same on every run.
FIX_CLOCK = """
const [hours, minutes] = arguments;
const RealDate = window.__realDate ?? Date;
window.__realDate = RealDate;
const target = new RealDate();
target.setHours(hours, minutes, 0, 0);
const offset = target.getTime() - RealDate.now();
class PinnedDate extends RealDate {
  constructor(...args) { if (args.length === 0) super(RealDate.now() + offset); else super(...args); }
  static now() { return RealDate.now() + offset; }
}
window.Date = PinnedDate;
"""


def open_poster(
    browser, url: str, width: int, height: int, locale: str, snapshot: dict | None = None, clock: tuple[int, int] = CLOCK
) -> dict:
    """Loads the page at width x height in the locale, optionally publishes a snapshot, and
    returns the first report of a drawn poster at the pinned time `clock`."""
    browser.navigate(url)
    browser.execute("localStorage.setItem('morvane.locale.v1', arguments[0]);", locale)
    browser.set_viewport_size(width, height)
    browser.navigate(url)
    browser.execute(FIX_CLOCK, *clock)
    generation = 1
    if snapshot is not None:
        generation = 2
        # As the host publishes: both globals, then the event (a page still starting reads the globals).
        browser.execute(
            "window.__BRASTEL_SNAPSHOT__ = arguments[0]; window.__BRASTEL_GENERATION__ = arguments[1];"
            "window.dispatchEvent(new CustomEvent('brastel:snapshot', {detail: {snapshot: arguments[0], generation: arguments[1]}}));",
            snapshot,
            generation,
        )
    clock_text = f"{clock[0]:02}:{clock[1]:02}"
    deadline = time.monotonic() + 20
    while True:
        report = browser.execute("return window.__BRASTEL_REPORT__ ?? null;")
        if report and report["generation"] == generation and report["phase"] not in ("loading", "error") and report["clockText"].endswith(clock_text):
            break
        assert time.monotonic() < deadline, f"no drawn poster reported: {report}"
        time.sleep(0.2)
    # The picture's tone is sampled asynchronously; give it a moment, then take a fresh report.
    time.sleep(0.5)
    browser.execute("window.dispatchEvent(new Event('focus'));")
    return browser.execute("return window.__BRASTEL_REPORT__;")


def scene_facts(browser) -> dict:
    return browser.execute(
        """
        const scene = document.querySelector('.wallpaper-scene');
        const box = (element) => { const r = element.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
        return {
          classes: scene.className,
          unit: getComputedStyle(scene).getPropertyValue('--u').trim(),
          columns: [...scene.querySelectorAll('.card-column')].map((column) => [...column.children].map(box)),
          scrollable: scene.scrollHeight > scene.clientHeight,
        };
        """
    )


# The overflow test of the page, element by element, for readable failures.
OVERFLOW_REASONS = """
const scene = document.querySelector('.wallpaper-scene');
const measured = ['.card-title', '.card-note', '.card-time', '.poster-title', '.poster-subtitle', '.side-quote',
  '.status-value', '.schedule-card', '.focus-title', '.focus-time', '.focus-remaining', '.focus-progress', '.side-small'];
const sceneBox = scene.getBoundingClientRect();
const reasons = [];
for (const element of scene.querySelectorAll(measured.join(','))) {
  if (!element.getClientRects().length) continue;
  const box = element.getBoundingClientRect();
  const container = element.closest('.schedule-card, .side-column, .poster-heading, .status-row');
  const outer = container && container.getBoundingClientRect();
  const found = [];
  if (element.scrollHeight - element.clientHeight > 2) found.push('content taller');
  if (element.scrollWidth - element.clientWidth > 2) found.push('content wider');
  if (box.bottom > sceneBox.bottom + 1 || box.right > sceneBox.right + 1 || box.left < sceneBox.left - 1) found.push('outside the scene');
  if (outer && (box.bottom > outer.bottom + 2 || box.right > outer.right + 2 || box.left < outer.left - 2 || box.top < outer.top - 2)) {
    found.push('outside ' + container.className.split(' ')[0]);
  }
  if (found.length) reasons.push(element.className.split(' ')[0] + ': ' + found.join(', '));
}
return reasons;
"""

def assert_fits(browser, report: dict) -> None:
    if report["overflow"]:
        raise AssertionError(f"the poster overflows: {browser.execute(OVERFLOW_REASONS)}")


WIDE = [
    (1920, 1080, "1px"),
    (3840, 2160, "1.4px"),
    (2560, 1080, "1px"),
    (1280, 720, f"{1280 / 1920}px"),
]


@pytest.mark.parametrize("locale", ["zh-CN", "en"])
@pytest.mark.parametrize(("width", "height", "unit"), WIDE)
def test_default_poster_fits_wide_displays(browser, wallpaper_url, width, height, unit, locale):
    report = open_poster(browser, wallpaper_url, width, height, locale)
    browser.screenshot(f"wallpaper-default-{locale}-{width}x{height}")
    facts = scene_facts(browser)
    assert report["width"] == width and report["height"] == height
    assert report["phase"] == "active" and report["activeId"] == "task-02"
    assert report["error"] is None
    assert "scene-narrow" not in facts["classes"]
    assert "has-background-image" in facts["classes"]
    assert facts["unit"] == unit
    assert_fits(browser, report)
    # Two columns of five cards that line up row by row.
    first, second = facts["columns"]
    assert len(first) == len(second) == 5
    for left, right in zip(first, second):
        assert abs(left[1] - right[1]) < 0.5 and abs(left[3] - right[3]) < 0.5


def default_poster_with_a_gap() -> dict:
    """The English default poster (built-in picture included) with a free half hour
    after the second item: 10:00–10:30."""
    snapshot = base_snapshot("en")
    asset = json.loads((REPO / "src" / "defaults" / "builtin-asset.json").read_text())
    snapshot["assets"] = [asset]
    snapshot["config"]["appearance"]["background"].update(kind="image", assetId=asset["id"])
    second = next(item for item in snapshot["config"]["schedule"]["items"] if item["id"] == "task-02")
    second["endMinute"] = 600
    return snapshot


# The focus title and the status row change with the phase, so each phase is its own poster.
PHASES = [
    ("before", (7, 30), False, "Your day starts soon"),
    ("active", CLOCK, False, "Deep work"),
    ("gap", (10, 10), True, "Free time"),
    ("after", (19, 0), False, "Your day is complete"),
]


@pytest.mark.parametrize(("phase", "clock", "with_gap", "focus"), PHASES, ids=[phase[0] for phase in PHASES])
@pytest.mark.parametrize(("width", "height"), [(1920, 1080), (1280, 720)])
def test_english_default_poster_fits_in_every_phase(browser, wallpaper_url, width, height, phase, clock, with_gap, focus):
    snapshot = default_poster_with_a_gap() if with_gap else None
    report = open_poster(browser, wallpaper_url, width, height, "en", snapshot, clock)
    browser.screenshot(f"wallpaper-phase-{phase}-en-{width}x{height}")
    assert report["phase"] == phase
    assert browser.execute("return document.querySelector('.focus-title').textContent;") == focus
    assert_fits(browser, report)
    # The quote keeps its two written lines.
    lines = browser.execute(
        "const quote = document.querySelector('.side-quote');"
        "return Math.round(quote.getBoundingClientRect().height / parseFloat(getComputedStyle(quote).lineHeight));"
    )
    assert lines == 2


# Widths of a piece of one line of an element's text (line `index`, its first `length`
# characters, all of them when null): as drawn, then in a probe with the element's font
# but only the named family, then with the element's own stack less that family.
TEXT_WIDTHS = """
const [selector, family, index, length] = arguments;
const element = document.querySelector(selector);
const text = element.firstChild;
const lines = text.textContent.split('\\n');
const start = lines.slice(0, index).reduce((sum, line) => sum + line.length + 1, 0);
const piece = lines[index].slice(0, length ?? undefined);
const range = document.createRange();
range.setStart(text, start);
range.setEnd(text, start + piece.length);
// A range that starts at a line break also has an empty box at the end of the line before.
const drawn = [...range.getClientRects()].reduce((sum, box) => sum + box.width, 0);
const style = getComputedStyle(element);
const probe = document.createElement('span');
probe.textContent = piece;
probe.style.cssText = 'position:absolute;left:-10000px;white-space:pre;';
for (const name of ['font-style', 'font-weight', 'font-size', 'letter-spacing', 'font-variant-numeric']) {
  probe.style.setProperty(name, style.getPropertyValue(name));
}
document.body.appendChild(probe);
const widthIn = (stack) => { probe.style.fontFamily = stack; return probe.getBoundingClientRect().width; };
const alone = widthIn(`"${family}"`);
const without = widthIn(style.fontFamily.split(',').filter((name) => !name.includes(family)).join(','));
probe.remove();
return {piece, drawn, alone, without, family: style.fontFamily};
"""


def text_widths(browser, selector: str, family: str, index: int = 0, length: int | None = None) -> dict:
    return browser.execute(TEXT_WIDTHS, selector, family, index, length)


BUNDLED_FACES = """
return [...document.fonts].filter((face) => face.family.includes('Morvane')).map(
  (face) => [face.family.replace(/"/g, ''), face.style, face.weight, face.status]);
"""


@pytest.mark.parametrize(
    ("selector", "family", "phase_clock"),
    [
        (".side-quote", "Morvane Text Serif", CLOCK),
        (".focus-title", "Morvane Text Serif", (7, 30)),  # "Your day starts soon", the longest
        (".poster-title", "Morvane Text Serif", CLOCK),
        (".poster-subtitle", "Morvane Display Serif", CLOCK),
        (".status-clock-value", "Morvane Display Serif", CLOCK),
        (".side-editorial", "Morvane Display Serif", CLOCK),
    ],
)
def test_english_serif_text_is_drawn_in_the_bundled_faces(browser, wallpaper_url, selector, family, phase_clock):
    open_poster(browser, wallpaper_url, 1920, 1080, "en", clock=phase_clock)
    loaded = browser.execute(BUNDLED_FACES)
    # Only the faces the poster uses are fetched, and every one of them arrived.
    assert loaded and all(status in ("loaded", "unloaded") for *_, status in loaded), loaded
    assert any(name == family and status == "loaded" for name, _, _, status in loaded), loaded
    widths = text_widths(browser, selector, family)
    assert family in widths["family"]
    assert abs(widths["drawn"] - widths["alone"]) < 0.5, widths
    # Not a face that happens to match: the fallback that drew it before is wider.
    assert widths["without"] > widths["alone"] * 1.03, widths


def test_bundled_faces_load_under_the_programs_content_policy(browser, built_pages):
    with static_server(built_pages, program_content_policy()) as url:
        report = open_poster(browser, f"{url}/wallpaper.html", 1920, 1080, "en")
        browser.screenshot("wallpaper-default-en-1920x1080-under-policy")
        loaded = browser.execute(BUNDLED_FACES)
    assert {(family, status) for family, _, _, status in loaded} >= {
        ("Morvane Text Serif", "loaded"),
        ("Morvane Display Serif", "loaded"),
    }, loaded
    assert_fits(browser, report)


def test_chinese_text_and_its_punctuation_stay_with_the_cjk_serif(browser, wallpaper_url):
    snapshot = base_snapshot("zh-CN")
    snapshot["config"]["appearance"]["sideQuote"] = "“专注”有时…\nFocus 时"
    open_poster(browser, wallpaper_url, 1920, 1080, "zh-CN", snapshot)
    browser.screenshot("wallpaper-cjk-quote-zh-CN-1920x1080")
    widths = text_widths(browser, ".side-quote", "Noto Serif CJK SC")
    # Curly quotes and the ellipsis are set full width, as in the CJK face alone.
    assert abs(widths["drawn"] - widths["alone"]) < 0.5, widths
    # Latin letters among the Chinese come from the bundled face.
    latin = text_widths(browser, ".side-quote", "Morvane Text Serif", 1, 5)
    assert latin["piece"] == "Focus" and abs(latin["drawn"] - latin["alone"]) < 0.5, latin


@pytest.mark.parametrize(("width", "height"), [(1279, 800), (1440, 719)])
@pytest.mark.parametrize("locale", ["zh-CN", "en"])
def test_narrow_displays_scroll_one_column_and_always_report_overflow(browser, wallpaper_url, width, height, locale):
    report = open_poster(browser, wallpaper_url, width, height, locale)
    browser.screenshot(f"wallpaper-default-{locale}-{width}x{height}")
    facts = scene_facts(browser)
    assert "scene-narrow" in facts["classes"]
    assert facts["unit"] == "1px"
    assert report["overflow"] is True
    assert facts["scrollable"]
    # Stacked groups: the second group starts below the first.
    first, second = facts["columns"]
    assert second[0][1] > first[-1][1] + first[-1][3]


@pytest.mark.parametrize(
    ("name", "picture", "tone"),
    [("light", LIGHT_PICTURE, "image-tone-light"), ("dark", DARK_PICTURE, "image-tone-dark")],
)
@pytest.mark.parametrize("locale", ["zh-CN", "en"])
def test_picture_backgrounds_set_the_ink_by_tone(browser, wallpaper_url, name, picture, tone, locale):
    snapshot = with_picture(base_snapshot(locale), *picture)
    report = open_poster(browser, wallpaper_url, 1920, 1080, locale, snapshot)
    browser.screenshot(f"wallpaper-picture-{name}-{locale}-1920x1080")
    facts = scene_facts(browser)
    assert tone in facts["classes"].split()
    ink = browser.execute("return getComputedStyle(document.querySelector('.poster-title')).color;")
    assert ink == ("rgb(20, 39, 27)" if name == "light" else "rgb(255, 253, 248)")
    assert_fits(browser, report)


def test_mixed_contrast_picture(browser, wallpaper_url):
    snapshot = with_picture(base_snapshot("zh-CN"), *MIXED_PICTURE)
    report = open_poster(browser, wallpaper_url, 1920, 1080, "zh-CN", snapshot)
    browser.screenshot("wallpaper-picture-mixed-zh-CN-1920x1080")
    classes = scene_facts(browser)["classes"].split()
    assert "image-contrast-mixed" in classes
    stroke = browser.execute("return getComputedStyle(document.querySelector('.poster-title')).webkitTextStrokeWidth;")
    assert stroke == "2.8px"
    assert_fits(browser, report)


def test_seven_items_line_up_in_two_columns(browser, wallpaper_url):
    snapshot = base_snapshot("zh-CN")
    snapshot["config"]["schedule"]["items"] = snapshot["config"]["schedule"]["items"][:7]
    report = open_poster(browser, wallpaper_url, 1920, 1080, "zh-CN", snapshot)
    browser.screenshot("wallpaper-seven-items-zh-CN-1920x1080")
    first, second = scene_facts(browser)["columns"]
    assert (len(first), len(second)) == (4, 3)
    for left, right in zip(first, second):
        assert abs(left[1] - right[1]) < 0.5 and abs(left[3] - right[3]) < 0.5
    assert_fits(browser, report)


def test_twelve_items_dense_anchored_left(browser, wallpaper_url):
    twelve = base_snapshot("zh-CN")
    twelve["config"]["appearance"]["anchor"] = "left"
    twelve["config"]["appearance"]["accent"] = "violet"
    twelve["config"]["schedule"]["items"] += [
        {"id": "task-11", "startMinute": 1080, "endMinute": 1140, "title": "晚餐", "icon": "meal"},
        {"id": "task-12", "startMinute": 1260, "endMinute": 1320, "title": "阅读\n读完一章", "icon": "book"},
    ]
    report = open_poster(browser, wallpaper_url, 1920, 1080, "zh-CN", twelve)
    browser.screenshot("wallpaper-twelve-items-left-zh-CN-1920x1080")
    facts = scene_facts(browser)
    assert {"scene-dense", "anchor-left"} <= set(facts["classes"].split())
    # Anchored left: the item columns stand left of the side column.
    side = browser.execute("return document.querySelector('.side-column').getBoundingClientRect().left;")
    assert facts["columns"][1][0][0] < side
    assert_fits(browser, report)


def test_centred_poster_without_side_column(browser, wallpaper_url):
    snapshot = base_snapshot("en")
    snapshot["config"]["appearance"]["anchor"] = "center"
    report = open_poster(browser, wallpaper_url, 1920, 1080, "en", snapshot)
    browser.screenshot("wallpaper-centred-en-1920x1080")
    hidden = browser.execute(
        "return ['.poster-kicker', '.side-column'].map((s) => getComputedStyle(document.querySelector(s)).display);"
    )
    assert hidden == ["none", "none"]
    assert_fits(browser, report)


def test_overflow_is_reported_for_text_that_does_not_fit(browser, wallpaper_url):
    snapshot = base_snapshot("zh-CN")
    snapshot["config"]["appearance"]["title"] = "W" * 24  # one unwrapped line wider than the heading
    report = open_poster(browser, wallpaper_url, 1280, 720, "zh-CN", snapshot)
    browser.screenshot("wallpaper-overflowing-title-zh-CN-1280x720")
    assert report["overflow"] is True
    assert browser.execute(OVERFLOW_REASONS) == ["poster-title: content wider"]
    snapshot["config"]["appearance"]["title"] = "短标题"
    assert open_poster(browser, wallpaper_url, 1280, 720, "zh-CN", snapshot)["overflow"] is False
