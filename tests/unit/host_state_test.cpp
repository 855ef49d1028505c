// The host state on the fake shell: commits that write before they install, publication
// into running pages, pause and display preferences, the start-up issue, the first-run
// language sample and the desktop status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "commands/host_commands.hpp"
#include "host/reports.hpp"
#include "host/sync.hpp"
#include "model/snapshot_validator.hpp"
#include "platform/core/on_ui.hpp"
#include "platform/core/worker_pool.hpp"
#include "storage/saved_state.hpp"
#include "support/files.hpp"
#include "host_fixture.hpp"

namespace morvane::host::testing {
namespace {

// The tests compare these texts exactly, so a changed wording in the storage code has to be
// repeated here.
constexpr std::string_view atomic_save_failed = "无法原子保存配置，原版本已保留。";
constexpr std::string_view corrupt_file = "客户端保存文件损坏，原文件已保留。请导入备份恢复。";

// Tests start with two attached displays, their windows wallpaper-1 and wallpaper-2, generation 1
// and no state file. Assertions below rely on these numbers: the next window is wallpaper-3 and
// the next commit makes generation 2.
class HostStateTest : public HostFixture {
 protected:
  void SetUp() override {
    // The second display begins at 1920, exactly where the first ends, so the two do not cover the
    // same area and each gets its own window.
    shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-b", "Right", 1920, 1280)});
    load();
    ASSERT_TRUE(sync());
    ASSERT_EQ(shell.windows().size(), 2u);
  }

  // Returns a copy, so later publications do not change a list a test has already taken. A label
  // without a window throws from at() and fails the test.
  std::vector<std::string> scripts(const std::string& label) { return shell.windows().at(label).scripts; }

  // Reads the file rather than memory, which lets a test prove that a commit reached the disk. A
  // failed read throws from value().
  json saved_snapshot() { return storage::read_saved(state_file()).value().snapshot; }

  // Commits under the lock the way update_snapshot does, without publishing.
  std::expected<void, std::string> commit(json snapshot, bool resume = false) {
    // The commit takes the lock as an argument and the helper releases it on return, so a test
    // that publishes afterwards has to lock again.
    auto lock = state->lock_mutation();
    return state->commit_snapshot(lock, std::move(snapshot), resume);
  }

