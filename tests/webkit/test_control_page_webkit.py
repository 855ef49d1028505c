"""The control window's page as WebKit draws it, with a scripted host (pages/test-webkit/control.html).

Every state is drawn at the window's own size (760 x 750) and at a narrow width, in both
languages; the screenshots stay in test-output/webkit/ as control-<state>-<lang>-<size>.png.
"""

from __future__ import annotations

import hashlib
import json
import time

import pytest

from harness import wait_for

WINDOW = (760, 750)
NARROW = (560, 750)

TEXTS = {
    "zh-CN": {
        "title": "墨岚时笺",
        "notice": "此页面需要在 Morvane Desktop 中打开。浏览器只能查看界面，不能创建桌面窗口。",
        "rendered 2/2": "2 / 2 已渲染",
        "rendered 1/2": "1 / 2 已渲染",
        "rendered 0/2": "0 / 2 已渲染",
        "waiting": "等待客户端",
        "ready": "已渲染",
        "failed": "未通过",
        "paused": "已暂停",
        "pause": "暂停桌面显示",
        "resume": "恢复桌面显示",
        "startup on": "已设置登录启动",
        "startup off": "未开启",
        "edit": "修改日程",
        "import": "导入现有 JSON 备份",
        "error line": "桌面海报窗口不可用。；渲染心跳超时，正在重新加载",
        "startup error": "系统未能更新登录启动设置，请在系统登录项中允许 Morvane。",
        "main screen": "DP-1 · 主屏",
        "main size 2x": "2560 × 1440逻辑像素 ·2.0×",
        "connected": "已连接",
        "not connected": "等待首次连接",
        "unpaired hint": "从网站点击「应用到桌面」，安装一次并确认连接。之后无需选择文件或保存位置。",
        "offer title": "允许这个网站应用到桌面？",
        "offer fetched": "请确认发起连接的网站。",
        "allow": "允许连接这个网站",
        "cancel": "取消连接",
        "disconnect": "断开网站连接",
        "applying": "正在应用网站日程…",
    },
    "en": {
        "title": "Morvane",
        "notice": "Open this page in Morvane Desktop. A browser can preview the interface but cannot create desktop windows.",
        "rendered 2/2": "2 / 2 rendered",
        "rendered 1/2": "1 / 2 rendered",
        "rendered 0/2": "0 / 2 rendered",
        "waiting": "Waiting for client",
        "ready": "Rendered",
        "failed": "Needs attention",
        "paused": "Paused",
        "pause": "Pause desktop",
        "resume": "Resume desktop",
        "startup on": "Launch at login enabled",
        "startup off": "Off",
        "edit": "Edit schedule",
        "import": "Import a JSON backup",
        "error line": "Desktop wallpaper window unavailable.; Rendering heartbeat timed out. Reloading…",
        "startup error": "The system could not update launch at login. Allow Morvane in system login items.",
        "main screen": "DP-1 · Primary",
        "main size 2x": "2560 × 1440 logical pixels · 2.0×",
        "connected": "Connected",
        "not connected": "Waiting for first connection",
        "unpaired hint": "Click ‘Apply to desktop’ on the website. Install and confirm once, then update without choosing files or folders.",
        "offer title": "Allow this website to update your desktop?",
        "offer fetched": "Confirm the website requesting this connection.",
        "allow": "Allow this website",
        "cancel": "Cancel connection",
        "disconnect": "Disconnect website",
        "applying": "Applying the website schedule…",
    },
}

