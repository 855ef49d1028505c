// Window health on the injected clock: the strict heartbeat and load limits, readiness,
// reveal on the first clean report, and what the status says about each display.
#include <gtest/gtest.h>

#include <future>

#include "commands/host_commands.hpp"
#include "host/reports.hpp"
#include "model/caller.hpp"
#include "host_fixture.hpp"
#include "platform/core/worker_pool.hpp"

namespace morvane::host::testing {
namespace {

// Well after the zero instant, so a default-constructed Instant lies hours before it and cannot
// pass for the moment the entry was made.
const Clock::Instant start{std::chrono::hours(5)};

// An entry that has not reported and has no error. The load limit counts from start, the instant
// given here, so the tests can state each moment as an offset from it.
Entry fresh_entry() { return Entry{display("mac-a", "Left", 0, 1920, true), "wallpaper-1", {}, {}, start, {}}; }

// The report is put into the entry by hand, past receive_report and its checks. `after` is the
// arrival time counted from start, not the report's age: one that arrived at 1 s is 10 s old at
// start + 11s.
Entry reported(SceneReport report, Clock::Instant::duration after) {
  auto entry = fresh_entry();
  entry.report = std::move(report);
  entry.last_report_at = start + after;
  return entry;
}

TEST(HostEntryHealth, HeartbeatLimitIsStrict) {
  // Arrived at 1 s, so at 11 s the report is exactly 10 s old and still counts. One millisecond
  // more and the entry is expired, not ready and has an error, all at the same instant.
  const auto entry = reported(drawn(1), 1s);
  EXPECT_FALSE(entry.expired(start + 11s));
  EXPECT_TRUE(entry.ready(start + 11s, 1));
  EXPECT_TRUE(entry.expired(start + 11s + 1ms));
  EXPECT_FALSE(entry.ready(start + 11s + 1ms, 1));
  EXPECT_EQ(entry.render_error(start + 11s + 1ms), heartbeat_timeout_message);
}

// A page laid out at another size than its display's (its window not yet resized after the
// display changed, or held at the old size) shows a cropped or shrunk poster.
TEST(HostEntryHealth, ReadyOnlyAtTheDisplaysSize) {
  // The entry's display is 1920 by 1080. One pixel off on both axes still passes, while either
  // axis clearly wrong is enough to fail. 2880 by 1620 has the right proportions at 1.5 times the
  // size, so comparing the aspect ratio alone would not do.
  const struct {
    const char* name;
    double width, height;
    bool ready;
  } cases[] = {
      {"the display's size", 1920, 1080, true},
      {"a pixel off by rounding", 1919, 1081, true},
      {"the old size after a scale change", 2880, 1620, false},
      {"narrower", 1280, 1080, false},
      {"shorter", 1920, 720, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = drawn(1);
    report.width = c.width;
    report.height = c.height;
    const auto entry = reported(report, 1s);
    EXPECT_EQ(entry.ready(start + 2s, 1), c.ready);
    // A wrong size only withholds readiness. It gives no error text, so a page that is about to be
    // resized is not shown as failed.
    EXPECT_EQ(entry.render_error(start + 2s), std::nullopt);
  }
}

// With no report at all the limit is 20 s from start, and exactly 20 s is still in time. The
// heartbeat limit of 10 s does not apply before the first report, or the silent entry would
// already be expired here.
TEST(HostEntryHealth, LoadLimitIsStrictAndCountsLoadingAsNoReport) {
  const auto silent = fresh_entry();
  EXPECT_FALSE(silent.expired(start + 20s));
  EXPECT_EQ(silent.render_error(start + 20s), std::nullopt);
  EXPECT_EQ(silent.render_error(start + 20s + 1ms), load_timeout_message);

  // At 20 s this report is only 1 s old, so the heartbeat cannot be what expires the entry.
  // Loading reports prove the page alive but do not extend the load limit.
  const auto still_loading = reported(loading(1), 19s);
  EXPECT_FALSE(still_loading.expired(start + 20s));
  EXPECT_TRUE(still_loading.expired(start + 20s + 1ms));
  EXPECT_EQ(still_loading.render_error(start + 20s + 1ms), load_timeout_message);

  // A drawn poster ends the load limit; only the heartbeat is left.
  const auto drawn_late = reported(drawn(1), 19s);
  // 29 s is 9 s past the load limit, yet the report from 19 s is exactly 10 s old and so just
  // within the heartbeat limit.
  EXPECT_FALSE(drawn_late.expired(start + 29s));
  EXPECT_TRUE(drawn_late.ready(start + 29s, 1));
}

// The order of precedence is timeout, then the entry's own error, then the error the page
// reported. Each step takes away or overtakes the stronger reason to uncover the next.
TEST(HostEntryHealth, TimeoutsOutrankOtherReasons) {
  auto entry = reported(drawn(1), 0s);
  entry.error = "earlier failure";
  // The phase is still "active" here, so the error text alone is enough to be passed on.
  entry.report->error = "page failure";
  EXPECT_EQ(entry.render_error(start + 1s), "earlier failure");
  EXPECT_EQ(entry.render_error(start + 10s + 1ms), heartbeat_timeout_message);
  entry.error.reset();
  EXPECT_EQ(entry.render_error(start + 1s), "page failure");
}

TEST(HostSceneReport, ReadsLenientlyAndWritesAllElevenKeys) {
  // activeId and error are left out and an unknown key is added. The missing two must read as
  // absent and the extra one must be ignored.
  const json sent = {{"generation", 3},  {"width", 1512.5},  {"height", 982},        {"dpr", 2},
                     {"phase", "gap"},   {"clockText", "10:05"}, {"secondsOfDay", 36300}, {"overflow", false},
                     {"renderedAt", "2026-12-14T10:05:00.000Z"}, {"future", true}};
  const auto report = parse_scene_report(sent);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->generation, 3u);
  EXPECT_EQ(report->width, 1512.5);
  EXPECT_FALSE(report->active_id);
  EXPECT_FALSE(report->error);
  const auto written = to_json(*report);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. Comparing the
  // whole list also shows that the unknown key was not carried over.
  EXPECT_EQ(keys, (std::vector<std::string>{"activeId", "clockText", "dpr", "error", "generation", "height", "overflow",
                                            "phase", "renderedAt", "secondsOfDay", "width"}));
  EXPECT_EQ(written["activeId"], nullptr);
  EXPECT_EQ(written["error"], nullptr);
  // Absent optional values are written as null, and null must read back as absent, or this round
  // trip would not give an equal report.
  EXPECT_EQ(parse_scene_report(written).value(), *report);
}

TEST(HostSceneReport, RefusesMissingOrMistypedKeys) {
  const json good = to_json(drawn(1));
  // Each pair spoils one key of an otherwise good report, so a refusal can only come from that
  // key. 4294967296 is 2^32, one more than a 32-bit unsigned integer holds, and 0 is a number
  // where a boolean is required.
  const std::vector<std::pair<std::string, json>> bad = {
      {"generation", -1},          {"generation", 1.5},   {"width", "1920"},        {"phase", nullptr},
      {"secondsOfDay", 4294967296}, {"overflow", 0},      {"activeId", 5},          {"error", false},
      {"renderedAt", json::array()}};
  for (const auto& [key, value] : bad) {
    auto report = good;
    report[key] = value;
    const auto parsed = parse_scene_report(report);
    ASSERT_FALSE(parsed) << key << " = " << value;
    // The message has to name the key at fault, since it is what the caller gets back through the
    // bridge.
    EXPECT_NE(parsed.error().find(key), std::string::npos) << parsed.error();
  }
  // activeId and error are not in this list because a report may leave them out. These nine are
  // required.
  for (const auto& key : {"generation", "width", "height", "dpr", "phase", "clockText", "secondsOfDay", "overflow",
                          "renderedAt"}) {
    auto report = good;
    report.erase(key);
    EXPECT_FALSE(parse_scene_report(report)) << key;
  }
}

// One way to spoil a clean report and the message it should give. No message means the entry is
// not ready but has nothing to show as an error. `change` is a plain function pointer, so the
// lambdas given for it cannot capture.
struct ReadinessCase {
  std::string name;
  void (*change)(SceneReport&);
  std::optional<std::string> error;
};

class HostReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

// The report is 1 s old and the entry 2 s old, well inside both limits, so whatever keeps it from
// being ready comes from the change alone.
TEST_P(HostReadinessTest, IsNotReady) {
  auto report = drawn(1);
  GetParam().change(report);
  const auto entry = reported(report, 1s);
  EXPECT_FALSE(entry.ready(start + 2s, 1));
  EXPECT_EQ(entry.render_error(start + 2s), GetParam().error);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    HostReports, HostReadinessTest,
    ::testing::Values(ReadinessCase{"ZeroWidth", [](SceneReport& r) { r.width = 0; }, std::nullopt},
                      ReadinessCase{"ZeroWidthWhileShowingAnError",
                                    [](SceneReport& r) {
                                      // An error phase without an error text yields no message;
                                      // the phase by itself explains nothing to the user.
                                      r.width = 0;
                                      r.phase = "error";
                                    },
                                    std::nullopt},
                      ReadinessCase{"ZeroHeight", [](SceneReport& r) { r.height = 0; }, std::nullopt},
                      ReadinessCase{"Loading", [](SceneReport& r) { r.phase = "loading"; }, std::nullopt},
                      ReadinessCase{"Overflow", [](SceneReport& r) { r.overflow = true; }, std::string(overflow_message)},
                      ReadinessCase{"OverflowWhileLoadingIsNoMessage",
                                    [](SceneReport& r) {
                                      // Overflow is reported only once the page has finished
                                      // loading, since a layout that is still being built may
                                      // overflow for a moment.
                                      r.overflow = true;
                                      r.phase = "loading";
                                    },
                                    std::nullopt},
                      ReadinessCase{"PageError",
                                    [](SceneReport& r) {
                                      r.phase = "error";
                                      r.error = "图片无法解码";
                                    },
                                    std::string("图片无法解码")},
                      ReadinessCase{"OtherGeneration", [](SceneReport& r) { r.generation = 2; }, std::nullopt}),
    [](const ::testing::TestParamInfo<ReadinessCase>& param) { return param.param.name; });

// One display and one window. The pass in SetUp gives mac-a the label wallpaper-1 at generation 1,
// which the tests below take for granted. Rebuilding moves on to wallpaper-2 and never reuses a
// label here.
class HostReportTest : public HostFixture {
 protected:
  // The displays have to be set before the pass, because the pass makes windows for the displays
  // it finds.
  void SetUp() override {
    shell.set_displays({display("mac-a", "Left", 0, 1920, true)});
    load();
    ASSERT_TRUE(sync());
  }