  // After a refused write: memory, generation and pages exactly as before.
  void expect_failed_commit_changes_nothing(std::string_view message) {
    // State and generation are captured before the attempt, since the check is for equality with
    // whatever the test had set up, not with fixed values.
    const auto before = state->saved();
    const auto generation_before = generation();
    auto failed = state->update_snapshot(snapshot_with("Never shown", 9), false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), message);
    EXPECT_EQ(state->saved(), before);
    EXPECT_EQ(generation(), generation_before);
    // A flag left set here would make the next pass publish although nothing was committed.
    EXPECT_FALSE(state->with_inner([](const Inner& inner) { return inner.publish_needed; }));
    // The lists start empty because the pages from SetUp received their first snapshot through the
    // init script, not through an evaluated script.
    EXPECT_TRUE(scripts("wallpaper-1").empty());
    EXPECT_TRUE(scripts("wallpaper-2").empty());
  }
};

// Forces the failure at the last step of the write: the state file's path is taken by a directory
// with content, so the final rename is refused.
TEST_F(HostStateTest, FailedWriteOfARenamedOverDirectoryChangesNothing) {
  // Works for root too: nothing can be renamed over a directory that holds a file.
  fs::create_directories(state_file() / "occupied");
  expect_failed_commit_changes_nothing(atomic_save_failed);
}

TEST_F(HostStateTest, FailedWriteInAnUnwritableDirectoryChangesNothing) {
  fs::create_directories(state_dir);
  // Read and execute let the directory be listed and entered, but without the write bit no new
  // file can be created in it.
  fs::permissions(state_dir, fs::perms::owner_read | fs::perms::owner_exec);
  const auto probe = state_dir / "probe";
  // Root ignores the permission bits, so the write under test would succeed there. Creating a
  // probe file detects that case and skips the test.
  if (const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this user can write into a read-only directory (root)";
  }
  // The message differs from the rename case because here the write already fails before there is
  // a new file to rename.
  expect_failed_commit_changes_nothing("无法保存客户端配置。");
}

TEST_F(HostStateTest, TwoCommitsRaiseTheGenerationByTwoAndPublishOnlyTheLast) {
  ASSERT_TRUE(commit(snapshot_with("First", 1)));
  ASSERT_TRUE(commit(snapshot_with("Second", 2)));
  // The state starts at generation 1 and each commit adds one even though neither has been
  // published: 1, 2, 3.
  EXPECT_EQ(generation(), 3u);
  {
    // Both publications run under one lock, so no other commit can come between them and give the
    // second one something to send.
    auto lock = state->lock_mutation();
    ASSERT_TRUE(state->publish_snapshot(lock));
    // Nothing new: a second publication sends nothing.
    ASSERT_TRUE(state->publish_snapshot(lock));
  }
  for (const auto& label : {"wallpaper-1", "wallpaper-2"}) {
    const auto sent = scripts(label);
    // Two commits and two publications leave one script per page. The first snapshot is skipped,
    // because a publication sends the current state and not a queue of commits.
    ASSERT_EQ(sent.size(), 1u) << label;
    const auto envelope = envelope_of(sent[0]);
    EXPECT_EQ(envelope, snapshot_envelope(snapshot_with("Second", 2), 3));
    // The template's marker must be gone from the finished script, which shows that the envelope
    // really took its place.
    EXPECT_EQ(sent[0].find("__BRASTEL_ENVELOPE__"), std::string::npos);
  }
  EXPECT_EQ(saved_snapshot(), snapshot_with("Second", 2));
}

TEST_F(HostStateTest, PublicationScriptReplacesOnlyItsOwnPlaceholder) {
  // A schedule text that happens to hold the placeholder reaches the page untouched.
  const auto snapshot = snapshot_with("x/*__BRASTEL_ENVELOPE__*/y", 4);
  // The snapshot itself contains the marker, so a replacement that searched the text again after
  // inserting the envelope would damage the schedule.
  const auto script = publication_script(snapshot_envelope(snapshot, 7));
  // The globals are set before the event is sent, so a listener that reads them sees the new
  // values. The zero timeout lets the evaluation return before any listener runs.
  EXPECT_TRUE(script.starts_with("(function(envelope){window.__BRASTEL_SNAPSHOT__=envelope.snapshot;"
                                 "window.__BRASTEL_GENERATION__=envelope.generation;"
                                 "setTimeout(function(){"
                                 "window.dispatchEvent(new CustomEvent(\"brastel:snapshot\",{detail:envelope}));},0);})("));
  EXPECT_EQ(envelope_of(script), snapshot_envelope(snapshot, 7));
  // The 15 characters are the opening brace, the 12 of the quoted key, the colon and the digit 7.
  // The generation comes first in the text, ahead of the snapshot.
  EXPECT_EQ(snapshot_envelope(snapshot, 7).dump().substr(0, 15), R"({"generation":7)");
}

TEST_F(HostStateTest, CheckedSnapshotIsSavedPublishedAndHandedToNewPagesAsItsCompactText) {
  // The page's text is indented and escapes every non-ASCII character; the file, every
  // publication and a page made later all get the compact form, byte for byte what
  // encoding the value gives.
  const auto value = snapshot_with("早会 \"x/*__BRASTEL_ENVELOPE__*/y\" \xC3\xA9", 6);
  // An indent of 2 and the ASCII flag make the input differ from the compact form in both
  // whitespace and escapes, so passing it through unchanged would be noticed.
  auto checked = check_native_snapshot(value.dump(2, ' ', true));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked->compact_text(), value.dump());
  // The checked snapshot is moved into the state and must not be read afterwards; the remaining
  // comparisons use the original value.
  ASSERT_TRUE(state->update_snapshot(std::move(*checked), false));

  // Comparing bytes rather than parsed values catches a file that holds the right data in the
  // wrong form.
  EXPECT_EQ(testing_support::read_bytes(state_file()), storage::encode(state->saved()).value());
  EXPECT_EQ(state->saved().snapshot, value);
  for (const auto& label : {"wallpaper-1", "wallpaper-2"}) {
    const auto sent = scripts(label);
    ASSERT_EQ(sent.size(), 1u) << label;
    // One commit after the start gives generation 2, the number expected in the script and in the
    // page made below.
    EXPECT_EQ(sent[0], publication_script(snapshot_envelope(value, 2))) << label;
  }

  shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-b", "Right", 1920, 1280),
                      display("mac-c", "Third", 3200, 1024)});
  ASSERT_TRUE(sync());
  // A page created after the commit gets the snapshot in its init script, so it needs no
  // publication to catch up.
  EXPECT_EQ(shell.windows().at("wallpaper-3").spec.init_script, initialization_script(value, 2));
}

TEST_F(HostStateTest, PageThatCannotEvaluateFailsTheUpdateAndTheNextPassPublishesAgain) {
  // Only the second page fails, which separates what the first page receives from what the update
  // reports.
  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.script_error = "page crashed"; });
  auto updated = state->update_snapshot(snapshot_with("Fresh", 5), false);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "page crashed");
  // The commit stands in the file and in memory.
  EXPECT_EQ(saved_snapshot(), snapshot_with("Fresh", 5));
  EXPECT_EQ(state->saved().snapshot, snapshot_with("Fresh", 5));
  EXPECT_EQ(generation(), 2u);
  // The flag stays set after the failure; it is what makes the next pass publish again without a
  // new commit.
  EXPECT_TRUE(state->with_inner([](const Inner& inner) { return inner.publish_needed; }));

  // While the page still fails, a pass says why, yet goes on to the windows: a display
  // plugged in meanwhile gets its poster.
  shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-b", "Right", 1920, 1280),
                      display("mac-c", "Third", 3200, 1280)});
  auto stopped = sync();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "page crashed");
  EXPECT_EQ(labels().at("mac-c"), "wallpaper-3");
  EXPECT_EQ(status()["errors"], json::array({"page crashed"}));

  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.script_error.reset(); });
  ASSERT_TRUE(sync());
  EXPECT_FALSE(state->with_inner([](const Inner& inner) { return inner.publish_needed; }));
  const auto second = scripts("wallpaper-2");
  // The two refused attempts are not recorded for this page, so its list holds just the one script
  // it finally accepted.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(envelope_of(second[0])["generation"], 2);
  // Every attempt starts over from the first page, which takes the same envelope again.
  const auto first = scripts("wallpaper-1");
  // The three scripts come from the failed update, the failed pass and the successful pass. All
  // carry generation 2, so a page has to accept the same envelope repeatedly.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], first[2]);
  EXPECT_EQ(status()["errors"], json::array());
}

TEST_F(HostStateTest, ASilentPageCostsOnePageLimitAndIsLeftToTheHealthRules) {
  // The first value is the limit for a single page, the one named in the expected error. The 2 s
  // bound below lies between both limits, so waiting out the longer one would fail the test.
  shell.set_wait_limits(50ms, 10s);
  shell.update_window("wallpaper-2", [](FakeWindow& window) { window.hold_script_answers = true; });
  const auto started = std::chrono::steady_clock::now();
  auto updated = state->update_snapshot(snapshot_with("Past a silent page", 5), false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), page_timeout_error(50ms));
  // The other page has it; the commit stands; nothing is left pending or locked.
  EXPECT_EQ(envelope_of(scripts("wallpaper-1").back())["generation"], 2);
  EXPECT_EQ(saved_snapshot(), snapshot_with("Past a silent page", 5));
  // Unlike a page that reports an error, a silent one does not keep the publication pending.
  // Otherwise later passes would wait for it again.
  EXPECT_FALSE(state->with_inner([](const Inner& inner) { return inner.publish_needed; }));
  // The desktop is not paused, so this changes no setting; it serves to show that a further
  // command finds the lock free and sends nothing more.
  ASSERT_TRUE(set_paused(*state, args({{"paused", false}})));
  EXPECT_EQ(scripts("wallpaper-2").size(), 1u) << "a silent page is not handed the envelope again";
  // The status lists displays in the order the shell gave them, so index 1 is mac-b.
  const auto right = status()["displays"][1];
  EXPECT_EQ(right["ready"], false);
  EXPECT_EQ(right["error"], page_timeout_error(50ms));

  // The load limit replaces it with a page that starts from the current snapshot.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(2)));
  // The left page reports again after the clock has moved and keeps its window. The right one has
  // never reported, so the pass replaces it with the load timeout as its reason.
  clock.advance(20s + 1ms);
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(2)));
  ASSERT_TRUE(sync());
  EXPECT_EQ(labels().at("mac-a"), "wallpaper-1");
  EXPECT_EQ(labels().at("mac-b"), "wallpaper-3");
  EXPECT_EQ(entry("mac-b").error, load_timeout_message);
  // Replacing a window is not a commit: the new page starts at generation 2, the one the silent
  // page was sent.
  EXPECT_EQ(shell.windows().at("wallpaper-3").spec.init_script,
            initialization_script(snapshot_with("Past a silent page", 5), 2));
}

