"""The page's snapshot loader decoding real images in WebKit."""

from __future__ import annotations

import base64
import copy

import pytest

from generated_images import b64, grey_png
from webdriver_client import PageError


@pytest.fixture
def loader_page(browser, bundle_url):
    browser.navigate(f"{bundle_url}/loader.html")
    browser.set_script_timeout(60)
    browser.wait_until_true("document.body.dataset.ready === 'true' && typeof window.loaderUnderTest === 'object'",
                            message="the loader test page")
    return browser


def check(page, snapshot, locale="zh-CN"):
    return page.call_async("window.loaderUnderTest.checkObject(args[0], args[1])", snapshot, locale)


def refusal(page, snapshot, locale="zh-CN") -> str:
    with pytest.raises(PageError) as refused:
        check(page, snapshot, locale)
    return str(refused.value)


def with_image(page, mime: str, data: bytes, width: int, height: int):
    snapshot = page.call_async("window.loaderUnderTest.defaultSnapshot('zh-CN')")
    asset = snapshot["assets"][0]
    asset.update(mime=mime, width=width, height=height, byteLength=len(data), dataUrl=f"data:{mime};base64,{b64(data)}")
    return snapshot


@pytest.mark.parametrize("locale", ["zh-CN", "en"])
def test_default_snapshot_and_its_builtin_picture_decode(loader_page, locale):
    snapshot = loader_page.call_async("window.loaderUnderTest.defaultSnapshot(args[0])", locale)
    assert check(loader_page, snapshot, locale) == snapshot


def test_small_real_images_of_every_type_are_accepted(loader_page):
    tiny = loader_page.execute("return window.loaderUnderTest.tinyImages;")
    for mime, text in tiny.items():
        snapshot = with_image(loader_page, mime, base64.b64decode(text), 3, 2)
        assert check(loader_page, snapshot)["assets"][0]["mime"] == mime


@pytest.mark.parametrize(
    ("case", "damage"),
    [
        ("PNG signature then noise", lambda png, jpeg, webp: (png[:8] + bytes(range(200)), "image/png")),
        ("PNG cut inside its header", lambda png, jpeg, webp: (png[:20], "image/png")),
        ("JPEG markers only", lambda png, jpeg, webp: (jpeg[:3] + b"\x00" * 40, "image/jpeg")),
        ("WebP header without a picture", lambda png, jpeg, webp: (webp[:12] + b"VP8 " + b"\x00" * 20, "image/webp")),
    ],
)
def test_damaged_image_is_refused(loader_page, case, damage):
    tiny = {mime: base64.b64decode(text) for mime, text in loader_page.execute("return window.loaderUnderTest.tinyImages;").items()}
    data, mime = damage(tiny["image/png"], tiny["image/jpeg"], tiny["image/webp"])
    snapshot = with_image(loader_page, mime, data, 3, 2)
    assert refusal(loader_page, snapshot) == "图片损坏或无法解码，请重新选择。"
    assert refusal(loader_page, snapshot, "en") == "Image damaged or undecodable. Choose another image."


@pytest.mark.parametrize(("width", "height"), [(4, 2), (3, 3), (2, 3)])
def test_declared_size_must_match_the_decoded_size(loader_page, width, height):
    png = base64.b64decode(loader_page.execute("return window.loaderUnderTest.tinyImages['image/png'];"))
    snapshot = with_image(loader_page, "image/png", png, width, height)
    assert refusal(loader_page, snapshot) == "图片尺寸元数据不一致。"
    assert refusal(loader_page, snapshot, "en") == "Image dimensions do not match the metadata."


def test_builtin_picture_with_a_wrong_declared_size(loader_page):
    snapshot = loader_page.call_async("window.loaderUnderTest.defaultSnapshot('en')")
    snapshot["assets"][0]["height"] = 940
    assert refusal(loader_page, snapshot, "en") == "Image dimensions do not match the metadata."