  json shown() { return status()["displays"][0]; }
  // Looks the label up with at(), so it throws for a window that is gone. Use window_exists for
  // those.
  bool revealed(const std::string& label = "wallpaper-1") { return shell.windows().at(label).revealed; }
};

TEST_F(HostReportTest, FirstCleanReportRevealsTheWindow) {
  int passes_asked = 0;
  state->set_pass_listener([&] { ++passes_asked; });
  // A loading report is accepted but neither reveals the window nor asks for a pass, so the count
  // below starts with the first clean one.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", loading(1)));
  EXPECT_FALSE(revealed());
  clock.advance(1500ms);
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_TRUE(revealed());
  // The evidence is written again at once, not at the next turn of the loop; later reports
  // of a window on show ask for nothing.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_EQ(passes_asked, 1);
  clock.advance(250ms);
  const auto display = shown();
  EXPECT_EQ(display["label"], "wallpaper-1");
  EXPECT_EQ(display["ready"], true);
  EXPECT_EQ(display["error"], nullptr);
  EXPECT_EQ(display["report"], to_json(drawn(1)));
  // The age counts from the last report, not from when the window was made 1750 ms ago.
  EXPECT_EQ(display["lastReportAgeMs"], 250);
  EXPECT_EQ(display["native"], (json{{"label", "wallpaper-1"}, {"visible", true}}));
}

// A report every 2 s keeps the heartbeat satisfied, so only the load limit can end this page. The
// passes run at 2, 4 and so on up to 22 s; the one at 22 s is the first beyond 20 s.
TEST_F(HostReportTest, PageStuckLoadingIsRebuiltAfterTwentySeconds) {
  for (int second = 0; second <= 20; second += 2) {
    ASSERT_TRUE(receive_report(*state, "wallpaper-1", loading(1)));
    clock.advance(2s);
    ASSERT_TRUE(sync());
    if (second < 18) {
      ASSERT_EQ(labels().at("mac-a"), "wallpaper-1") << "after " << second + 2 << " s";
    }
  }
  EXPECT_FALSE(shell.window_exists("wallpaper-1"));
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-2");
  // The replacement entry takes over the reason its predecessor failed, so the status still
  // explains the blank display while the new page loads.
  EXPECT_EQ(entry("mac-a").error, load_timeout_message);
  EXPECT_EQ(shown()["error"], load_timeout_message);
}

// Drawn 1 s before the load limit. The passes then run until 39 s, far beyond it, and steady
// reports keep the same window.
TEST_F(HostReportTest, PosterDrawnAfterNineteenSecondsIsShownAndKept) {
  clock.advance(19s);
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_TRUE(revealed());
  for (int pass = 0; pass < 10; ++pass) {
    clock.advance(2s);
    ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
    ASSERT_TRUE(sync());
  }
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-1");
}

TEST_F(HostReportTest, SilentPageIsRebuiltJustAfterTenSeconds) {
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  clock.advance(10s);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-1");
  clock.advance(1ms);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-2");
  EXPECT_EQ(entry("mac-a").error, heartbeat_timeout_message);
}

TEST_F(HostReportTest, APageWhoseProcessEndedFailsAtOnceAndIsReplacedByTheNextPass) {
  // SetUp does not connect this callback, so the test does. Without it the host would learn of the
  // crash only through the heartbeat.
  shell.on_page_ended([this](std::string_view label, const std::string&) { page_ended(*state, label); });
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  ASSERT_EQ(shown()["ready"], true);

  shell.end_page("wallpaper-1", "the page's web process crashed");
  EXPECT_EQ(shown()["ready"], false) << "long before the heartbeat would notice";
  EXPECT_EQ(shown()["error"], page_ended_message);

  // One second is far below the heartbeat limit, so the pass replaces the window because the page
  // ended, not because it was silent.
  clock.advance(1s);
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shell.window_exists("wallpaper-1"));
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-2");
  EXPECT_EQ(shown()["error"], page_ended_message) << "the new page carries why its predecessor went";
  // The report must come under the new label. A clean one makes the display ready again in spite
  // of the inherited error.
  ASSERT_TRUE(receive_report(*state, "wallpaper-2", drawn(1)));
  EXPECT_EQ(shown()["ready"], true);
}

TEST_F(HostReportTest, PageErrorKeepsTheWindowHidden) {
  auto failing = drawn(1);
  failing.phase = "error";
  failing.error = "快照无法读取";
  // Fifteen rounds of 2 s make 30 s, past both limits. Reporting an error ends the load limit just
  // as drawing does, and each report renews the heartbeat.
  for (int pass = 0; pass < 15; ++pass) {
    ASSERT_TRUE(receive_report(*state, "wallpaper-1", failing));
    clock.advance(2s);
    ASSERT_TRUE(sync());
  }
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-1") << "a page that keeps reporting is not rebuilt";
  EXPECT_FALSE(revealed());
  EXPECT_EQ(shown()["error"], "快照无法读取");
  EXPECT_EQ(shown()["ready"], false);
}

TEST_F(HostReportTest, ReportOfAnotherGenerationIsIgnored) {
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", loading(1)));
  const auto before = entry("mac-a");
  // Time moves on so that an ignored report which still renewed last_report_at would be noticed.
  // Otherwise a page stuck on an old generation could keep itself alive.
  clock.advance(1s);
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(0)));
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(2)));
  const auto after = entry("mac-a");
  EXPECT_EQ(after.report, before.report);
  EXPECT_EQ(after.last_report_at, before.last_report_at);
  EXPECT_FALSE(revealed());
  // Even from a window the host does not know.
  EXPECT_TRUE(receive_report(*state, "wallpaper-77", drawn(0)));
  // The generation is checked before the label. A stale report from an unknown window is dropped
  // quietly, while a current one is refused.
  EXPECT_EQ(receive_report(*state, "wallpaper-77", drawn(1)).error(), unregistered_window_message);
}