TEST_F(HostStateTest, ResumeFlagDecidesWhetherAnImportUnpausesTheDesktop) {
  // Pausing closes the windows but does not raise the generation, which is why the second import
  // below ends at 3 and not 4.
  ASSERT_TRUE(set_paused(*state, args({{"paused", true}})));
  EXPECT_TRUE(shell.windows().empty());

  // Without a resume argument the import keeps the saved pause: the snapshot is written, yet no
  // window is made.
  auto kept = apply_snapshot(*state, args({{"json", snapshot_with("Kept paused", 1).dump()}}));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["paused"], true);
  EXPECT_TRUE(storage::read_saved(state_file())->paused);
  EXPECT_TRUE(shell.windows().empty());

  auto resumed = apply_snapshot(*state, args({{"json", snapshot_with("Resumed", 2).dump()}, {"resume", true}}));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["paused"], false);
  EXPECT_FALSE(storage::read_saved(state_file())->paused);
  // New windows after a pause get fresh labels and start from the new snapshot.
  const auto windows = shell.windows();
  // Labels 1 and 2 were used before the pause and are not given out again, so the two new windows
  // are 3 and 4.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(windows.contains("wallpaper-3"));
  EXPECT_TRUE(windows.contains("wallpaper-4"));
  EXPECT_EQ(windows.at("wallpaper-3").spec.init_script,
            initialization_script(snapshot_with("Resumed", 2), 3));
}

TEST_F(HostStateTest, InvalidImportChangesNothing) {
  auto refused = apply_snapshot(*state, args({{"json", "{\"format\":\"brastel.backup\"}"}}));
  ASSERT_FALSE(refused);
  // The expected text comes from the validator itself, so this checks that the command passes the
  // error on unchanged.
  EXPECT_EQ(refused.error(), validate_native_snapshot("{\"format\":\"brastel.backup\"}").error());
  EXPECT_EQ(generation(), 1u);
}

TEST_F(HostStateTest, StartUpIssueRefusesPauseChangesUntilAGoodSnapshotIsApplied) {
  // The issue is adopted after SetUp has built two windows, so the following pass has to close
  // them and not merely avoid making new ones.
  state->adopt_startup_issue(std::string(corrupt_file));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(shell.windows().empty()) << "the issue keeps the desktop paused";
  auto shown = status();
  EXPECT_EQ(shown["paused"], true);
  EXPECT_EQ(shown["errors"], json::array({corrupt_file}));

  // The refusal applies even to requests that would change nothing, such as unpausing or clearing
  // an empty selection. The toggle has its own message.
  EXPECT_EQ(set_paused(*state, args({{"paused", false}})).error(), preferences_blocked_message);
  EXPECT_EQ(set_disabled_displays(*state, args({{"disabled", json::array()}})).error(), preferences_blocked_message);
  EXPECT_EQ(state->toggle_saved_pause().error(), pause_toggle_blocked_message);
  EXPECT_FALSE(fs::exists(state_file())) << "refusals write nothing";

  // A valid import removes the issue and lifts the block, but it does not unpause by itself; that
  // takes the separate call below.
  auto imported = apply_snapshot(*state, args({{"json", snapshot_with("Backup", 3).dump()}}));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["errors"], json::array());
  EXPECT_EQ((*imported)["paused"], true);

  auto resumed = set_paused(*state, args({{"paused", false}}));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["paused"], false);
  EXPECT_EQ(shell.windows().size(), 2u);
}

