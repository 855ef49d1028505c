"""The schedule editor's rough edges, replayed in real WebKit as a user meets them, each
ending as the user would want: a draft with problems survives a reload, notes keep their
spaces, Ctrl+Z undoes the editor's last change and nothing else, times are read as typed,
items move and copy, a day clears and imports from text, backups round-trip, a desktop
that does not answer is named, keyboard and screen-reader use work (axe-core finds
nothing), and a poster that would not fit is named before it is applied. Screenshots go
to test-output/webkit/editor-table-*.png."""

from __future__ import annotations

import json
import time
from pathlib import Path

import pytest

from harness import REPO, wait_for
from test_editor_webkit import CHOOSE_LANGUAGE, editor_site, editor_url, relay, relay_port  # noqa: F401 - fixtures
from webdriver_client import KEYS, click, find, press, send_keys

ENTER = KEYS["Enter"]
AXE = REPO / "pages" / "node_modules" / "axe-core" / "axe.min.js"

ROWS = "return [...document.querySelectorAll('.item-row')]"
TIMES = ROWS + ".map((row) => [...row.querySelectorAll('.time-input')].map((input) => input.value).join('-'));"
TITLES = ROWS + ".map((row) => row.querySelector('.item-title').value);"


def fresh_editor(browser, url: str, locale: str = "zh-CN", size=(1440, 1000)) -> None:
    """The editor as a browser that never had it sees it: its records are removed from a page
    of the same site that holds none of them open, so the removal is not held up."""
    browser.navigate(url + "no-such-page")
    browser.execute_async(f"""
        const done = arguments[arguments.length - 1];
        localStorage.setItem('morvane.locale.v1', '{locale}');
        const removal = indexedDB.deleteDatabase('morvane-editor');
        removal.onsuccess = removal.onerror = removal.onblocked = () => done(true);""")
    browser.navigate(url)
    browser.set_viewport_size(*size)
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")


def saved(browser) -> None:
    wait_for(browser, "const s = document.querySelector('.save-state'); return s && s.dataset.state === 'saved';")


def field(browser, css: str, index: int = 0) -> str:
    """The WebDriver id of the index-th element a selector finds."""
    browser.execute("document.querySelectorAll('[data-pick]').forEach((e) => e.removeAttribute('data-pick'));"
                    f"document.querySelectorAll({json.dumps(css)})[{index}].setAttribute('data-pick', '');")
    return find(browser, "[data-pick]")


def retype(browser, css: str, text: str, index: int = 0) -> None:
    """Selects what a box holds and types over it, key by key, then leaves it with Tab."""
    element = field(browser, css, index)
    click(browser, element)
    browser.execute("document.activeElement.select();")
    send_keys(browser, element, text)
    press(browser, "Tab")


def test_a_draft_with_problems_comes_back_exactly_as_left(browser, editor_url):
    fresh_editor(browser, editor_url)
    # Two items overlapping, a 43-character poster title and a time box holding text.
    retype(browser, ".time-input", "09:30", 1)
    long_title = "一" * 43
    retype(browser, "#poster-title", long_title)
    retype(browser, ".time-input", "later", 5)
    wait_for(browser, "return document.querySelectorAll('.item-row.has-problem').length === 3;")
    saved(browser)
    before = browser.execute(TIMES)
    assert browser.execute("return document.querySelector('.save-state').textContent;") == "已保存在这个浏览器"

    browser.navigate(editor_url)
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")
    assert browser.execute(TIMES) == before
    assert browser.execute("return document.querySelector('#poster-title').value;") == long_title
    assert browser.execute("return document.querySelector('#poster-title').getAttribute('aria-invalid');") == "true"
    assert browser.execute("return document.querySelector('#poster-title-problem').textContent;") == "请输入 0–24 个 Unicode 字符"
    problems = browser.execute("return [...document.querySelectorAll('.item-problem')].map((p) => p.textContent);")
    assert problems == ["第 1 项与第 2 项时间重叠，请调整后保存。", "第 1 项与第 2 项时间重叠，请调整后保存。",
                        "这不是一个时间。可以输入 07:30、0730、7.30，或 9-10:30 这样的时间段。"]
    assert browser.execute("return document.querySelector('.desktop-panel .primary-button').disabled;") is True
    # The sample came only the first time: an emptied day stays empty.
    click(browser, field(browser, ".list-tools .secondary-button", 1))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 0;")
    saved(browser)
    browser.navigate(editor_url)
    wait_for(browser, "return document.querySelector('.add-button');")
    assert browser.execute("return document.querySelectorAll('.item-row').length;") == 0
    assert browser.execute("return document.querySelector('#poster-title').value;") == long_title
    browser.screenshot("editor-table-draft-kept")


