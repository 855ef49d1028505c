"""The language gate, error line and selector as WebKit draws them."""

from __future__ import annotations

import pytest

from harness import wait_for

STYLE = """
const element = document.querySelector(arguments[0]);
if (!element) return null;
const style = getComputedStyle(element);
const box = element.getBoundingClientRect();
const result = {width: box.width, height: box.height, top: box.top, bottom: box.bottom};
for (const name of arguments[1]) result[name] = style.getPropertyValue(name);
return result;
"""


def px(value: str) -> float:
    assert value.endswith("px"), value
    return float(value[:-2])


def style(browser, selector, *names):
    return browser.execute(STYLE, selector, list(names))




@pytest.fixture
def language_page(browser, bundle_url):
    browser.navigate(f"{bundle_url}/locale.html")
    browser.set_viewport_size(1024, 640)
    wait_for(browser, "return window.localeUnderTest && window.localeUnderTest.waitingFor().includes('language_read');")
    return browser


def test_placeholder_until_settled_then_the_page_in_the_saved_language(language_page):
    page = language_page
    placeholder = style(
        page, ".locale-loading",
        "background-color", "color", "font-size", "font-weight", "line-height", "letter-spacing", "text-align",
        "display", "align-items", "justify-content",
    )
    assert placeholder["background-color"] == "rgb(246, 245, 239)"
    assert placeholder["color"] == "rgb(52, 67, 52)"
    assert (placeholder["font-size"], placeholder["font-weight"]) == ("24px", "600")
    assert px(placeholder["line-height"]) == pytest.approx(33.6, abs=0.01)
    assert px(placeholder["letter-spacing"]) == pytest.approx(0.48, abs=0.01)
    assert placeholder["height"] >= 640
    assert (placeholder["align-items"], placeholder["justify-content"]) == ("center", "center")
    assert page.execute("const p = document.querySelector('.locale-loading'); return [p.getAttribute('role'), p.getAttribute('aria-label'), p.textContent];") == ["status", "Morvane", "Morvane"]
    # Deferred: the page's own content does not exist yet.
    assert page.execute("return document.querySelector('.locale-content, .test-body');") is None
    page.screenshot("language-placeholder-1024x640")

    assert page.execute("return window.localeUnderTest.answer('language_read', {value: 'en'});")
    wait_for(page, "return document.querySelector('.test-body') !== null;")
    assert page.execute("return document.querySelector('.locale-loading');") is None
    assert style(page, ".locale-content", "display")["display"] == "contents"
    assert page.execute("return [document.documentElement.lang, document.title];") == ["en", "Morvane"]

    select = style(
        page, ".locale-selector select",
        "font-size", "font-weight", "border-top-width", "border-top-style", "border-top-color", "border-top-left-radius",
        "background-color", "color", "opacity",
    )
    assert (select["width"], select["height"] >= 36) == (112, True)
    assert (select["font-size"], select["font-weight"]) == ("12px", "600")
    assert (select["border-top-width"], select["border-top-style"], select["border-top-color"]) == ("1px", "solid", "rgb(220, 224, 228)")
    assert select["border-top-left-radius"] == "9px"
    assert (select["background-color"], select["color"], select["opacity"]) == ("rgb(255, 255, 255)", "rgb(38, 53, 74)", "1")
    assert page.execute("const s = document.querySelector('select'); return [s.value, s.disabled, s.getAttribute('aria-label')];") == ["en", False, "Interface language"]
    page.screenshot("language-settled-en-1024x640")


def test_read_failure_shows_the_error_line_in_the_provisional_language(language_page):
    page = language_page
    assert page.execute("return window.localeUnderTest.answer('language_read', {error: '语言设置损坏，原文件已保留。'});")
    wait_for(page, "return document.querySelector('.locale-error') !== null;")
    line = style(page, "main > .locale-error", "font-size", "line-height", "color")
    assert (line["font-size"], line["line-height"], line["color"]) == ("12px", "18px", "rgb(163, 71, 37)")
    assert page.execute("const e = document.querySelector('main > .locale-error'); return [e.tagName, e.getAttribute('role'), e.textContent];") == [
        "P", "alert", "无法读取语言选择，请重新选择语言。",
    ]
    assert page.execute("return [document.documentElement.lang, document.title];") == ["zh-CN", "墨岚时笺 / Morvane"]
    page.screenshot("language-read-failed-zh-CN-1024x640")


def test_selector_waits_while_busy_and_shows_a_failure_under_itself(language_page):
    page = language_page
    page.execute("window.localeUnderTest.answer('language_read', {value: 'zh-CN'});")
    wait_for(page, "const s = document.querySelector('select'); return s && !s.disabled;")
    page.execute("const s = document.querySelector('select'); s.value = 'en'; s.dispatchEvent(new Event('change', {bubbles: true}));")
    wait_for(page, "return document.querySelector('select').disabled;")
    busy = style(page, ".locale-selector select", "opacity", "cursor")
    assert (busy["opacity"], busy["cursor"]) == ("0.6", "wait")
    assert page.execute("return window.localeUnderTest.answer('language_set', {error: '无法保存语言设置。'});")
    wait_for(page, "return document.querySelector('.locale-selector .locale-error') !== null;")
    error = style(page, ".locale-selector .locale-error", "background-color", "border-top-color", "position", "font-size", "color")
    select = style(page, ".locale-selector select")
    assert error["width"] == 260
    assert (error["background-color"], error["border-top-color"]) == ("rgb(255, 246, 237)", "rgb(229, 198, 172)")
    assert error["position"] == "absolute" and error["top"] >= select["bottom"]
    assert (error["font-size"], error["color"]) == ("12px", "rgb(163, 71, 37)")
    assert page.execute("return [document.querySelector('select').value, document.querySelector('.locale-selector .locale-error').textContent];") == [
        "zh-CN", "无法保存语言设置。",
    ]
    page.screenshot("language-selector-failed-zh-CN-1024x640")