TEST_F(HostStateTest, CorruptFileLoadsDefaultsWithTheReadErrorAsIssue) {
  fs::create_directories(state_dir);
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the load reads it.
  std::ofstream(state_file()) << "{not json";
  load();
  EXPECT_EQ(state->issue(), corrupt_file);
  EXPECT_EQ(state->saved().snapshot, defaults::snapshot("en"));
  // The load still succeeds with the English sample; the read error is reported through the status
  // instead of stopping the host.
  EXPECT_EQ(status()["errors"].back(), corrupt_file);
}

TEST_F(HostStateTest, LoadInstallsTheSavedChoices) {
  // Each field set here differs from its default, so a field the load dropped would show up in the
  // comparison of the whole state.
  storage::SavedState saved = storage::default_saved_state();
  saved.snapshot = snapshot_with("Saved", 8);
  saved.paused = true;
  saved.disabled = {"mac-b"};
  saved.connection = json{{"connection", {{"origin", "https://morvane.example"}}}};
  ASSERT_TRUE(storage::write_saved(state_file(), saved));
  load();
  EXPECT_EQ(state->saved(), saved);
  EXPECT_FALSE(state->issue());
  auto shown = status();
  // The origin is taken from inside the nested connection object and shown as a plain string.
  EXPECT_EQ(shown["connectedOrigin"], "https://morvane.example");
  EXPECT_EQ(shown["snapshotRevision"], 8);
  EXPECT_EQ(shown["disabled"], json::array({"mac-b"}));
}

// Covers both entry points for the toggle. Each one flips the saved value rather than setting a
// given one: unpaused to paused, then back.
TEST_F(HostStateTest, TogglePauseFlipsTheSavedFlag) {
  ASSERT_TRUE(state->toggle_preferences());
  EXPECT_TRUE(storage::read_saved(state_file())->paused);
  EXPECT_TRUE(state->saved().paused);
  ASSERT_TRUE(state->toggle_saved_pause());
  EXPECT_FALSE(storage::read_saved(state_file())->paused);
}

TEST_F(HostStateTest, SettingChangesWriteTheSnapshotShownWithThem) {
  // A setting is written with the snapshot's cached text, never with one it replaced.
  ASSERT_TRUE(state->toggle_preferences());
  // The first toggle wrote the file with the default snapshot. After this commit the second toggle
  // must write the new text, not the one used before.
  ASSERT_TRUE(state->update_snapshot(snapshot_with("Applied", 7), false));
  ASSERT_TRUE(state->toggle_preferences());
  EXPECT_EQ(saved_snapshot(), snapshot_with("Applied", 7));
  ASSERT_TRUE(state->set_preferences(true, std::set<std::string>{"mac-b"}));
  ASSERT_TRUE(state->save_connection(json{{"connection", {{"origin", "https://morvane.example"}}}}));
  // The bytes must match a fresh encoding of the state in memory, so text kept from an earlier
  // write cannot differ from what encoding now would give.
  EXPECT_EQ(testing_support::read_bytes(state_file()), storage::encode(state->saved()).value());
  EXPECT_EQ(saved_snapshot(), snapshot_with("Applied", 7));
  EXPECT_TRUE(storage::read_saved(state_file())->paused);
}

TEST_F(HostStateTest, DisplaySelectionLimits) {
  std::vector<std::string> too_many;
  // One more than the accepted count: 33 short identities are refused, while 32 pass below.
  for (int i = 0; i < 33; ++i) too_many.push_back("mac-" + std::to_string(i));
  EXPECT_EQ(set_disabled_displays(*state, args({{"disabled", too_many}})).error(), invalid_display_selection);
  // A single identity of 513 characters is refused, although the count is within its limit.
  EXPECT_EQ(set_disabled_displays(*state, args({{"disabled", {std::string(513, 'a')}}})).error(),
            invalid_display_selection);
  EXPECT_FALSE(fs::exists(state_file()));

  std::vector<std::string> widest;
  // Three digits and 509 letters make 512 characters, the longest accepted. The differing numbers
  // keep all 32 apart, so none is merged as a duplicate.
  for (int i = 0; i < 32; ++i) widest.push_back(std::to_string(100 + i) + std::string(509, 'a'));
  auto accepted = set_disabled_displays(*state, args({{"disabled", widest}}));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["disabled"].size(), 32u);
  EXPECT_EQ(shell.windows().size(), 2u) << "no attached display was named";

  // Disabling one display closes only its window; the other keeps its label. Duplicates
  // are one identity.
  auto one = set_disabled_displays(*state, args({{"disabled", {"mac-b", "mac-b"}}}));
  ASSERT_TRUE(one) << one.error();
  // The new selection replaces the earlier 32 entries instead of adding to them.
  EXPECT_EQ((*one)["disabled"], json::array({"mac-b"}));
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"mac-a", "wallpaper-1"}}));
  EXPECT_EQ(storage::read_saved(state_file())->disabled, std::set<std::string>{"mac-b"});
}