def test_notes_keep_their_spaces_and_undo_never_touches_another_field(browser, editor_url):
    fresh_editor(browser, editor_url)
    note = field(browser, ".item-note", 2)
    click(browser, note)
    browser.execute("document.activeElement.select();")
    send_keys(browser, note, "call mom at noon")
    wait_for(browser, "return document.querySelectorAll('.item-note')[2].value === 'call mom at noon';")
    wait_for(browser, "return [...document.querySelectorAll('.preview-frame .card-note')].some((n) => n.textContent === 'call mom at noon');")

    # Delete the fourth item: the focus goes to the item now in its place, and Ctrl+Z brings
    # the item back, with every other time as it was.
    times_before = browser.execute(TIMES)
    titles_before = browser.execute(TITLES)
    click(browser, field(browser, ".item-row [aria-label='删除第 4 项']"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 9;")
    assert browser.execute("return document.activeElement.getAttribute('aria-label');") == "删除第 4 项"
    assert browser.execute("return document.activeElement.closest('.item-row').querySelector('.item-title').value;") == titles_before[4]
    press(browser, "z", modifiers=("Control",))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")
    assert browser.execute(TIMES) == times_before
    assert browser.execute(TITLES) == titles_before
    press(browser, "Z", modifiers=("Control", "Shift"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 9;")
    click(browser, find(browser, "[aria-label='撤销']"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")

    # Ctrl+Z inside a time box takes back the editor's last change there, not the browser's
    # text history of some other box.
    retype(browser, ".time-input", "10:15", 3)
    wait_for(browser, "return document.querySelectorAll('.time-input')[3].value === '10:15';")
    click(browser, field(browser, ".time-input", 7))
    press(browser, "z", modifiers=("Control",))
    wait_for(browser, "return document.querySelectorAll('.time-input')[3].value === '10:30';")
    assert browser.execute(TIMES) == times_before
    assert browser.execute("return document.querySelectorAll('.item-note')[2].value;") == "call mom at noon"


def test_times_are_read_as_people_type_them(browser, editor_url):
    fresh_editor(browser, editor_url)
    click(browser, find(browser, ".list-tools .secondary-button:nth-of-type(2)"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 0;")
    assert browser.execute("return document.activeElement.classList.contains('add-button');") is True
    for _ in range(4):
        click(browser, find(browser, ".add-button"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 4;")
    # The new item's title has the focus.
    assert browser.execute("return document.activeElement.getAttribute('aria-label');") == "第 4 项任务"
    entries = [("0730", 0), ("8.30", 1), ("830", 2), ("9", 3), ("9-10:30", 4), ("１１：３０", 6)]
    for text, index in entries:
        retype(browser, ".time-input", text, index)
    wait_for(browser, "return document.querySelectorAll('.item-row.has-problem').length === 0;")
    assert browser.execute(TIMES) == ["07:30-08:30", "08:30-09:00", "09:00-10:30", "11:30-13:00"]
    assert browser.execute("return [...document.querySelectorAll('.preview-frame .card-time')].map((t) => t.textContent);") == [
        "07:30–08:30", "08:30–09:00", "09:00–10:30", "11:30–13:00"]
    # Text that is not a time stays, with a message under the box, announced, and nothing can be applied.
    retype(browser, ".time-input", "noonish", 7)
    wait_for(browser, "return document.querySelector('.item-problem');")
    message = browser.execute("""
        const box = document.querySelectorAll('.time-input')[7];
        const problem = document.getElementById(box.getAttribute('aria-describedby'));
        return [box.value, box.getAttribute('aria-invalid'), problem.getAttribute('role'), problem.textContent,
                document.querySelector('.desktop-panel .primary-button').disabled, document.querySelector('.side-note').textContent];""")
    assert message == ["noonish", "true", "alert", "这不是一个时间。可以输入 07:30、0730、7.30，或 9-10:30 这样的时间段。", True,
                       "有时间框里的内容不是时间，请改好后再应用到桌面。"]
    # An end before its start says so plainly.
    retype(browser, ".time-input", "13", 7)
    retype(browser, ".time-input", "8:00", 3)
    wait_for(browser, "return document.querySelector('.item-problem') && document.querySelector('.item-problem').textContent.startsWith('结束时间早于');")
    assert browser.execute("return document.querySelector('.item-problem').textContent;") == "结束时间早于开始时间。请把结束改到开始之后。"
    browser.execute(CHOOSE_LANGUAGE, "en")
    wait_for(browser, "return document.querySelector('.item-problem').textContent === 'The end is before the start. Move the end after the start.';")
    browser.screenshot("editor-table-times-en")


def test_items_move_copy_and_come_from_pasted_lines(browser, editor_url):
    fresh_editor(browser, editor_url)
    click(browser, field(browser, "[aria-label='下移第 1 项']"))
    wait_for(browser, "return document.querySelectorAll('.item-title')[0].value === '深度工作';")
    assert browser.execute(TIMES)[:2] == ["08:30-10:00", "10:00-10:30"]
    assert browser.execute(TITLES)[:2] == ["深度工作", "晨间计划"]
    assert browser.execute("return document.activeElement.getAttribute('aria-label');") == "下移第 2 项"
    assert browser.execute("return document.querySelectorAll('.item-row.has-problem').length;") == 0

    click(browser, field(browser, "[aria-label='复制第 10 项']"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 11;")
    assert browser.execute(TIMES)[-1] == "18:00-18:30"
    assert browser.execute(TITLES)[-1] == "今日复盘"

    click(browser, find(browser, ".list-tools .secondary-button"))
    text = field(browser, "#line-import-text")
    click(browser, text)
    send_keys(browser, text, ENTER.join(["09:00-10:30 深度工作", "10:30-11:00 休息 / 喝杯水", "14:00-15:00 见客户"]))
    click(browser, find(browser, ".line-import .secondary-button"))
    wait_for(browser, "return document.querySelector('.confirm-text');")
    assert browser.execute("return document.querySelector('.confirm-text').textContent;") == "将当前全部日程替换为解析出的 3 项，是否继续？"
    click(browser, find(browser, ".line-import .primary-button"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 3;")
    assert browser.execute(TIMES) == ["09:00-10:30", "10:30-11:00", "14:00-15:00"]
    assert browser.execute("return document.querySelectorAll('.item-note')[1].value;") == "喝杯水"
    # A line that does not read is named, and nothing changes.
    click(browser, find(browser, ".list-tools .secondary-button"))
    text = field(browser, "#line-import-text")
    click(browser, text)
    send_keys(browser, text, f"09:00-10:30 A{ENTER}lunch")
    click(browser, find(browser, ".line-import .secondary-button"))
    wait_for(browser, "return document.querySelector('#line-import-error');")
    assert browser.execute("return document.querySelector('#line-import-error').textContent;") == "第 2 行无法识别"
    assert browser.execute("return document.querySelectorAll('.item-row').length;") == 3
    browser.screenshot("editor-table-lines")


READ_DOWNLOAD = """
const done = arguments[arguments.length - 1];
window.blobs[window.blobs.length - 1].text().then(done);
"""

# Downloads are recorded, with the bytes handed to them, instead of going to a file.
RECORD_DOWNLOADS = """
window.downloads = [];
window.blobs = [];
const make = URL.createObjectURL.bind(URL);
URL.createObjectURL = (blob) => { window.blobs.push(blob); return make(blob); };
HTMLAnchorElement.prototype.click = function () { window.downloads.push({href: this.href, name: this.download}); };
"""

CHOOSE_FILE = """
const input = document.querySelector(arguments[0]);
const transfer = new DataTransfer();
transfer.items.add(new File([arguments[1]], arguments[2], {type: 'application/json'}));
input.files = transfer.files;
input.dispatchEvent(new Event('change', {bubbles: true}));
"""


def test_backups_round_trip_and_named_plans_open_with_one_click(browser, editor_url):
    fresh_editor(browser, editor_url)
    browser.execute(RECORD_DOWNLOADS)
    click(browser, field(browser, "section[aria-labelledby='backups-heading'] .secondary-button"))
    wait_for(browser, "return window.downloads.length === 1;")
    name = browser.execute("return window.downloads[0].name;")
    assert name.startswith("morvane-backup-") and name.endswith(".json")
    backup = json.loads(browser.execute_async(READ_DOWNLOAD))
    assert backup["format"] == "brastel.backup" and len(backup["config"]["schedule"]["items"]) == 10

    retype(browser, "#plan-name", "工作日")
    click(browser, find(browser, ".plan-form button"))
    wait_for(browser, "return document.querySelectorAll('.plan').length === 1;")
    click(browser, find(browser, ".list-tools .secondary-button:nth-of-type(2)"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 0;")

    # A file the desktop would refuse is refused with the loader's message, and nothing changes.
    browser.execute(CHOOSE_FILE, ".backup-input", '{"format": "other"}', "bad.json")
    wait_for(browser, "return document.querySelector('.backup-message.error-line');")
    assert browser.execute("return document.querySelector('.backup-message').textContent;") == "不是 Morvane 备份格式。"
    assert browser.execute("return document.querySelectorAll('.item-row').length;") == 0
    browser.execute(CHOOSE_FILE, ".backup-input", json.dumps(backup), name)
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")
    assert browser.execute("return document.querySelector('.backup-message').textContent;") == "备份已导入，可以撤销。"

    click(browser, find(browser, ".list-tools .secondary-button:nth-of-type(2)"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 0;")
    browser.navigate(editor_url)
    wait_for(browser, "return document.querySelectorAll('.plan').length === 1;")
    click(browser, find(browser, ".plan .link-button"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")
    browser.execute("document.querySelector('section[aria-labelledby=backups-heading]').scrollIntoView();")
    browser.screenshot("editor-table-backups")


def test_a_desktop_that_does_not_answer_is_named_with_how_to_install(browser, editor_url, relay):
    stand_in, _ = relay
    # This relay's desktop never claims the offer: nothing is installed to open the link.
    stand_in.answer_claimed = False
    original = stand_in.answer

    def unclaimed(method, path, body):
        status, answer = original(method, path, body)
        if path.endswith("/connection") and answer.get("state") == "claimed":
            answer = dict(answer, state="waiting")
        return status, answer

    stand_in.answer = unclaimed
    fresh_editor(browser, editor_url)
    wait_for(browser, "return document.querySelector('.path-note');")
    assert browser.execute("return document.querySelector('.path-note').textContent;") == (
        "点击「应用到桌面」后，浏览器会询问是否打开 Morvane Desktop：请选择「打开」。")
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    click(browser, find(browser, ".desktop-panel .primary-button"))
    code = wait_for(browser, "const code = document.querySelector('.pairing-code'); return code && code.textContent;")
    assert browser.execute("return document.title;").startswith(code)
    assert browser.execute("return document.querySelector('.no-answer');") is None
    started = time.monotonic()
    wait_for(browser, "return document.querySelector('.no-answer');", timeout=20)
    assert time.monotonic() - started < 12
    notice = browser.execute("return document.querySelector('.no-answer').textContent;")
    assert "Morvane Desktop 没有回应。" in notice and "sudo apt install ./morvane-desktop_*.deb" in notice
    browser.screenshot("editor-table-no-answer")
    # Opening the link again gives the desktop its few seconds once more.
    click(browser, find(browser, ".no-answer .secondary-button"))
    assert len(browser.execute("return window.openedLinks;")) == 2
    wait_for(browser, "return document.querySelector('.no-answer') === null;")
    wait_for(browser, "return document.querySelector('.no-answer');", timeout=20)


def phone_width(browser) -> int:
    """As near 390 x 844 as the browser's window goes (MiniBrowser's stops short of 450 wide)."""
    try:
        browser.set_viewport_size(390, 844)
    except RuntimeError:
        pass
    width = browser.execute("return window.innerWidth;")
    assert width < 480, width
    return width


def axe_violations(browser) -> list:
    if not browser.execute("return typeof window.axe === 'object';"):
        browser.execute(AXE.read_text())
    browser.set_script_timeout(60)
    result = browser.execute_async("""
        const done = arguments[arguments.length - 1];
        axe.run(document, {resultTypes: ['violations']}).then(
          (r) => done(r.violations.map((v) => ({id: v.id, nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + n.failureSummary)}))),
          (e) => done([{id: 'axe-error', nodes: [String(e)]}]));""")
    return result


@pytest.mark.parametrize("locale", ["zh-CN", "en"])
def test_keyboard_and_screen_readers_in_every_state(browser, editor_url, locale):
    fresh_editor(browser, editor_url, locale)
    assert browser.execute("return document.querySelectorAll('main').length;") == 1
    assert axe_violations(browser) == [], "full"
    note = "第 3 项备注" if locale == "zh-CN" else "Activity 3 note"
    assert browser.execute("return document.querySelectorAll('.item-note')[2].getAttribute('aria-label');") == note

    # Arrow keys move within a radio group; the group is one Tab stop.
    click(browser, field(browser, "[role=radiogroup] [aria-checked=true]", 2))
    press(browser, "ArrowRight")
    wait_for(browser, "return document.activeElement.getAttribute('aria-checked') === 'true' && document.activeElement.textContent === arguments[0];".replace(
        "arguments[0]", json.dumps("大" if locale == "zh-CN" else "Large")))
    assert browser.execute("return [...document.querySelectorAll('[role=radiogroup]')[2].querySelectorAll('[role=radio]')].map((r) => r.tabIndex);") == [-1, 0]

    # With errors: an overlap and a box that is no time.
    retype(browser, ".time-input", "09:30", 1)
    retype(browser, ".time-input", "soon", 4)
    wait_for(browser, "return document.querySelectorAll('.item-row.has-problem').length === 3;")
    assert axe_violations(browser) == [], "errors"

    click(browser, find(browser, ".list-tools .secondary-button:nth-of-type(2)"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 0;")
    assert axe_violations(browser) == [], "empty"

    phone_width(browser)
    click(browser, find(browser, ".add-button"))
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 1;")
    bar = browser.execute("""
        const bar = document.querySelector('.phone-bar');
        const box = bar.getBoundingClientRect();
        return [getComputedStyle(bar).position, Math.round(box.bottom), bar.querySelector('.primary-button').textContent];""")
    assert bar[0] == "fixed" and bar[1] == browser.execute("return window.innerHeight;") and bar[2] in ("应用到桌面", "Apply to desktop")
    click(browser, find(browser, ".phone-bar .secondary-button"))
    wait_for(browser, "return document.querySelector('.phone-preview .wallpaper-scene');")
    assert axe_violations(browser) == [], "phone"
    browser.screenshot(f"editor-table-phone-{locale}")
    # What the connection panel says after the bar's button is brought into view (here: no relay answers).
    click(browser, find(browser, ".phone-bar .secondary-button"))
    click(browser, find(browser, ".phone-bar .primary-button"))
    wait_for(browser, """const box = document.querySelector('.desktop-panel').getBoundingClientRect();
                         return document.querySelector('.desktop-panel .error-line') && box.top >= 0 && box.top < window.innerHeight;""")


def test_a_poster_that_would_not_fit_is_named_before_applying(browser, editor_url):
    fresh_editor(browser, editor_url)
    wait_for(browser, "return document.querySelector('.fit-ok');", timeout=20)
    # Each size is tried now and while the item with the longest title is in progress.
    assert browser.execute("return document.querySelectorAll('.fit-stage .fit-frame .wallpaper-scene').length;") == 6
    assert "schedule-card is-active" in browser.execute("return document.querySelectorAll('.fit-stage .fit-frame')[1].innerHTML;")
    # Large type, a quote with many lines and items with long notes: the desktop would not show it.
    click(browser, field(browser, "[role=radio]", 6))  # 大
    quote = field(browser, "#poster-quote")
    click(browser, quote)
    browser.execute("document.activeElement.select();")
    send_keys(browser, quote, ENTER.join("一二三四五六七八"))
    wait_for(browser, "return document.querySelector('.fit-warning');", timeout=20)
    warning = browser.execute("return document.querySelector('.fit-warning').textContent;")
    assert "1366 × 768" in warning and "引语太长" in warning and "大字号" in warning, warning
    browser.screenshot("editor-table-fit-warning")
    press(browser, "z", modifiers=("Control",))
    press(browser, "z", modifiers=("Control",))
    wait_for(browser, "return document.querySelector('.fit-ok');", timeout=20)


PICK_HUGE_PHOTO = """
const done = arguments[arguments.length - 1];
const canvas = document.createElement('canvas');
canvas.width = 9000;
canvas.height = 6000;
const context = canvas.getContext('2d');
const paint = context.createLinearGradient(0, 0, 9000, 6000);
paint.addColorStop(0, '#c9d8c0');
paint.addColorStop(1, '#f0dcc0');
context.fillStyle = paint;
context.fillRect(0, 0, 9000, 6000);
canvas.toBlob((blob) => {
  const transfer = new DataTransfer();
  transfer.items.add(new File([blob], 'huge.jpg', {type: 'image/jpeg'}));
  const input = document.querySelector('.file-input');
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', {bubbles: true}));
  done(blob.size);
}, 'image/jpeg', 0.8);
"""


def test_a_54_megapixel_photo_is_scaled_down_and_a_picture_error_stays_in_its_panel(browser, editor_url):
    fresh_editor(browser, editor_url)
    browser.execute(CHOOSE_FILE.replace("application/json", "image/png"), ".file-input", "not a picture", "notes.png")
    wait_for(browser, "return document.querySelector('.image-error');")
    assert browser.execute("return document.querySelector('.image-error').closest('section').getAttribute('aria-labelledby');") == "background-heading"
    retype(browser, "#poster-subtitle", "新的副标题")
    wait_for(browser, "return document.querySelector('.image-error') === null;")

    browser.set_script_timeout(120)
    assert browser.execute_async(PICK_HUGE_PHOTO) > 0
    wait_for(browser, "const note = document.querySelector('.file-row .muted'); return note && note.textContent.startsWith('3840 × 2560 · ');", timeout=60)
    assert browser.execute("return document.querySelector('.image-error');") is None
    wait_for(browser, "return document.querySelector('.preview-frame .wallpaper-scene.has-background-image');")


SEVEN_ITEM_DAY = ["07:30-08:00 晨间计划", "08:00-10:00 深度工作", "10:00-10:15 休息", "10:15-12:00 项目会议",
                  "12:00-13:00 午餐", "13:00-17:00 专注推进", "17:00-17:30 今日复盘"]


def tab_to(browser, css: str, limit: int = 80) -> int:
    """Presses Tab until the element the selector names has the focus; the number of presses."""
    for count in range(1, limit + 1):
        press(browser, "Tab")
        if browser.execute(f"return document.activeElement && document.activeElement.matches({json.dumps(css)});"):
            return count
    raise AssertionError(f"{css} not reached in {limit} Tabs")


def test_planning_the_seven_item_day_from_nothing(browser, editor_url, relay):
    """The day of seven items, from a browser that never had the editor to "应用到桌面", once
    with the mouse (clicks, plus the keys of the text itself) and once with the keyboard
    only; the figures go to test-output/webkit/editor-seven-item-day.json."""
    expected = ["07:30-08:00", "08:00-10:00", "10:00-10:15", "10:15-12:00", "12:00-13:00", "13:00-17:00", "17:00-17:30"]
    typed = ENTER.join(SEVEN_ITEM_DAY)
    text_keys = len(typed)

    fresh_editor(browser, editor_url)
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    clicks = 0
    for css in (".list-tools .secondary-button", "#line-import-text"):
        click(browser, find(browser, css))
        clicks += 1
    send_keys(browser, find(browser, "#line-import-text"), typed)
    for css in (".line-import .secondary-button", ".line-import .primary-button", ".desktop-panel .primary-button"):
        wait_for(browser, f"return document.querySelector({json.dumps(css)});")
        click(browser, find(browser, css))
        clicks += 1
    wait_for(browser, "return window.openedLinks.length === 1;")
    assert browser.execute(TIMES) == expected
    mouse = {"clicks": clicks, "keys": text_keys}

    fresh_editor(browser, editor_url)
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    browser.execute("document.activeElement && document.activeElement.blur();")
    tabs = tab_to(browser, ".list-tools .secondary-button")
    press(browser, "Enter")
    tabs += tab_to(browser, "#line-import-text")
    send_keys(browser, find(browser, "#line-import-text"), typed)
    tabs += tab_to(browser, ".line-import .secondary-button")
    press(browser, "Enter")
    wait_for(browser, "return document.activeElement.matches('.line-import .primary-button');")
    press(browser, "Enter")
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 7;")
    tabs += tab_to(browser, ".desktop-panel .primary-button")
    press(browser, "Enter")
    wait_for(browser, "return window.openedLinks.length === 1;")
    assert browser.execute(TIMES) == expected
    keyboard = {"tabs": tabs, "otherKeys": text_keys + 4}

    # Item by item, without pasting: a range typed into each new item's start box.
    ranges = [line.split(" ", 1) for line in SEVEN_ITEM_DAY]
    fresh_editor(browser, editor_url)
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    clicks, keys = 1, 0
    click(browser, find(browser, ".list-tools .secondary-button:nth-of-type(2)"))
    for index, (times_text, title) in enumerate(ranges):
        click(browser, find(browser, ".add-button"))
        wait_for(browser, f"return document.querySelectorAll('.item-row').length === {index + 1} && document.activeElement.classList.contains('item-title');")
        send_keys(browser, field(browser, ".item-title", index), title)
        start = field(browser, ".time-input", 2 * index)
        click(browser, start)
        browser.execute("document.activeElement.select();")  # a click into a box puts the caret; a user drags over it
        send_keys(browser, start, times_text)
        clicks += 3
        keys += len(title) + len(times_text)
    click(browser, find(browser, ".desktop-panel .primary-button"))
    clicks += 1
    wait_for(browser, "return window.openedLinks.length === 1;")
    assert browser.execute(TIMES) == expected
    assert browser.execute(TITLES) == [title for _, title in ranges]
    mouse_by_item = {"clicks": clicks, "keys": keys}

    fresh_editor(browser, editor_url)
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    browser.execute("document.activeElement && document.activeElement.blur();")
    tabs = tab_to(browser, ".list-tools .secondary-button:nth-of-type(2)")
    press(browser, "Enter")
    other = 1
    wait_for(browser, "return document.activeElement.classList.contains('add-button');")
    for index, (times_text, title) in enumerate(ranges):
        press(browser, "Enter")
        wait_for(browser, f"return document.querySelectorAll('.item-row').length === {index + 1} && document.activeElement.classList.contains('item-title');")
        press(browser, *title)
        press(browser, "Tab", "Tab", "Tab", modifiers=("Shift",))
        assert browser.execute("return document.activeElement.classList.contains('time-input');")
        press(browser, *times_text)
        other += 1 + len(title) + 3 + len(times_text)
        tabs += tab_to(browser, ".add-button" if index < len(ranges) - 1 else ".desktop-panel .primary-button")
    press(browser, "Enter")
    other += 1
    wait_for(browser, "return window.openedLinks.length === 1;")
    assert browser.execute(TIMES) == expected
    assert browser.execute(TITLES) == [title for _, title in ranges]
    keyboard_by_item = {"tabs": tabs, "otherKeys": other}

    figures = {"pasted": {"mouse": mouse, "keyboard": keyboard}, "itemByItem": {"mouse": mouse_by_item, "keyboard": keyboard_by_item},
               "items": SEVEN_ITEM_DAY}
    out = REPO / "test-output" / "webkit" / "editor-seven-item-day.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(figures, ensure_ascii=False, indent=2))
    print(json.dumps(figures, ensure_ascii=False))
    assert mouse["clicks"] <= 6 and keyboard["tabs"] <= 60
    assert mouse_by_item["clicks"] <= 30 and keyboard_by_item["tabs"] <= 120
