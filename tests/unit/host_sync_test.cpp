// Synchronisation passes on the fake shell: one hidden window per wanted display, labels
// never reused, re-attachment without reload, per-display failures, stopped passes.
#include <gtest/gtest.h>

#include "commands/host_commands.hpp"
#include "host/reports.hpp"
#include "host_fixture.hpp"

namespace morvane::host::testing {
namespace {

// Loads the state but runs no pass, so each test decides when the first windows are made. Labels
// start at wallpaper-1 and the generation at 1.
class HostSyncTest : public HostFixture {
 protected:
  void SetUp() override {
    // The system lists the primary display second; identities decide the creation order.
    shell.set_displays({display("mac-b", "Right", 1920, 1280), display("mac-a", "Left", 0, 1920, true)});
    load();
  }

  // Returns a copy of the list the passes keep, without the other entries a status may add to it.
  std::vector<std::string> errors() {
    return state->with_inner([](const Inner& inner) { return inner.errors; });
  }
};

TEST_F(HostSyncTest, FirstPassBuildsOneHiddenAttachedWindowPerDisplay) {
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-a", "wallpaper-1"}, {"mac-b", "wallpaper-2"}}));
  const auto windows = shell.windows();
  const auto& left = windows.at("wallpaper-1");
  // A new window stays hidden even though it is already attached and sized; it has not reported a
  // drawn page yet.
  EXPECT_FALSE(left.revealed);
  ASSERT_TRUE(left.attached_to);
  EXPECT_EQ(left.attached_to->id, "mac-a");
  EXPECT_EQ(left.spec.width, 1920);
  EXPECT_EQ(left.spec.height, 1080);
  // The script is spelled out here instead of using the helper, so a change in what pages receive
  // at start is noticed.
  EXPECT_EQ(left.spec.init_script, "window.__BRASTEL_SNAPSHOT__=" + defaults::snapshot("en").dump() +
                                       ";window.__BRASTEL_GENERATION__=1;");
  EXPECT_EQ(windows.at("wallpaper-2").spec.width, 1280);
  EXPECT_TRUE(errors().empty());

  // A second pass with nothing changed builds nothing and keeps every label.
  ASSERT_TRUE(sync());
  EXPECT_EQ(shell.windows().size(), 2u);
  EXPECT_EQ(labels().at("mac-b"), "wallpaper-2");
}

TEST_F(HostSyncTest, AQuietPassWakesTheMainThreadOnce) {
  ASSERT_TRUE(sync());
  for (const auto& label : {"wallpaper-1", "wallpaper-2"}) {
    // The reports come before the count is taken, so any main-thread work they cause is not
    // attributed to the pass.
    ASSERT_TRUE(receive_report(*state, label, drawn(generation())));
  }
  // The displays and the health of both windows are one look; nothing needs changing.
  const auto before = shell.posted_ui();
  ASSERT_TRUE(sync());
  // Looking at the displays and at each window separately would give three wake-ups here instead
  // of one.
  EXPECT_EQ(shell.posted_ui() - before, 1u);
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-a", "wallpaper-1"}, {"mac-b", "wallpaper-2"}}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(HostSyncTest, ChangedDisplayFactsReattachWithoutReload) {
  ASSERT_TRUE(sync());
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  // Moves the clock away from the creation time, so the check below can tell a restarted load
  // period from the old one.
  clock.advance(5s);
  auto rescaled = display("mac-a", "Left", 0, 1920, true);
  rescaled.scale_factor = 2;
  shell.set_displays({display("mac-b", "Right", 1920, 1280), rescaled});
  ASSERT_TRUE(sync());

  EXPECT_EQ(labels().at("mac-a"), "wallpaper-1");
  const auto moved = entry("mac-a");
  EXPECT_EQ(moved.display, rescaled);
  // The old report described the page at the former scale, so it is dropped and the page has to
  // report again.
  EXPECT_FALSE(moved.report);
  EXPECT_FALSE(moved.last_report_at);
  EXPECT_EQ(moved.created_at, clock.now());
  EXPECT_EQ(shell.windows().at("wallpaper-1").attached_to, rescaled);
  EXPECT_TRUE(shell.windows().at("wallpaper-1").scripts.empty()) << "the page is not reloaded";
}

TEST_F(HostSyncTest, MirroredDisplaysShareOneWindowOnThePrimary) {
  // Both displays start at 0 with the same size, so they show the same area. The primary gets the
  // window although it is listed second.
  shell.set_displays({display("mac-b", "Mirror", 0, 1920), display("mac-a", "Main", 0, 1920, true)});
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-a", "wallpaper-1"}}));
}

TEST_F(HostSyncTest, DisappearedDisplayLosesItsWindow) {
  ASSERT_TRUE(sync());
  shell.set_displays({display("mac-a", "Left", 0, 1920, true)});
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-a", "wallpaper-1"}}));
  EXPECT_FALSE(shell.window_exists("wallpaper-2"));
}

TEST_F(HostSyncTest, OneFailedCreationLeavesTheOtherDisplaysTheirWindows) {
  shell.fail_window_creation("wallpaper-1", "no web view");
  // A window that cannot be created is recorded under its display's name, but the pass as a whole
  // still succeeds.
  ASSERT_TRUE(sync());
  EXPECT_EQ(errors(), std::vector<std::string>{"Left: no web view"});
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-b", "wallpaper-2"}}));
  EXPECT_EQ(status()["errors"], json::array({"Left: no web view"}));

  // The next pass tries again under a new label and clears the list.
  ASSERT_TRUE(sync());
  EXPECT_TRUE(errors().empty());
  // The failed attempt used up wallpaper-1 and the other display holds wallpaper-2, so the retry
  // takes 3.
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-3");
}

TEST_F(HostSyncTest, WindowThatLostItsNativeWindowIsRebuiltWithTheReason) {
  ASSERT_TRUE(sync());
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.healthy = false; });
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shell.window_exists("wallpaper-1"));
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-3");
  // The reason is carried over to the new window's entry, so the status can explain the rebuild
  // until the page reports.
  EXPECT_EQ(entry("mac-a").error, attachment_lost_message);
  // The first report of the new page clears it.
  ASSERT_TRUE(receive_report(*state, "wallpaper-3", loading(1)));
  EXPECT_FALSE(entry("mac-a").error);
}