TEST_F(HostStateTest, StatusOfADisplayWithoutWindow) {
  ASSERT_TRUE(set_disabled_displays(*state, args({{"disabled", {"mac-b"}}})));
  auto shown = status();
  ASSERT_EQ(shown["displays"].size(), 2u);
  const auto& right = shown["displays"][1];
  // Comparing the whole object also catches an extra or missing key. Facts about a window are null
  // rather than left out when the display has none.
  EXPECT_EQ(right, (json{{"id", "mac-b"},
                         {"name", "Right"},
                         {"x", 1920.0},
                         {"y", 0.0},
                         {"width", 1280.0},
                         {"height", 1080.0},
                         {"scaleFactor", 1.0},
                         {"primary", false},
                         {"label", nullptr},
                         {"ready", false},
                         {"report", nullptr},
                         {"native", nullptr},
                         {"error", nullptr},
                         {"lastReportAgeMs", nullptr}}));
}

TEST_F(HostStateTest, StatusKeysAndFixedValues) {
  state->connection_health().set(json{{"cryptoReady", true}, {"error", nullptr}});
  auto shown = status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  // Iteration gives the keys in sorted order, so a new status key has to be inserted at its
  // alphabetical place here.
  EXPECT_EQ(keys, (std::vector<std::string>{"connectedOrigin", "connectionHealth", "desktopBackend", "disabled",
                                            "displays", "errors", "evidenceDirectory", "generation", "paused", "pid",
                                            "platform", "snapshotRevision", "startup", "version"}));
  EXPECT_EQ(shown["platform"], "linux");
  EXPECT_EQ(shown["desktopBackend"], shell.desktop_backend());
  EXPECT_EQ(shown["version"], "0.2.14-connect");
  EXPECT_EQ(shown["pid"], ::getpid());
  EXPECT_EQ(shown["startup"], nullptr);
  EXPECT_EQ(shown["connectedOrigin"], nullptr);
  EXPECT_EQ(shown["snapshotRevision"], 0);
  EXPECT_EQ(shown["connectionHealth"], (json{{"cryptoReady", true}, {"error", nullptr}}));
  EXPECT_EQ(shown["evidenceDirectory"], evidence_dir.string());
  EXPECT_EQ(shown["generation"], 1);

  // Start-up information comes from a callback; until one is installed the status shows null, as
  // checked above.
  state->set_startup_status([] { return json{{"enabled", true}}; });
  EXPECT_EQ(status()["startup"], (json{{"enabled", true}}));

  shell.fail_displays("display list unavailable");
  // Calls the state directly because an error is expected. A display list that cannot be read
  // fails the whole status instead of giving a partial one.
  auto failed = state->status();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "display list unavailable");
}

TEST_F(HostStateTest, SnapshotCurrentWhilePendingReadsTheRecoveredFile) {
  // No state file exists at this point, so the answer comes from the state in memory.
  EXPECT_EQ(snapshot_current(*state).value(), defaults::snapshot("en"));
  // A delivery left the file pending: the answer is what a restart would roll back to.
  auto previous = storage::default_saved_state();
  previous.snapshot = snapshot_with("Before the delivery", 1);
  ASSERT_TRUE(storage::write_saved(storage::recovery_path(state_file()), previous));
  auto current = previous;
  current.snapshot = snapshot_with("Delivered", 2);
  current.pending = true;
  ASSERT_TRUE(storage::write_saved(state_file(), current));
  // The files were written behind the back of the loaded state, so the flag in memory has to be
  // set by hand to match.
  state->with_inner([](Inner& inner) { inner.pending = true; });
  EXPECT_EQ(snapshot_current(*state).value(), snapshot_with("Before the delivery", 1));

  fs::remove(storage::recovery_path(state_file()));
  // With the recovery copy gone the call reports an error. It does not fall back to the delivered
  // snapshot, which was never confirmed.
  EXPECT_EQ(snapshot_current(*state).error(), "上次应用未完成且恢复副本缺失，原文件已保留。");
}

