// Sleep, lock and dark displays on the injected clock: pages fall silent without being
// failed, they are told when the session falls quiet and wakes, the health limits count
// from the wake, and what really broke meanwhile is still replaced.
#include <gtest/gtest.h>

#include "host/reports.hpp"
#include "host/session_activity.hpp"
#include "host_fixture.hpp"

namespace morvane::host::testing {
namespace {

// set returns true only when the session as a whole turns quiet or wakes, not for each cause. Lock
// then sleep gives true, false; ending lock while asleep gives false; ending sleep, the last
// cause, gives true.
TEST(HostSessionActivity, QuietWhileAnyCauseHoldsAndSettledAWhileAfterTheLastEnds) {
  const Clock::Instant start{std::chrono::hours(3)};
  SessionActivity activity;
  EXPECT_TRUE(activity.settled(start)) << "a session that never slept is settled";
  EXPECT_EQ(activity.counted_from(), Clock::Instant{});

  EXPECT_TRUE(activity.set(QuietCause::lock, true, start));
  EXPECT_FALSE(activity.set(QuietCause::sleep, true, start + 1s)) << "already quiet";
  EXPECT_FALSE(activity.set(QuietCause::lock, false, start + 2s)) << "still asleep";
  EXPECT_TRUE(activity.quiet());
  EXPECT_FALSE(activity.settled(start + 1h));
  // While quiet, limits count from the latest possible instant, so none can run out. On waking
  // this becomes the time of the wake.
  EXPECT_EQ(activity.counted_from(), Clock::Instant::max());

  EXPECT_FALSE(activity.set(QuietCause::displays_off, false, start + 3s)) << "an end without a beginning";
  EXPECT_TRUE(activity.set(QuietCause::sleep, false, start + 1h));
  EXPECT_FALSE(activity.quiet());
  EXPECT_EQ(activity.counted_from(), start + 1h);
  // The settling time ends exactly at wake_settle_time: a millisecond earlier is too soon, the
  // instant itself is enough.
  EXPECT_FALSE(activity.settled(start + 1h + wake_settle_time - 1ms));
  EXPECT_TRUE(activity.settled(start + 1h + wake_settle_time));
}

// Two windows that have both drawn, with the shell's page and quiet events connected to the host
// as callbacks. Tests change the session through the shell, so the host's own handling is what
// runs.
class HostQuietTest : public HostFixture {
 protected:
  void SetUp() override {
    shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-b", "Right", 1920, 1280)});
    load();
    shell.on_page_ended([this](std::string_view label, const std::string&) { page_ended(*state, label); });
    shell.on_quiet_changed([this](QuietCause cause, bool quiet, std::function<void()> told) {
      follow_quiet(*state, cause, quiet, std::move(told));
    });
    // The pass comes before the reports because it creates the windows whose labels report_all
    // reads.
    ASSERT_TRUE(sync());
    report_all();
  }

  void report_all() {
    for (const auto& [id, label] : labels()) ASSERT_TRUE(receive_report(*state, label, drawn(generation())));
  }

  // Passes every 3 s over `span`, as the maintenance loop runs them, with no page reporting.
  void silent_passes(std::chrono::seconds span) {
    // Spans are rounded up to whole steps of 3 s, so 10 minutes makes 200 passes. The clock moves
    // before each pass.
    for (auto passed = 0s; passed < span; passed += 3s) {
      clock.advance(3s);
      ASSERT_TRUE(sync());
    }
  }

  std::vector<std::string> scripts(const std::string& label) { return shell.windows().at(label).scripts; }

  const std::map<std::string, std::string> first_labels{{"mac-a", "wallpaper-1"}, {"mac-b", "wallpaper-2"}};
};

TEST_F(HostQuietTest, SilenceWhileQuietReCreatesNothingForEveryCause) {
  // Ten minutes is sixty times the heartbeat limit. After each wake the pages report and are then
  // silent for only 6 s, within the limit, so the next cause starts from healthy windows.
  for (const auto cause : {QuietCause::sleep, QuietCause::lock, QuietCause::displays_off}) {
    shell.change_quiet(cause, true);
    silent_passes(10min);
    EXPECT_EQ(labels(), first_labels);
    EXPECT_EQ(status()["displays"][0]["error"], nullptr) << "silence while quiet is no failure";
    shell.change_quiet(cause, false);
    report_all();
    silent_passes(6s);
  }
  EXPECT_EQ(labels(), first_labels);
  // Three causes, each beginning and ending once, make six.
  EXPECT_EQ(shell.quiet_changes_told(), 6u);
}

TEST_F(HostQuietTest, PagesAreToldAndSleepWaitsForTheirAnswers) {
  // Holds back one page's answer, so the shell must not be told until it arrives. On sleep this
  // gives pages time to act before the machine stops.
  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.hold_script_answers = true; });
  shell.change_quiet(QuietCause::sleep, true);
  EXPECT_EQ(scripts("wallpaper-1").back(), quiet_script(true));
  EXPECT_EQ(scripts("wallpaper-2").back(), quiet_script(true));
  EXPECT_EQ(shell.quiet_changes_told(), 0u) << "one page has not answered yet";
  shell.answer_scripts("wallpaper-2", std::unexpected(std::string("page busy")));
  EXPECT_EQ(shell.quiet_changes_told(), 1u) << "a failed answer is an answer";