TEST_F(HostSyncTest, ReadingTheDisplaysFailsThePass) {
  ASSERT_TRUE(sync());
  shell.fail_displays("no screens");
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no screens");
  EXPECT_EQ(errors(), std::vector<std::string>{"no screens"});
  // Without a display list the pass cannot tell which windows are still wanted, so it closes none.
  EXPECT_EQ(shell.windows().size(), 2u) << "a stopped pass leaves the windows alone";
}

TEST_F(HostSyncTest, FailedCloseStopsThePass) {
  ASSERT_TRUE(sync());
  shell.fail_destroy("window is busy");
  // The pause is saved first and the pass that closes the windows runs after it, so the command
  // can fail with its setting already in force.
  ASSERT_TRUE(set_paused(*state, args({{"paused", true}})).error() == "window is busy");
  EXPECT_EQ(errors(), std::vector<std::string>{"window is busy"});
  EXPECT_TRUE(state->saved().paused) << "the saved pause stands although the pass failed";
}

TEST_F(HostSyncTest, MainThreadGoneFailsThePass) {
  shell.stop_event_loop();
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the event loop is no longer running");
}

TEST_F(HostSyncTest, DeferredFirstRunLanguageMakesPassesChangeNothing) {
  state->defer_initial_locale();
  ASSERT_TRUE(sync());
  EXPECT_TRUE(shell.windows().empty());
  // Cancelling makes no windows by itself; the next pass does, now that it is no longer held back.
  state->cancel_initial_locale();
  ASSERT_TRUE(sync());
  EXPECT_EQ(shell.windows().size(), 2u);
}

TEST_F(HostSyncTest, CommitRestartsEveryWindowForTheNewGeneration) {
  ASSERT_TRUE(sync());
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(1)));
  clock.advance(3s);
  ASSERT_TRUE(state->update_snapshot(snapshot_with("Next", 1), false));
  const auto restarted = entry("mac-a");
  // The report was for generation 1 and says nothing about the new snapshot, so the commit clears
  // it and restarts the load period.
  EXPECT_FALSE(restarted.report);
  EXPECT_FALSE(restarted.last_report_at);
  EXPECT_EQ(restarted.created_at, clock.now());
  // The status keeps the system's order, in which mac-a is second, although windows are created in
  // order of identity.
  EXPECT_EQ(status()["displays"][1]["id"], "mac-a");
  EXPECT_EQ(status()["displays"][1]["ready"], false);
}

}  // namespace
}  // namespace morvane::host::testing
