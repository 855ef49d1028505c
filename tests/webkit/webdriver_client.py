"""A small W3C WebDriver client over urllib: just what the page tests need."""

from __future__ import annotations

import base64
import json
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any


class WebDriverError(RuntimeError):
    def __init__(self, error: str, message: str, status: int):
        super().__init__(f"{error}: {message}")
        self.error = error
        self.message = message
        self.status = status


def request(base_url: str, method: str, path: str, body: Any = None, timeout: float = 60.0) -> Any:
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base_url + path, data=data, method=method)
    req.add_header("Content-Type", "application/json; charset=utf-8")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            payload = json.loads(response.read() or b"null")
    except urllib.error.HTTPError as failure:
        payload = json.loads(failure.read() or b"null")
        value = (payload or {}).get("value") or {}
        raise WebDriverError(value.get("error", "unknown error"), value.get("message", ""), failure.code) from None
    return payload.get("value") if isinstance(payload, dict) else payload


class Session:
    """One browser session; every call is a W3C endpoint of that session."""

    def __init__(self, base_url: str, session_id: str, capabilities: dict[str, Any]):
        self.base_url = base_url
        self.session_id = session_id
        self.capabilities = capabilities
        self.script_timeout = 30.0

    @classmethod
    def start(cls, base_url: str, capabilities: dict[str, Any], timeout: float = 60.0) -> "Session":
        value = request(base_url, "POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout)
        return cls(base_url, value["sessionId"], value.get("capabilities", {}))

    def _call(self, method: str, path: str, body: Any = None, timeout: float = 60.0) -> Any:
        return request(self.base_url, method, f"/session/{self.session_id}{path}", body, timeout)

    def quit(self) -> None:
        self._call("DELETE", "")

    def navigate(self, url: str) -> None:
        self._call("POST", "/url", {"url": url})

    def current_url(self) -> str:
        return self._call("GET", "/url")

    def set_script_timeout(self, seconds: float) -> None:
        self._call("POST", "/timeouts", {"script": int(seconds * 1000)})
        self.script_timeout = seconds

    def execute(self, script: str, *args: Any) -> Any:
        """Runs a function body in the page; `return` gives the result."""
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args: Any) -> Any:
        """Runs a function body whose last argument is the callback that delivers the result."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=self.script_timeout + 30)

    def call_async(self, expression: str, *args: Any) -> Any:
        """Awaits a promise-returning expression of `args` and returns its value, or raises the page's error."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, -1);"
            f"Promise.resolve().then(() => ({expression}))"
            ".then(value => done({ok: true, value}),"
            " error => done({ok: false, error: String(error && error.message !== undefined ? error.message : error)}));"
        )
        result = self.execute_async(script, *args)
        if not result["ok"]:
            raise PageError(result["error"])
        return result["value"]

    def window_handle(self) -> str:
        return self._call("GET", "/window")

    def window_handles(self) -> list[str]:
        return self._call("GET", "/window/handles")

    def switch_to_window(self, handle: str) -> None:
        self._call("POST", "/window", {"handle": handle})

    def window_rect(self) -> dict[str, int]:
        return self._call("GET", "/window/rect")

    def set_window_rect(self, width: int, height: int, x: int | None = None, y: int | None = None) -> dict[str, int]:
        body: dict[str, int] = {"width": width, "height": height}
        if x is not None and y is not None:
            body.update(x=x, y=y)
        return self._call("POST", "/window/rect", body)

    def screenshot_png(self) -> bytes:
        return base64.b64decode(self._call("GET", "/screenshot"))

    def save_screenshot(self, path: Path) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.screenshot_png())
        return path


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# WebDriver's key codes for the keys the tests press.
KEYS = {"Control": "\ue009", "Shift": "\ue008", "Tab": "\ue004", "Enter": "\ue007", "Backspace": "\ue003",
        "ArrowLeft": "\ue012", "ArrowUp": "\ue013", "ArrowRight": "\ue014", "ArrowDown": "\ue015", "Space": "\ue00d"}


def find(session: Session, css: str) -> str:
    """The element a CSS selector finds first, as WebDriver's element id."""
    return session._call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]


def element_argument(element_id: str) -> dict:
    return {ELEMENT: element_id}


def send_keys(session: Session, element_id: str, text: str) -> None:
    """Types into an element as a user does: focus, then one key event per character."""
    session._call("POST", f"/element/{element_id}/value", {"text": text})


def click(session: Session, element_id: str) -> None:
    session._call("POST", f"/element/{element_id}/click", {})


def press(session: Session, *keys: str, modifiers: tuple[str, ...] = ()) -> None:
    """Presses keys (names of KEYS, or single characters) one after another, holding the modifiers."""
    codes = [KEYS.get(key, key) for key in keys]
    held = [KEYS[name] for name in modifiers]
    steps = [{"type": "keyDown", "value": code} for code in held]
    for code in codes:
        steps += [{"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]
    steps += [{"type": "keyUp", "value": code} for code in reversed(held)]
    session._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
    session._call("DELETE", "/actions")


class PageError(RuntimeError):
    """A promise in the page rejected; the message is the page's own."""