# What the page shows, read in one go so that every assertion looks at the same frame.
STATE = """
const text = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());
const visible = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
const shell = document.querySelector('.control-shell');
const style = getComputedStyle(shell);
return {
  title: text('h1')[0],
  notice: text('.control-notice'),
  meta: text('.control-displays .control-panel-meta')[0],
  startupMeta: text('.control-startup .control-panel-meta')[0],
  startupAlert: text('.control-startup [role="alert"]'),
  startupBox: (() => { const b = document.querySelector('.control-startup input'); return {checked: b.checked, disabled: b.disabled}; })(),
  badges: text('.control-badge'),
  readyBadges: text('.control-badge.ready'),
  names: text('.control-display-name'),
  sizes: text('.control-display-size'),
  boxes: [...document.querySelectorAll('.control-display input')].map((b) => b.checked),
  errorLine: text('.control-error'),
  errorVisible: [...document.querySelectorAll('.control-error')].map(visible),
  buttons: Object.fromEntries([...document.querySelectorAll('button')].map((b) => [b.textContent.trim(), b.disabled])),
  overflow: document.documentElement.scrollWidth - window.innerWidth,
  padding: [style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft],
  shellWidth: shell.getBoundingClientRect().width,
  calls: window.controlUnderTest.calls.map((c) => c.command),
  connection: {
    state: text('.connection-state')[0],
    origin: text('.connection-origin'),
    code: text('.connection-code'),
    hints: text('.connection-hint'),
    message: text('.connection-message'),
    title: text('.connection-consent-title'),
  },
  order: [...shell.children].map((e) => e.className.split(' ').pop()),
};
"""

# Action buttons at a narrow width fill their row.
STRETCH = """
return [...document.querySelectorAll('.control-actions')].flatMap((row) => {
  const inner = row.getBoundingClientRect().width;
  return [...row.querySelectorAll('button')].map((b) => Math.round(inner - b.getBoundingClientRect().width));
});
"""

PANEL_LOOK = """
const panel = getComputedStyle(document.querySelector('.control-panel'));
const primary = getComputedStyle(document.querySelector('.control-button.primary'));
return {
  body: getComputedStyle(document.body).backgroundColor,
  panel: panel.backgroundColor, radius: panel.borderTopLeftRadius, shadow: panel.boxShadow !== 'none',
  primary: primary.backgroundColor, primaryText: primary.color,
  errorColour: (() => { const e = document.querySelector('.control-error'); return e && getComputedStyle(e).color; })(),
};
"""




def open_scenario(browser, bundle_url, scenario, lang, size):
    browser.navigate(f"{bundle_url}/control.html?scenario={scenario}&lang={lang}")
    browser.set_viewport_size(*size)
    wait_for(browser, "return window.controlUnderTest && window.controlUnderTest.failure === null;", message="the scenario")
    wait_for(browser, "return document.querySelector('.control-shell') !== null;", message="the control page")
    if scenario != "browser":
        wait_for(browser, "return document.querySelectorAll('.control-display').length > 0;", message="the first status")


def shoot(browser, scenario, lang, size, suffix=""):
    browser.execute("window.scrollTo(0, 0);")
    return browser.screenshot(f"control-{scenario}{suffix}-{lang}-{size[0]}x{size[1]}")


def check_layout(browser, state, size):
    assert state["overflow"] <= 0, f"the page is {state['overflow']} px wider than the window"
    if size == WINDOW:
        assert state["padding"] == ["30px", "32px", "30px", "32px"]
        assert state["shellWidth"] == size[0]
    else:
        assert max(browser.execute(STRETCH)) <= 1, "action buttons stretch across their row"
    look = browser.execute(PANEL_LOOK)
    assert look["panel"] == "rgb(255, 255, 255)" and look["radius"] == "14px" and look["shadow"]
    assert look["body"] != look["panel"]
    assert look["primaryText"] == "rgb(255, 255, 255)"


WEBSITE = "https://morvane.app"
# The browser key of the offer scenario (control-scenarios.ts).
BROWSER_PUBLIC = {"crv": "P-256", "kty": "EC", "x": "CgXAgYA0UF95x7zM2c_0uHU9jGYjFFrQv-tzMgecPN0",
                  "y": "w8ennl4C36kCvLu-1WlMjFCYtxGZQBVu9WfneiyK0Zc"}