TEST_F(HostReportTest, RevealProblemsBecomeTheWindowsError) {
  // A failed reveal does not fail the report call. Its text becomes the entry's error, and the
  // next clean report tries again.
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.reveal_error = "cannot map window"; });
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_EQ(entry("mac-a").error, "cannot map window");
  EXPECT_EQ(shown()["error"], "cannot map window");

  // Shown, but the system says it is not on screen.
  shell.update_window("wallpaper-1", [](FakeWindow& window) {
    window.reveal_error.reset();
    window.presentation_error = std::string(not_presented_message);
  });
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_TRUE(revealed());
  EXPECT_EQ(shown()["error"], not_presented_message);
  EXPECT_EQ(shown()["ready"], false);

  // A visibility query that fails fails the call; the report stays stored.
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.diagnostic_error = "no native window"; });
  // With the clock moved on, last_report_at can equal now only if the report was stored before the
  // visibility query failed.
  clock.advance(1s);
  EXPECT_EQ(receive_report(*state, "wallpaper-1", drawn(1)).error(), "no native window");
  EXPECT_EQ(entry("mac-a").last_report_at, clock.now());

  // A window that lost its native window cannot be shown.
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.healthy = false; });
  // The call succeeds even though diagnostic_error is still set: the lost attachment is kept as
  // the entry's error instead of being returned.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_EQ(entry("mac-a").error, attachment_lost_message);
}