@pytest.mark.parametrize(("width", "height"), [(16001, 1), (1, 16001), (6400, 6400)])
def test_decoded_size_limits(loader_page, width, height):
    # The declared size is within the format's bounds; only decoding reveals the real one.
    snapshot = with_image(loader_page, "image/png", grey_png(width, height), 3840, 2160)
    assert refusal(loader_page, snapshot) == "图片超过 40 百万像素或单边 16000px 限制。"


def test_largest_declared_picture_decodes(loader_page):
    snapshot = with_image(loader_page, "image/png", grey_png(3840, 3840), 3840, 3840)
    assert check(loader_page, snapshot)["assets"][0]["width"] == 3840


def test_text_check_runs_in_the_page(loader_page):
    snapshot = loader_page.call_async("window.loaderUnderTest.defaultSnapshot('en')")
    import json

    checked = loader_page.call_async("window.loaderUnderTest.checkText(args[0], 'en')", json.dumps(snapshot))
    assert checked == snapshot
    broken = copy.deepcopy(snapshot)
    broken["config"]["schedule"]["items"][1]["startMinute"] = 520
    with pytest.raises(PageError) as refused:
        loader_page.call_async("window.loaderUnderTest.checkText(args[0], 'en')", json.dumps(broken))
    assert str(refused.value) == "备份校验失败：第 1 项与第 2 项时间重叠，请调整后保存。。原配置未更改。"


@pytest.mark.parametrize(
    ("case", "tail", "refused"),
    [
        ("a picture followed by a MiB of padding", lambda png: png + b"\x00" * (1 << 20), None),
        ("a PNG signature then a MiB of noise", lambda png: png[:8] + bytes(range(256)) * 4096, "图片损坏或无法解码，请重新选择。"),
    ],
)
def test_picture_over_a_mib_is_checked_like_a_small_one(loader_page, case, tail, refused):
    # A data URL this long is decoded through a blob: URL of its bytes.
    png = base64.b64decode(loader_page.execute("return window.loaderUnderTest.tinyImages['image/png'];"))
    snapshot = with_image(loader_page, "image/png", tail(png), 3, 2)
    if refused:
        assert refusal(loader_page, snapshot) == refused
    else:
        assert check(loader_page, snapshot)["assets"][0]["byteLength"] == len(tail(png))


def with_last_data_character(snapshot, change):
    asset = snapshot["assets"][0]
    head, text = asset["dataUrl"].split(",", 1)
    asset["dataUrl"] = f"{head},{change(text)}"
    return snapshot


def stray_bits(text: str) -> str:
    """The same bytes with a padding bit set: the last character before "=" moves one place."""
    end = len(text.rstrip("="))
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    return text[:end - 1] + alphabet[alphabet.index(text[end - 1]) + 1] + text[end:]


@pytest.mark.parametrize(("case", "change", "declared", "refused"), [
    ("canonical", lambda text: text, 0, None),
    ("stray bits in the last character", stray_bits, 0, "背景 Base64 编码无效。"),
    ("padding missing", lambda text: text.rstrip("="), 0, "背景 Base64 或 MIME 无效。"),
    ("a byte more declared", lambda text: text, 1, "背景大小元数据不一致。"),
])
def test_base64_of_a_picture_is_read_as_strictly_in_the_engine(loader_page, case, change, declared, refused):
    # Text lengths that leave padding bits: a picture of 3n + 1 bytes.
    png = base64.b64decode(loader_page.execute("return window.loaderUnderTest.tinyImages['image/png'];"))
    data = png + b"\x00" * ((1 - len(png)) % 3)
    snapshot = with_last_data_character(with_image(loader_page, "image/png", data, 3, 2), change)
    snapshot["assets"][0]["byteLength"] += declared
    if refused:
        assert refusal(loader_page, snapshot) == refused, case
    else:
        assert check(loader_page, snapshot)["assets"][0]["byteLength"] == len(data)