def pairing_code(jwk):
    """The first 8 bytes of the key's SHA-256 thumbprint, as the website shows them."""
    canonical = json.dumps({k: jwk[k] for k in ("crv", "kty", "x", "y")}, separators=(",", ":"))
    head = hashlib.sha256(canonical.encode()).hexdigest()[:16].upper()
    return " · ".join(head[i:i + 4] for i in range(0, 16, 4))


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_unpaired_desktop_with_two_rendered_screens(browser, bundle_url, lang):
    words = TEXTS[lang]
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "unpaired", lang, size)
        state = browser.execute(STATE)
        assert state["title"] == words["title"]
        assert state["notice"] == [] and state["errorLine"] == []
        assert state["meta"] == words["rendered 2/2"]
        assert state["badges"] == state["readyBadges"] == [words["ready"]] * 2
        assert state["names"][0] == words["main screen"]
        assert state["startupMeta"] == words["startup on"]
        assert state["startupBox"] == {"checked": True, "disabled": False}
        assert state["boxes"] == [True, True]
        assert state["buttons"][words["edit"]] is False and state["buttons"][words["pause"]] is False
        assert state["calls"][:2] == ["language_read", "language_initialize"] and "desktop_status" in state["calls"]
        # The connection panel is the first panel, after the intro.
        assert state["order"][:4] == ["control-header", "control-intro", "connection-panel", "control-editor"]
        wait_for(browser, "return window.controlUnderTest.calls.some((c) => c.command === 'connection_save');",
                 message="fresh device keys saved")
        state = browser.execute(STATE)
        assert state["connection"]["state"] == words["not connected"]
        assert state["connection"]["hints"] == [words["unpaired hint"]]
        check_layout(browser, state, size)
        shoot(browser, "unpaired", lang, size)


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_error_line_and_a_screen_that_needs_attention(browser, bundle_url, lang):
    words = TEXTS[lang]
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "error-line", lang, size)
        state = browser.execute(STATE)
        assert state["errorLine"] == [words["error line"]] and state["errorVisible"] == [True]
        assert state["badges"] == [words["ready"], words["failed"]]
        assert state["readyBadges"] == [words["ready"]]
        assert state["meta"] == words["rendered 1/2"]
        assert state["startupMeta"] == words["startup off"]
        assert state["startupAlert"] == [words["startup error"]]
        check_layout(browser, state, size)
        assert browser.execute(PANEL_LOOK)["errorColour"] == "rgb(163, 50, 31)"
        shoot(browser, "error-line", lang, size)
        # The error line sits below the displays: the window shows it once scrolled there.
        browser.execute("document.querySelector('.control-error').scrollIntoView({block: 'center'});")
        browser.screenshot(f"control-error-line-scrolled-{lang}-{size[0]}x{size[1]}")


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_paused_desktop_with_two_screens(browser, bundle_url, lang):
    words = TEXTS[lang]
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "paused", lang, size)
        state = browser.execute(STATE)
        assert state["badges"] == [words["paused"]] * 2 and state["readyBadges"] == []
        assert state["meta"] == words["rendered 0/2"]
        assert state["buttons"][words["resume"]] is False and words["pause"] not in state["buttons"]
        assert state["boxes"] == [True, False]
        assert state["sizes"][0] == words["main size 2x"]
        # No start-up state from the host: the checkbox waits.
        assert state["startupBox"] == {"checked": False, "disabled": True}
        check_layout(browser, state, size)
        shoot(browser, "paused", lang, size)
        browser.execute("document.querySelector('.control-displays').scrollIntoView({block: 'center'});")
        browser.screenshot(f"control-paused-scrolled-{lang}-{size[0]}x{size[1]}")


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_plain_browser_shows_the_notice_and_calls_nothing(browser, bundle_url, lang):
    words = TEXTS[lang]
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "browser", lang, size)
        time.sleep(0.3)  # a poll would have started at once
        state = browser.execute(STATE)
        assert state["notice"] == [words["notice"]]
        assert state["meta"] == words["waiting"]
        assert state["buttons"][words["edit"]] is True and state["buttons"][words["import"]] is True
        assert state["calls"] == []
        check_layout(browser, state, size)
        shoot(browser, "browser", lang, size)


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_pairing_offer_with_its_code(browser, bundle_url, lang):
    words = TEXTS[lang]
    browser.set_script_timeout(30)
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "offer", lang, size)
        # Device keys are made first (RSA in WebCrypto), then the offer is fetched and its code computed.
        wait_for(browser, "return document.querySelector('.connection-code') !== null;", timeout=30, message="the pairing code")
        state = browser.execute(STATE)
        assert state["connection"]["title"] == [words["offer title"]]
        assert state["connection"]["origin"] == [WEBSITE]
        assert state["connection"]["code"] == [pairing_code(BROWSER_PUBLIC)]
        assert state["connection"]["message"] == [words["offer fetched"]]
        assert state["buttons"][words["allow"]] is False and state["buttons"][words["cancel"]] is False
        code = browser.execute("""
            const code = document.querySelector('.connection-code'), box = code.getBoundingClientRect();
            const panel = document.querySelector('.connection-consent').getBoundingClientRect();
            const style = getComputedStyle(code);
            return {centre: Math.abs((box.left + box.right) / 2 - (panel.left + panel.right) / 2),
                    border: style.borderTopStyle, digits: style.fontVariantNumeric};""")
        assert code["centre"] <= 1 and code["border"] == "solid" and code["digits"] == "tabular-nums"
        check_layout(browser, state, size)
        shoot(browser, "offer", lang, size)


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_an_offer_lookup_with_an_object_as_origin_is_refused_and_the_window_keeps_working(browser, bundle_url, lang):
    browser.set_script_timeout(30)
    open_scenario(browser, bundle_url, "offer-malformed", lang, WINDOW)
    invalid = "连接服务返回了无效内容。" if lang == "zh-CN" else "The connection service returned invalid content."
    wait_for(browser, f"return document.querySelector('.connection-message')?.textContent === {json.dumps(invalid)};",
             timeout=30, message="the refusal")
    state = browser.execute(STATE)
    assert state["connection"]["title"] == [] and state["connection"]["code"] == []
    assert "connection_clear" in state["calls"]
    # Every other part is still there and usable.
    assert len(state["sizes"]) == 2 and state["boxes"] == [True, True]
    assert state["buttons"][TEXTS[lang]["pause"]] is False
    assert browser.execute("return document.querySelector('.control-panel-failed');") is None
    shoot(browser, "offer-malformed", lang, WINDOW)


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_connected_desktop(browser, bundle_url, lang):
    words = TEXTS[lang]
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "connected", lang, size)
        wait_for(browser, "return window.controlUnderTest.calls.some((c) => c.command === 'relay_request');",
                 message="the inbox poll")
        state = browser.execute(STATE)
        assert state["connection"]["state"] == words["connected"]
        assert state["connection"]["origin"] == [WEBSITE]
        assert state["buttons"][words["disconnect"]] is False
        assert state["errorLine"] == [] and state["connection"]["message"] == []
        check_layout(browser, state, size)
        shoot(browser, "connected", lang, size)


@pytest.mark.parametrize("lang", ["zh-CN", "en"])
def test_delivery_running_locks_the_page(browser, bundle_url, lang):
    words = TEXTS[lang]
    for size in (WINDOW, NARROW):
        open_scenario(browser, bundle_url, "delivery", lang, size)
        wait_for(browser, "return document.querySelector('.connection-message') !== null;", message="the delivery")
        state = browser.execute(STATE)
        assert state["connection"]["message"] == [words["applying"]]
        # The delivery runs as the page's action: nothing else can start meanwhile.
        assert all(state["buttons"][label] for label in (words["disconnect"], words["edit"], words["pause"], words["import"]))
        assert state["boxes"] == [True, True]
        assert browser.execute("return [...document.querySelectorAll('.control-display input, .control-startup input')].every((b) => b.disabled);")
        check_layout(browser, state, size)
        shoot(browser, "delivery", lang, size)