TEST_F(HostReportTest, HiddenWindowIsShownAgainByTheNextCleanReport) {
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  // Hidden behind the host's back. The next report must look at the window's real state, not at a
  // memory of having revealed it once.
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.revealed = false; });
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  EXPECT_TRUE(revealed());
}

TEST_F(HostReportTest, StatusOfAReadyEntryWhoseWindowVanished) {
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  // Destroyed through the shell, so the host's entry remains with a fresh, clean report. The
  // status must check the window itself before calling it ready.
  ASSERT_TRUE(shell.destroy_window("wallpaper-1"));
  const auto display = shown();
  EXPECT_EQ(display["ready"], false);
  EXPECT_EQ(display["error"], window_gone_message);
  EXPECT_EQ(display["native"], nullptr);
  EXPECT_EQ(display["label"], "wallpaper-1");
}

// Through the bridge, as the pages call it.
class HostBridgeTest : public HostReportTest {
 protected:
  // Makes the bridge's callback answer synchronous. get() blocks until the answer is set, which
  // also keeps the promise on this stack alive long enough. A command that never answers would
  // hang the test, and a second answer would throw.
  commands::Result call(std::string_view caller, std::string_view command, const json& arguments) {
    std::promise<commands::Result> answer;
    bridge.dispatch(caller, command, arguments, [&answer](commands::Result result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  }

  // Declared before the bridge that uses it, so it is destroyed after it. Both go before the
  // fixture's state, to which the routed commands refer.
  WorkerPool workers{2};
  commands::Bridge bridge{workers};
};

TEST_F(HostBridgeTest, ReportsOnlyFromWallpapersAndOnlyWellFormed) {
  route_host_commands(bridge, *state);
  const json report = to_json(drawn(1));
  EXPECT_EQ(call("control", "wallpaper_report", {{"report", report}}).error(), wallpaper_only_error);

  auto missing = report;
  // overflow is required, and the message names the argument, the command and the key.
  missing.erase("overflow");
  EXPECT_EQ(call("wallpaper-1", "wallpaper_report", {{"report", missing}}).error(),
            "invalid args `report` for command `wallpaper_report`: missing required key overflow");
  auto wrong = report;
  wrong["secondsOfDay"] = -1;
  EXPECT_FALSE(call("wallpaper-1", "wallpaper_report", {{"report", wrong}}));
  EXPECT_FALSE(entry("mac-a").report) << "a malformed report changes nothing";

  // One optional key absent, the other null and one unknown key: all three are accepted, and the
  // report goes on to reveal the window.
  auto lenient = report;
  lenient.erase("activeId");
  lenient["error"] = nullptr;
  lenient["extra"] = "ignored";
  EXPECT_EQ(call("wallpaper-1", "wallpaper_report", {{"report", lenient}}).value(), nullptr);
  EXPECT_TRUE(revealed());
}

TEST_F(HostBridgeTest, DesktopChangesOnlyFromTheControlWindow) {
  route_host_commands(bridge, *state);
  // The command takes the snapshot as JSON text, hence dump().
  const auto imported = snapshot_with("From a wallpaper", 3).dump();
  EXPECT_EQ(call("wallpaper-1", "apply_snapshot", {{"json", imported}}).error(), control_only_error);
  EXPECT_EQ(generation(), 1u);

  auto applied = call("control", "apply_snapshot", {{"json", imported}, {"resume", nullptr}, {"delivery", nullptr}});
  ASSERT_TRUE(applied) << applied.error();
  // The generation is the host's own count and goes from 1 to 2. It is not the snapshot's
  // revision, which is 3.
  EXPECT_EQ((*applied)["generation"], 2);
  EXPECT_EQ(call("control", "snapshot_current", json::object()).value(), snapshot_with("From a wallpaper", 3));
  EXPECT_EQ(call("control", "desktop_status", json::object()).value()["generation"], 2);
}

}  // namespace
}  // namespace morvane::host::testing
