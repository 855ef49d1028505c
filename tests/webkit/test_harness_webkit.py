"""The harness itself: viewport sizing and screenshots in MiniBrowser."""

from __future__ import annotations

import struct

import pytest


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize(("width", "height"), [(1280, 720), (800, 600), (1920, 1080)])
def test_viewport_size_and_screenshot(browser, bundle_url, width, height):
    browser.navigate(f"{bundle_url}/loader.html")
    browser.set_viewport_size(width, height)
    assert browser.execute("return [innerWidth, innerHeight, document.visibilityState];") == [width, height, "visible"]
    path = browser.screenshot(f"harness-{width}x{height}")
    # The screenshot is of the page's viewport, in device pixels.
    ratio = browser.execute("return devicePixelRatio;")
    assert png_size(path.read_bytes()) == (round(width * ratio), round(height * ratio))


def test_animation_frames_run(browser, bundle_url):
    browser.navigate(f"{bundle_url}/loader.html")
    frames = browser.call_async(
        "new Promise(done => { let n = 0; const tick = () => (++n === 3 ? done(n) : requestAnimationFrame(tick)); requestAnimationFrame(tick); })"
    )
    assert frames == 3