// With a real hand-off: worker threads wait for the "main thread", which is this test.
class HostMainThreadTest : public HostFixture {
 protected:
  // Runs `work` on another thread while this one turns the main loop.
  template <typename F>
  auto on_worker(F work) {
    auto result = std::async(std::launch::async, std::move(work));
    // Calling get() straight away would deadlock: the worker waits for the main loop, and this
    // thread is the one that turns it.
    turn_until_ready(result);
    return result.get();
  }

  // Waits at most 1 ms at a time between turns of the loop, so work posted by the worker is picked
  // up soon after it arrives.
  template <typename T>
  void turn_until_ready(std::future<T>& result) {
    while (result.wait_for(1ms) != std::future_status::ready) ui.run_ui();
  }

  // Turns the loop before counting, because a posted evaluation is not recorded until it runs
  // here. The polling loops below depend on this to make progress.
  std::size_t scripts_sent(const std::string& label) {
    ui.run_ui();
    return ui.windows().at(label).scripts.size();
  }

  FakeShell ui{false};
};

TEST_F(HostMainThreadTest, PublicationWaitsForEachPageToAnswer) {
  ui.set_displays({display("mac-a", "Left", 0, 1920, true)});
  auto host = HostState::load(ui, clock, evidence_dir, state_file());
  // Even the first pass has to run on a worker, since it waits for windows that this thread must
  // create.
  ASSERT_TRUE(on_worker([&] { return sync_windows(*host); }));
  ui.update_window("wallpaper-1", [](FakeWindow& window) { window.hold_script_answers = true; });

  auto update = std::async(std::launch::async, [&] { return host->update_snapshot(snapshot_with("Held", 1), false); });
  while (scripts_sent("wallpaper-1") == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(update.wait_for(20ms), std::future_status::timeout) << "the update waits for the page";
  // Meanwhile the status, computed on the main thread, is not held up by the update.
  auto shown = on_worker([&] { return host->status(); });
  ASSERT_TRUE(shown) << shown.error();
  // Generation 2 is visible while the page has not answered, so the commit is complete before the
  // publication ends.
  EXPECT_EQ((*shown)["generation"], 2);

  ui.answer_scripts("wallpaper-1", std::unexpected(std::string("script threw")));
  turn_until_ready(update);
  // The page's own error becomes the result of the update and leaves the publication pending, so
  // the next pass sends a second script.
  EXPECT_EQ(update.get().error(), "script threw");

  // A page that goes away without answering does not leave the pass waiting forever.
  auto pass = std::async(std::launch::async, [&] { return sync_windows(*host); });
  while (scripts_sent("wallpaper-1") < 2) std::this_thread::sleep_for(1ms);
  ui.drop_script_answers("wallpaper-1");
  turn_until_ready(pass);
  // Dropping the held answers closes the channel the pass is waiting on, which ends the wait with
  // an error rather than a hang.
  EXPECT_EQ(pass.get().error(), "receiving on a closed channel");

  auto answered = std::async(std::launch::async, [&] { return sync_windows(*host); });
  while (scripts_sent("wallpaper-1") < 3) std::this_thread::sleep_for(1ms);
  // An empty value stands for success. This third attempt is the one that clears the pending flag.
  ui.answer_scripts("wallpaper-1", {});
  turn_until_ready(answered);
  EXPECT_TRUE(answered.get());
  EXPECT_FALSE(host->with_inner([](const Inner& inner) { return inner.publish_needed; }));
}

TEST_F(HostMainThreadTest, StatusPollsAndReportsWaitingForABusyMainThreadHoldNoWorker) {
  ui.set_displays({display("mac-a", "Left", 0, 1920, true)});
  auto host = HostState::load(ui, clock, evidence_dir, state_file());
  ASSERT_TRUE(on_worker([&] { return sync_windows(*host); }));
  // With two workers, two calls that blocked while waiting for the main thread would be enough to
  // stop every other command.
  WorkerPool workers{2};
  commands::Bridge bridge{workers};
  route_host_commands(bridge, *host);

  // The main thread is busy elsewhere (nobody turns it) while the pages keep calling.
  std::atomic<int> answered{0};
  constexpr int calls = 40;
  for (int call = 0; call < calls; ++call) {
    bridge.dispatch("control", "desktop_status", json::object(), [&](commands::Result) { ++answered; });
    bridge.dispatch("wallpaper-1", "wallpaper_report", {{"report", to_json(drawn(1))}},
                    [&](commands::Result) { ++answered; });
  }
  std::promise<commands::Result> applied;
  // Invalid text is refused by validation and needs no main thread, so the answer depends only on
  // a worker being free.
  bridge.dispatch("control", "apply_snapshot", {{"json", "not a snapshot"}},
                  [&](commands::Result result) { applied.set_value(std::move(result)); });
  auto answer = applied.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "a worker was left for the other command";
  EXPECT_FALSE(answer.get());
  // None of the 80 calls can have been answered, because each needs the main loop, which has not
  // been turned since they were sent.
  EXPECT_EQ(answered, 0);

  // The loop has to run until all 2 * 40 answers have arrived, since the callbacks refer to the
  // local counter.
  while (answered < 2 * calls) {
    ui.run_ui();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ui.windows().at("wallpaper-1").revealed);
}

// Unlike the first fixture this one runs no pass, writes the state file in advance and holds the
// language back, as on a first start.
class HostFirstRunTest : public HostFixture {
 protected:
  void SetUp() override {
    shell.set_displays({display("mac-a", "Left", 0, 1920, true)});
    load();
    ASSERT_TRUE(storage::write_saved(state_file(), state->saved()));
    state->defer_initial_locale();
  }
};

TEST_F(HostFirstRunTest, FirstLanguageReplacesTheSampleOnce) {
  // No window exists before the language is known.
  ASSERT_TRUE(sync());
  EXPECT_TRUE(shell.windows().empty());

  int passes_asked = 0;
  state->set_pass_listener([&] { ++passes_asked; });
  auto replaced = state->initialize_sample_locale("zh-CN");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(*replaced);
  // Replacing the sample makes no windows itself; it asks the listener for one pass, and the test
  // then runs that pass by hand.
  EXPECT_EQ(passes_asked, 1) << "the windows waited for the sample: a pass now makes them";
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(state->saved().snapshot, defaults::snapshot("zh-CN"));
  EXPECT_EQ(storage::read_saved(state_file())->snapshot, defaults::snapshot("zh-CN"));
  EXPECT_FALSE(state->initial_locale_deferred());

  // The second report returns false, which is a normal answer and not an error: the sample is
  // replaced at most once.
  EXPECT_EQ(state->initialize_sample_locale("en"), false);
  EXPECT_EQ(generation(), 2u);

  ASSERT_TRUE(sync());
  ASSERT_EQ(shell.windows().size(), 1u);
  EXPECT_EQ(shell.windows().at("wallpaper-1").spec.init_script, initialization_script(defaults::snapshot("zh-CN"), 2));
}

TEST_F(HostFirstRunTest, AnAppliedSnapshotWinsOverTheLaterLanguageReport) {
  ASSERT_TRUE(apply_snapshot(*state, args({{"json", snapshot_with("Mine", 1).dump()}})));
  EXPECT_FALSE(state->initial_locale_deferred());
  EXPECT_EQ(state->initialize_sample_locale("zh-CN"), false);
  EXPECT_EQ(state->saved().snapshot, snapshot_with("Mine", 1));
  // Only the import raised the generation, from 1 to 2; the late language report neither commits
  // nor overwrites the user's snapshot.
  EXPECT_EQ(generation(), 2u);
}

TEST_F(HostFirstRunTest, FailedSampleWriteKeepsTheDeferral) {
  // SetUp saved a regular file, which must go before a directory can be created at the same path.
  fs::remove(state_file());
  fs::create_directories(state_file() / "occupied");
  auto failed = state->initialize_sample_locale("zh-CN");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), atomic_save_failed);
  // The deferral ends only after a successful write. If it ended here, the retry below would
  // return false and the language would be lost.
  EXPECT_TRUE(state->initial_locale_deferred());
  EXPECT_EQ(generation(), 1u);

  fs::remove_all(state_file());
  EXPECT_EQ(state->initialize_sample_locale("zh-CN"), true);
}

}  // namespace
}  // namespace morvane::host::testing