  // Locking a sleeping session changes nothing the pages need to hear.
  const auto told_before = scripts("wallpaper-1").size();
  // Locking while asleep and then ending sleep leaves the session quiet throughout. The pages get
  // no script, yet the shell is told each time, taking the count from 1 to 3.
  shell.change_quiet(QuietCause::lock, true);
  shell.change_quiet(QuietCause::sleep, false);
  EXPECT_EQ(scripts("wallpaper-1").size(), told_before);
  EXPECT_EQ(shell.quiet_changes_told(), 3u);
  // Released so the wake script is answered at once; otherwise the fourth change would stay open.
  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.hold_script_answers = false; });
  shell.change_quiet(QuietCause::lock, false);
  EXPECT_EQ(scripts("wallpaper-1").back(), quiet_script(false));
  EXPECT_EQ(scripts("wallpaper-2").back(), quiet_script(false));
  EXPECT_EQ(shell.quiet_changes_told(), 4u);
}

TEST_F(HostQuietTest, AfterWakingTheHeartbeatCountsFromTheWake) {
  clock.advance(9s);  // the last reports are 9 s old when the lid closes
  shell.change_quiet(QuietCause::sleep, true);
  silent_passes(1h);
  shell.change_quiet(QuietCause::sleep, false);

  // Exactly 10 s after the wake, the limit itself. The 9 s of silence before sleep are not added,
  // or both pages would have failed after 1 s.
  clock.advance(10s);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels(), first_labels) << "ten seconds after the wake is not yet too long";
  // Only mac-a reports, so a millisecond later mac-b alone is over the limit. Its new window takes
  // the next unused number, 3.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  clock.advance(1ms);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-1");
  EXPECT_EQ(labels().at("mac-b"), "wallpaper-3") << "a page still silent after the wake has failed";
  EXPECT_EQ(entry("mac-b").error, heartbeat_timeout_message);
}

TEST_F(HostQuietTest, ALoadUnderWayWhenTheSessionFellQuietGetsItsFullTimeAfterWaking) {
  // A new snapshot starts a new load, and neither page draws it. The load limit then applies in
  // place of the heartbeat.
  ASSERT_TRUE(state->update_snapshot(snapshot_with("Before the lock", 2), false));
  clock.advance(15s);
  shell.change_quiet(QuietCause::lock, true);
  silent_passes(5min);
  shell.change_quiet(QuietCause::lock, false);
  // 15 s had passed before the lock, but the full 20 s are granted again from the wake, not the 5
  // s that were left.
  clock.advance(20s);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels(), first_labels);
  clock.advance(1ms);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-3");
  EXPECT_EQ(entry("mac-a").error, load_timeout_message);
}

TEST_F(HostQuietTest, WhatChangedWhileAsleepIsMatchedOnceTheDisplaysSettle) {
  shell.change_quiet(QuietCause::sleep, true);
  // Three things change while asleep: mac-a's page ends, mac-b goes and mac-c appears. None is
  // acted on until the displays settle.
  shell.end_page("wallpaper-1", "the page's web process crashed");
  shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-c", "Beamer", 1920, 1024)});
  silent_passes(30s);
  EXPECT_TRUE(shell.window_exists("wallpaper-1")) << "nothing is rebuilt while asleep";
  EXPECT_EQ(labels(), first_labels);

  shell.change_quiet(QuietCause::sleep, false);
  // The displays flap while they wake: a display gone for a moment keeps its window.
  shell.set_displays({display("mac-a", "Left", 0, 1920, true)});
  clock.advance(1s);
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels(), first_labels);
  shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-c", "Beamer", 1920, 1024)});

  // Together with the second before, this is past the settling time. One pass then replaces mac-a,
  // drops mac-b and adds mac-c, handing out labels 3 and 4.
  clock.advance(wake_settle_time);
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shell.window_exists("wallpaper-1"));
  EXPECT_FALSE(shell.window_exists("wallpaper-2"));
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-a", "wallpaper-3"}, {"mac-c", "wallpaper-4"}}));
  EXPECT_EQ(entry("mac-a").error, page_ended_message);
  // mac-c had no window before, so it has no failure to inherit.
  EXPECT_EQ(entry("mac-c").error, std::nullopt);
}

TEST_F(HostQuietTest, ASnapshotCommittedWhileLockedStillReachesThePages) {
  shell.change_quiet(QuietCause::lock, true);
  ASSERT_TRUE(state->update_snapshot(snapshot_with("While locked", 2), false));
  // Quiet stops the rebuilding, not the publishing: the newest script is the publication with the
  // new generation.
  EXPECT_EQ(envelope_of(scripts("wallpaper-1").back())["generation"], 2);
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(2)));
  EXPECT_EQ(status()["displays"][0]["ready"], true) << "a page that drew it once counts as showing it";
  // mac-b never reports generation 2, yet it keeps its window too, because no limit runs while
  // locked.
  silent_passes(1min);
  EXPECT_EQ(labels(), first_labels);
}

}  // namespace
}  // namespace morvane::host::testing
