"""The snapshot corpus shared with the host validator, through the page loader in WebKit:
the same expectations as the Node run, but every picture is decoded by the engine."""

from __future__ import annotations

import json

from harness import REPO

CORPUS = REPO / "tests" / "fixtures" / "snapshots" / "corpus.json"


def matches(outcome: str, expected) -> bool:
    if expected == "ok":
        return outcome == "ok"
    if "exact" in expected:
        return outcome == expected["exact"]
    return outcome != "ok" and outcome.startswith(expected["prefix"])


def test_corpus_in_webkit(browser, bundle_url):
    cases = json.loads(CORPUS.read_text(encoding="utf-8"))["cases"]
    browser.navigate(f"{bundle_url}/corpus.html")
    browser.set_script_timeout(240)
    browser.wait_until_true("document.body.dataset.ready === 'true'", message="the corpus page")
    outcomes = {entry["name"]: entry for entry in browser.call_async("window.runCorpus()")}
    assert sorted(outcomes) == sorted(case["name"] for case in cases)

    wrong = []
    for case in cases:
        got = outcomes[case["name"]]
        if not matches(got["text"], case["page"]):
            wrong.append(f"{case['name']}: text check gave {got['text']!r}, expected {case['page']!r}")
        if got["object"] is not None and not matches(got["object"], case.get("pageObject", case["page"])):
            wrong.append(f"{case['name']}: object check gave {got['object']!r}, expected {case.get('pageObject', case['page'])!r}")
    assert not wrong, "\n".join(wrong)
