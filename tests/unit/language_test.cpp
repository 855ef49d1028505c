// The language choice: the preference file's rules, applying a locale with and without
// saving it, the tray labels, the announcement to every page, and the three commands
// with the host's first-run sample replacement.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "commands/bridge.hpp"
#include "defaults/default_snapshot.hpp"
#include "host/host_state.hpp"
#include "commands/language_commands.hpp"
#include "language/language.hpp"
#include "language/preference.hpp"
#include "model/caller.hpp"
#include "platform/core/on_ui.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/fake/fake_shell.hpp"
#include "storage/saved_state.hpp"

namespace morvane::language {
namespace {

using testing_support::mode_of;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Tests the language choice from the file upwards. The first tests read and write the preference
// file directly; the next drive Language::apply, which settles the locale in force, saves it if
// asked, relabels the tray and then announces it to the windows. The last group runs the commands,
// where a successful apply is followed by the host swapping its first-run sample. The fixtures
// build on one another and share a temporary directory, an in-memory shell and a record of tray
// relabellings, so a test can check file, tray, pages and host state against each other.
const std::map<std::string, std::string> english_labels{
    {"edit", "Edit schedule"}, {"control", "Show controls"}, {"pause", "Pause / resume desktop"}, {"quit", "Quit Morvane"}};
const std::map<std::string, std::string> chinese_labels{
    {"edit", "修改日程"}, {"control", "显示控制窗口"}, {"pause", "暂停 / 恢复桌面显示"}, {"quit", "退出 Morvane"}};





// ---------------------------------------------------------------------------------------
// The preference file

class PreferenceFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "language-v1.json"; }
  TempDir dir;
};

TEST(LocaleCheck, AcceptsExactlyTheTwoLocales) {
  EXPECT_TRUE(valid("en"));
  EXPECT_TRUE(valid("zh-CN"));
  // Near misses in case, region, separator and trailing space: the check is an exact match, with
  // no trimming or case folding.
  for (const auto* other : {"EN", "zh-cn", "zh", "ZH-CN", "en-US", "en ", "", "zh_CN"}) {
    EXPECT_FALSE(valid(other)) << other;
  }
}

TEST_F(PreferenceFile, WritesTheExactBytesWithMode0600EvenOverAFileOfAnotherMode) {
  // The old content has 46 bytes and the new record 33, so a write that failed to replace the
  // whole file would leave a visible tail.
  write_bytes(file(), "old content that is longer than the new record");
  // Starting from 0644 shows that the mode comes from the write itself and is not inherited from
  // the file being replaced.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(mode_of(file()), 0644u);

  ASSERT_TRUE(write(dir.path(), "en"));
  EXPECT_EQ(read_bytes(file()), R"({"schemaVersion":1,"locale":"en"})");
  EXPECT_EQ(mode_of(file()), 0600u);

  ASSERT_TRUE(write(dir.path(), "zh-CN"));
  EXPECT_EQ(read_bytes(file()), R"({"schemaVersion":1,"locale":"zh-CN"})");
  EXPECT_EQ(mode_of(file()), 0600u);
  // Nothing of the temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(PreferenceFile, ReadsBackWhatWasWrittenAndNothingWithoutAFile) {
  // Two layers are checked: the outer result says whether reading worked, the inner optional
  // whether a choice exists. A missing file is a success that holds no choice.
  auto none = read(dir.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  for (const auto* locale : {"en", "zh-CN"}) {
    ASSERT_TRUE(write(dir.path(), locale));
    auto saved = read(dir.path());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, locale);
  }
}

TEST_F(PreferenceFile, CreatesTheDirectoryAndItsAncestors) {
  const auto nested = dir.path() / "a" / "b";
  ASSERT_TRUE(write(nested, "en"));
  EXPECT_EQ(read_bytes(nested / "language-v1.json"), R"({"schemaVersion":1,"locale":"en"})");
}

TEST_F(PreferenceFile, RefusesToWriteAnythingButTheTwoLocales) {
  for (const auto* locale : {"EN", "zh-cn", "zh", ""}) {
    auto written = write(dir.path(), locale);
    ASSERT_FALSE(written) << locale;
    EXPECT_EQ(written.error(), unsupported_locale);
  }
  // The locale is checked before anything reaches the disk, so a refusal does not even leave an
  // empty file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PreferenceFile, AWriteThatCannotCreateTheDirectoryFails) {
  // A regular file in the middle of the path makes it impossible to create the directory below it,
  // whatever user runs the test.
  write_bytes(dir.path() / "plain", "a file where a directory should be");
  auto written = write(dir.path() / "plain" / "data", "en");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), unsaved_preference);
}

TEST_F(PreferenceFile, AWriteOntoADirectoryFailsAndLeavesItAlone) {
  // A directory already holds the file's name, so the record cannot take its place. The caller
  // gets the general saving error, and the directory must survive the attempt.
  fs::create_directory(file());
  auto written = write(dir.path(), "en");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), unsaved_preference);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(PreferenceFile, DamagedContentIsRefusedAndKept) {
  const std::string record = R"({"schemaVersion":1,"locale":"en"})";
  // Trailing spaces keep the JSON valid, so only the size limit can refuse this content: 33 bytes
  // of record plus 2016 spaces make 2049.
  const std::string padded_2049 = record + std::string(2049 - record.size(), ' ');
  ASSERT_EQ(padded_2049.size(), 2049u);
  // Some cases would slip through a lenient reader: 257 cut to eight bits is 1, 1.0 compares equal
  // to 1 as a number, and with a repeated key the last value, a valid "en", would win.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"version 2", R"({"schemaVersion":2,"locale":"en"})"},
      {"version 0", R"({"schemaVersion":0,"locale":"en"})"},
      {"version 257 (1 in eight bits)", R"({"schemaVersion":257,"locale":"en"})"},
      {"version as text", R"({"schemaVersion":"1","locale":"en"})"},
      {"version as a fraction", R"({"schemaVersion":1.0,"locale":"en"})"},
      {"version negative", R"({"schemaVersion":-1,"locale":"en"})"},
      {"an extra key", R"({"schemaVersion":1,"locale":"en","theme":"dark"})"},
      {"no locale", R"({"schemaVersion":1})"},
      {"no version", R"({"locale":"en"})"},
      {"locale upper case", R"({"schemaVersion":1,"locale":"EN"})"},
      {"locale lower case", R"({"schemaVersion":1,"locale":"zh-cn"})"},
      {"bare zh", R"({"schemaVersion":1,"locale":"zh"})"},
      {"locale not text", R"({"schemaVersion":1,"locale":null})"},
      {"a repeated key", R"({"schemaVersion":1,"locale":"zh-CN","locale":"en"})"},
      {"not an object", R"(["en"])"},
      {"not JSON", "en"},
      {"empty", ""},
      {"2049 bytes of valid JSON", padded_2049},
  };
  for (const auto& [name, content] : cases) {
    write_bytes(file(), content);
    auto saved = read(dir.path());
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error(), damaged_preference) << name;
    // Refusing must not repair or delete the file; its bytes stay as they were until a new choice
    // is saved over them.
    EXPECT_EQ(read_bytes(file()), content) << name;
  }
}

TEST_F(PreferenceFile, TwoThousandAndFortyEightBytesAreStillRead) {
  const std::string record = R"({"schemaVersion":1,"locale":"en"})";
  // Padding of 2015 newlines after the 33-byte record gives exactly 2048 bytes, the largest size
  // accepted. Together with the 2049-byte case above, this pins both sides of the limit.
  write_bytes(file(), record + std::string(2048 - record.size(), '\n'));
  ASSERT_EQ(fs::file_size(file()), 2048u);
  auto saved = read(dir.path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "en");
}

TEST_F(PreferenceFile, AFileThatCannotBeReadIsNotCalledDamaged) {
  // A directory under the file's name exists but yields no content. That has to be told apart from
  // both a missing file, which is no error, and a file whose content is wrong.
  fs::create_directory(file());
  auto saved = read(dir.path());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), unreadable_preference);
}

// ---------------------------------------------------------------------------------------
// Tray labels and the page announcement

TEST(TrayLabels, EnglishOnlyForEnAndChineseForEverythingElse) {
  // Collecting into a map makes the comparison independent of order, which is why the order is
  // checked by index further down.
  const auto as_map = [](std::string_view locale) {
    std::map<std::string, std::string> labels;
    for (const auto& item : tray_labels(locale)) labels.emplace(item.id, item.label);
    return labels;
  };
  EXPECT_EQ(as_map("en"), english_labels);
  // The fallback is Chinese, not English: an unknown locale, a wrongly cased "EN" and an empty
  // string all get the Chinese labels. tray_labels does not reject a locale the way valid does.
  for (const auto* other : {"zh-CN", "fr", "EN", ""}) EXPECT_EQ(as_map(other), chinese_labels) << other;
  // Menu order.
  const auto items = tray_labels("en");
  EXPECT_EQ(items[0].id, "edit");
  EXPECT_EQ(items[1].id, "control");
  EXPECT_EQ(items[2].id, "pause");
  EXPECT_EQ(items[3].id, "quit");
}

// The quotes around zh-CN in the script belong to the JavaScript string literal; without them the
// page would evaluate zh-CN as an expression.
TEST(LocaleAnnouncement, DispatchesTheLocaleEventWithTheLocaleAsAJsonString) {
  EXPECT_EQ(locale_announcement_script("zh-CN"),
            R"(window.dispatchEvent(new CustomEvent("morvane:locale",{detail:"zh-CN"}));)");
}

// ---------------------------------------------------------------------------------------
// Applying a locale

// The control window and two wallpaper windows on the in-memory shell; the tray records
// each relabelling.
class LanguageFixture : public ::testing::Test {
 protected:
  // The data directory is only named here, not created, so a persisting apply has to create it.
  // The windows are made first so that the announcements have somewhere to go.
  LanguageFixture() {
    data_dir = root.path() / "data";
    for (const auto* label : {"control", "wallpaper-1", "wallpaper-2"}) {
      EXPECT_TRUE(shell.create_wallpaper_window({label, 800, 600, ""}));
    }
    language = std::make_unique<Language>(shell, data_dir, effects());
  }

  // The callbacks capture the fixture and read its fields when they are called, so a test can
  // change the labels, the delay or the throwing flag after Language has been built.
  LanguageEffects effects() {
    return LanguageEffects{
        .relabel_tray =
            [this](const std::map<std::string, std::string>& tray) {
              // Widens the gap between saving and relabelling, where applications could cross.
              std::this_thread::sleep_for(relabel_delay);
              // Guards both record vectors, since several threads may apply at once. The tests
              // read the relabellings through relabelled(), which takes the same mutex.
              std::lock_guard lock(mutex);
              // Reads the file back at the moment of relabelling, which lets a test prove that no
              // other choice was saved in between. An absent or unreadable choice is recorded as
              // an empty string.
              auto on_disk = read(data_dir);
              saved_while_relabelling.push_back(on_disk && *on_disk ? **on_disk : "");
              // Throws after noting the file's state but before recording the labels, so a failed
              // relabelling leaves no entry in relabels.
              if (relabel_throws) throw std::runtime_error("the tray is gone");
              relabels.push_back(tray);
            },
        .window_labels = [this] { return labels; },
    };
  }

  fs::path preference() const { return data_dir / "language-v1.json"; }
  // Plants bytes directly instead of going through write, because tests need damaged records that
  // write would never produce. The directory may not exist yet, so it is created first.
  void save(std::string_view bytes) {
    fs::create_directories(data_dir);
    write_bytes(preference(), bytes);
  }

  std::vector<std::string> scripts(const std::string& label) const { return shell.windows().at(label).scripts; }
  std::vector<std::map<std::string, std::string>> relabelled() {
    std::lock_guard lock(mutex);
    return relabels;
  }
  // Every window was told exactly this locale, once per application.
  void expect_announced(std::string_view locale, std::size_t times = 1) const {
    // The whole script list is compared, so an extra announcement or one for another locale also
    // fails. With times 0 the list must be empty, meaning that the window was told nothing.
    for (const auto& label : labels) {
      EXPECT_EQ(scripts(label), std::vector<std::string>(times, locale_announcement_script(locale))) << label;
    }
  }

  TempDir root;
  fs::path data_dir;
  FakeShell shell;
  std::mutex mutex;
  bool relabel_throws = false;
  std::chrono::microseconds relabel_delay{0};
  std::vector<std::string> saved_while_relabelling;
  std::vector<std::map<std::string, std::string>> relabels;
  // The windows to announce to, asked for again through the callback, so changing this vector
  // changes what Language sees.
  std::vector<std::string> labels{"control", "wallpaper-1", "wallpaper-2"};
  // Declared last so that it is destroyed first, while the shell, the mutex and the vectors its
  // callbacks use still exist.
  std::unique_ptr<Language> language;
};

TEST_F(LanguageFixture, WithoutASavedChoiceThePageProposalRulesForThisRunOnly) {
  // Without persisting, the argument is just the page's proposal. It takes effect because no file
  // contradicts it, and it must not become a saved choice.
  auto in_force = language->apply("en", false);
  ASSERT_TRUE(in_force) << in_force.error();
  EXPECT_EQ(*in_force, "en");
  EXPECT_EQ(relabelled(), std::vector{english_labels});
  expect_announced("en");
  EXPECT_FALSE(fs::exists(preference()));
}

TEST_F(LanguageFixture, ASavedChoiceWinsOverThePageProposal) {
  save(R"({"schemaVersion":1,"locale":"zh-CN"})");
  auto in_force = language->apply("en", false);
  ASSERT_TRUE(in_force) << in_force.error();
  // The result is the locale in force, not the one asked for, so a caller must use the returned
  // value. The tray and the pages follow it too.
  EXPECT_EQ(*in_force, "zh-CN");
  EXPECT_EQ(relabelled(), std::vector{chinese_labels});
  expect_announced("zh-CN");
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"zh-CN"})");
}

TEST_F(LanguageFixture, PersistingReplacesTheSavedChoice) {
  save(R"({"schemaVersion":1,"locale":"zh-CN"})");
  auto in_force = language->apply("en", true);
  ASSERT_TRUE(in_force) << in_force.error();
  EXPECT_EQ(*in_force, "en");
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"en"})");
  EXPECT_EQ(relabelled(), std::vector{english_labels});
  expect_announced("en");
  // A later proposal of zh-CN yields en, which shows that the saved choice is in force beyond the
  // call that saved it.
  EXPECT_EQ(*language->apply("zh-CN", false), "en");
}

TEST_F(LanguageFixture, AnUnsupportedLocaleChangesNothing) {
  save(R"({"schemaVersion":1,"locale":"zh-CN"})");
  // Both modes must refuse. Without persisting, the saved zh-CN would have won anyway, so the
  // error shows that the argument is checked before the file is consulted.
  for (const auto persist : {true, false}) {
    for (const auto* locale : {"EN", "zh-cn", "zh"}) {
      auto in_force = language->apply(locale, persist);
      ASSERT_FALSE(in_force) << locale;
      EXPECT_EQ(in_force.error(), unsupported_locale);
    }
  }
  EXPECT_TRUE(relabelled().empty());
  expect_announced("zh-CN", 0);
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"zh-CN"})");
}

TEST_F(LanguageFixture, ADamagedFileFailsUntilTheUserPicksAgain) {
  save(R"({"schemaVersion":2,"locale":"en"})");
  // A proposal needs the saved choice to be read, so damage stops it before the tray is touched.
  // It does not fall back to the proposed locale.
  auto proposed = language->apply("en", false);
  ASSERT_FALSE(proposed);
  EXPECT_EQ(proposed.error(), damaged_preference);
  EXPECT_TRUE(relabelled().empty());
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":2,"locale":"en"})");

  // A persisting call replaces the file without needing its old content to be valid, which is the
  // way out of the damaged state.
  auto picked = language->apply("en", true);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"en"})");
}

TEST_F(LanguageFixture, APageThatRefusesFailsTheCallButTheOthersAreStillTold) {
  // The refusing window sits in the middle of the label list, so wallpaper-2 receiving its script
  // proves that the loop goes on after a failure. The page's own error text becomes the result.
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.script_error = "TypeError: page crashed"; });
  auto in_force = language->apply("en", true);
  ASSERT_FALSE(in_force);
  EXPECT_EQ(in_force.error(), "TypeError: page crashed");
  // Earlier steps keep their effect, and the pages that could take the news have it.
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"en"})");
  EXPECT_EQ(relabelled(), std::vector{english_labels});
  EXPECT_EQ(scripts("control"), std::vector{locale_announcement_script("en")});
  EXPECT_EQ(scripts("wallpaper-2"), std::vector{locale_announcement_script("en")});
}

TEST_F(LanguageFixture, ASilentPageHoldsTheRelabellingLockForOnePageLimitOnly) {
  // Shortens the page wait to 200 ms so that a page that stays silent runs into the limit quickly;
  // the expected error names the same duration.
  shell.set_wait_limits(200ms, 5s);
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.hold_script_answers = true; });
  const auto started = std::chrono::steady_clock::now();
  auto first = language->apply("en", true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), page_timeout_error(200ms));
  EXPECT_EQ(scripts("wallpaper-2"), std::vector{locale_announcement_script("en")});
  // The lock is free again: the next choice goes through to every page that answers.
  shell.update_window("wallpaper-1", [](FakeWindow& window) { window.hold_script_answers = false; });
  auto second = language->apply("zh-CN", true);
  ASSERT_TRUE(second) << second.error();
  // Covers both calls. Waiting out the silent page costs about 200 ms, so three seconds leaves
  // ample slack yet catches a lock that stays held.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(scripts("control").back(), locale_announcement_script("zh-CN"));
  EXPECT_EQ(relabelled().back(), chinese_labels);
}

TEST_F(LanguageFixture, AWindowThatIsGoneIsSkipped) {
  // Placed second so that the missing window is met before the wallpaper windows, which must still
  // be told. It has no entry in the shell, so it leaves the list again before expect_announced
  // looks up the scripts of each label.
  labels.insert(labels.begin() + 1, "wallpaper-9");
  auto in_force = language->apply("en", false);
  ASSERT_TRUE(in_force) << in_force.error();
  labels.erase(labels.begin() + 1);
  expect_announced("en");
}

TEST_F(LanguageFixture, WithoutTheEventLoopTheShellsErrorIsTheResult) {
  // With the loop stopped no script can be delivered, but saving comes earlier in the sequence.
  // The call therefore fails while the new choice is already on disk.
  shell.stop_event_loop();
  auto in_force = language->apply("en", true);
  ASSERT_FALSE(in_force);
  EXPECT_EQ(in_force.error(), event_loop_gone_error);
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"en"})");
}

TEST_F(LanguageFixture, AnUnknownDataDirectoryCannotBeRead) {
  // An empty path stands for a data directory that could not be determined. Reading and applying
  // both report it as unreadable, even with persist set, where a saving error might be expected.
  Language unknown(shell, fs::path(), effects());
  auto saved = unknown.read_saved();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), unreadable_preference);
  for (const auto persist : {true, false}) {
    auto in_force = unknown.apply("en", persist);
    ASSERT_FALSE(in_force);
    EXPECT_EQ(in_force.error(), unreadable_preference);
  }
  EXPECT_TRUE(relabelled().empty());
}

TEST_F(LanguageFixture, AnApplicationThatDiedHoldingTheLockBreaksLaterOnes) {
  relabel_throws = true;
  // The exception escapes while the relabelling lock is held, and Language remembers that. Later
  // calls are refused even though the tray works again, and they report the saving error although
  // nothing was to be saved.
  EXPECT_THROW((void)language->apply("en", false), std::runtime_error);
  relabel_throws = false;
  auto in_force = language->apply("en", false);
  ASSERT_FALSE(in_force);
  EXPECT_EQ(in_force.error(), unsaved_preference);
  EXPECT_TRUE(relabelled().empty());
}

TEST_F(LanguageFixture, ConcurrentChoicesLeaveTrayFileAndPagesAgreeing) {
  constexpr int rounds = 30;
  relabel_delay = std::chrono::microseconds(300);
  std::vector<std::jthread> threads;
  // Four threads make 30 choices each, 120 in all. Adding the thread number to the round makes
  // neighbouring threads start on opposite locales, so both choices compete throughout.
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([this, thread] {
      for (int round = 0; round < rounds; ++round) {
        (void)language->apply((thread + round) % 2 == 0 ? "en" : "zh-CN", true);
      }
    });
  }
  // Destroying the jthreads joins them. From here on nothing else writes the records, so
  // saved_while_relabelling can be read without the mutex.
  threads.clear();
  // Every relabelling showed the choice on disk at that moment: no other choice slipped
  // in between saving and relabelling.
  ASSERT_EQ(saved_while_relabelling.size(), relabelled().size());
  // Entries with the same index come from the same callback, as nothing threw here. If the file
  // said en at that moment, the labels must be the English ones.
  for (std::size_t at = 0; at < saved_while_relabelling.size(); ++at) {
    EXPECT_EQ(relabelled()[at], saved_while_relabelling[at] == "en" ? english_labels : chinese_labels) << at;
  }
  auto saved = read(data_dir);
  ASSERT_TRUE(saved && *saved);
  // The last announcement must match the file as well. If announcing happened outside the ordering
  // of saves, an older choice could reach a page last.
  for (const auto& label : labels) EXPECT_EQ(scripts(label).back(), locale_announcement_script(**saved)) << label;
}

// Start-up runs on the main thread, so it must not wait for the main thread.
class StartUp : public LanguageFixture {
 protected:
  // The base fixture made its windows on its own shell; this second shell needs the same ones for
  // the start-up announcements.
  StartUp() {
    for (const auto& label : labels) EXPECT_TRUE(main_thread.create_wallpaper_window({label, 800, 600, ""}));
  }
  // Uses the start-up shell but the same tray callbacks, so relabelled() still works. The object
  // is built directly in the caller's variable, with no copy or move.
  Language at_start() { return Language(main_thread, data_dir, effects()); }
  FakeShell main_thread{false};
};

TEST_F(StartUp, TheSavedChoiceRelabelsTheTrayWithoutBeingWrittenAgain) {
  save(R"({"schemaVersion":1,"locale":"en"})");
  const auto before = fs::last_write_time(preference());
  // Sets the time back by an hour so that any rewrite would show, even on a file system with
  // coarse timestamps.
  fs::last_write_time(preference(), before - std::chrono::hours(1));
  auto language_at_start = at_start();
  auto applied = language_at_start.apply_saved_at_start();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "en");
  EXPECT_EQ(relabelled(), std::vector{english_labels});
  // Zero tasks run means that apply_saved_at_start did its work directly. Queuing work and waiting
  // for it here would block the very thread that has to run it.
  EXPECT_EQ(main_thread.run_ui(), 0u);  // nothing was handed to the event loop
  for (const auto& label : labels) {
    EXPECT_EQ(main_thread.windows().at(label).scripts, std::vector{locale_announcement_script("en")}) << label;
  }
  EXPECT_EQ(fs::last_write_time(preference()), before - std::chrono::hours(1));
}

TEST_F(StartUp, WithoutAChoiceOrWithADamagedOneTheChineseTrayStays) {
  auto language_at_start = at_start();
  auto nothing = language_at_start.apply_saved_at_start();
  ASSERT_TRUE(nothing) << nothing.error();
  // No saved choice is a success with nothing applied, unlike the damaged file below, which is an
  // error. Neither case touches the tray or the pages.
  EXPECT_EQ(*nothing, std::nullopt);

  save(R"({"schemaVersion":1,"locale":"en","extra":1})");
  auto damaged = language_at_start.apply_saved_at_start();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), damaged_preference);
  apply_saved_language(language_at_start);  // what set-up calls: the failure is dropped

  EXPECT_TRUE(relabelled().empty());
  for (const auto& label : labels) EXPECT_TRUE(main_thread.windows().at(label).scripts.empty()) << label;
}

// ---------------------------------------------------------------------------------------
// The commands, with the host's first-run sample replacement

class LanguageCommands : public LanguageFixture {
 protected:
  LanguageCommands() {
    state_dir = root.path() / "state";
    fs::create_directories(state_dir);
  }

  // A first run as set-up builds it: the state written with the English sample, the
  // sample waiting for the control page's language.
  host::HostState& first_run() {
    // The order matters: load builds the state with the English sample, write_saved puts it on
    // disk, and only then is the swap marked as pending. Tests must call this before generation()
    // or snapshot(), which use host unchecked.
    host = host::HostState::load(shell, clock, root.path() / "evidence", state_file());
    EXPECT_TRUE(storage::write_saved(state_file(), host->saved()));
    host->defer_initial_locale();
    return *host;
  }

  fs::path state_file() const { return state_dir / "state-v1.json"; }
  static commands::Arguments locale(std::string_view value) { return commands::Arguments(json{{"locale", value}}); }
  std::uint64_t generation() const {
    return host->with_inner([](const host::Inner& inner) { return inner.generation; });
  }
  json snapshot() const {
    return host->with_inner([](const host::Inner& inner) { return inner.snapshot; });
  }
  // Reads the state back from disk, whereas snapshot() looks at the host's memory. Comparing both
  // shows that a swap was saved and not just applied.
  json saved_snapshot() const {
    auto saved = storage::read_saved(state_file());
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->snapshot : json();
  }

  // Declared before host so that it outlives the host that was loaded with it.
  FakeClock clock;
  fs::path state_dir;
  std::unique_ptr<host::HostState> host;
};

TEST_F(LanguageCommands, ReadGivesNullTheSavedLocaleOrTheReadError) {
  EXPECT_EQ(language_read(*language), commands::Result(nullptr));
  save(R"({"schemaVersion":1,"locale":"zh-CN"})");
  EXPECT_EQ(language_read(*language), commands::Result("zh-CN"));
  save(R"({"schemaVersion":2,"locale":"zh-CN"})");
  // The error reaches the page as the same text that read gives, without any wrapping.
  EXPECT_EQ(language_read(*language), commands::Result(std::unexpected(std::string(damaged_preference))));
}

TEST_F(LanguageCommands, TheFirstInitializeSwapsTheSampleOnceAndWritesNoChoice) {
  first_run();
  ASSERT_EQ(snapshot(), defaults::snapshot("en"));
  // If the two samples were equal, the checks below would pass without any swap having happened.
  ASSERT_NE(defaults::snapshot("zh-CN"), defaults::snapshot("en"));

  EXPECT_EQ(language_initialize(*language, *host, locale("zh-CN")), commands::Result("zh-CN"));
  // A first run starts at generation 1, so 2 means exactly one change. It stays at 2 after the
  // second report below.
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(snapshot(), defaults::snapshot("zh-CN"));
  EXPECT_EQ(saved_snapshot(), defaults::snapshot("zh-CN"));
  EXPECT_FALSE(host->initial_locale_deferred());
  EXPECT_EQ(relabelled(), std::vector{chinese_labels});
  expect_announced("zh-CN");
  EXPECT_FALSE(fs::exists(preference()));

  // A later report relabels for this run but leaves the schedule alone.
  EXPECT_EQ(language_initialize(*language, *host, locale("en")), commands::Result("en"));
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(snapshot(), defaults::snapshot("zh-CN"));
  EXPECT_EQ(relabelled().back(), english_labels);
  EXPECT_FALSE(fs::exists(preference()));
}

TEST_F(LanguageCommands, OnAFirstRunTheSavedChoiceDecidesTheSample) {
  save(R"({"schemaVersion":1,"locale":"zh-CN"})");
  first_run();
  // The page proposes en, but the sample has to follow the locale that apply returns, here the
  // saved zh-CN. Passing the page's argument on to the host would give a Chinese interface with an
  // English schedule.
  EXPECT_EQ(language_initialize(*language, *host, locale("en")), commands::Result("zh-CN"));
  EXPECT_EQ(snapshot(), defaults::snapshot("zh-CN"));
  EXPECT_EQ(relabelled(), std::vector{chinese_labels});
  expect_announced("zh-CN");
}

TEST_F(LanguageCommands, SetSavesTheChoiceAndLetsTheSampleFollowIt) {
  first_run();
  EXPECT_EQ(language_set(*language, *host, locale("zh-CN")), commands::Result("zh-CN"));
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"zh-CN"})");
  EXPECT_EQ(saved_snapshot(), defaults::snapshot("zh-CN"));
  EXPECT_EQ(generation(), 2u);

  // A second choice replaces the file and the labels as usual, but the schedule may hold the
  // user's own edits by then, so the swap is not repeated.
  EXPECT_EQ(language_set(*language, *host, locale("en")), commands::Result("en"));
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"en"})");
  EXPECT_EQ(relabelled().back(), english_labels);
  EXPECT_EQ(relabelled().back().at("quit"), "Quit Morvane");
  for (const auto& label : labels) {
    EXPECT_EQ(scripts(label), (std::vector{locale_announcement_script("zh-CN"), locale_announcement_script("en")})) << label;
  }
  // The sample was replaced once; the user's later pick does not replace it again.
  EXPECT_EQ(generation(), 2u);
}

TEST_F(LanguageCommands, ARefusedLocaleLeavesTheSampleWaiting) {
  first_run();
  // A refused locale must not use up the single swap: it is still pending afterwards, and
  // generation 1 shows that the host was left unchanged.
  for (const auto* refused : {"EN", "zh-cn"}) {
    EXPECT_EQ(language_set(*language, *host, locale(refused)),
              commands::Result(std::unexpected(std::string(unsupported_locale))));
    EXPECT_EQ(language_initialize(*language, *host, locale(refused)),
              commands::Result(std::unexpected(std::string(unsupported_locale))));
  }
  EXPECT_TRUE(host->initial_locale_deferred());
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE(fs::exists(preference()));
  EXPECT_TRUE(relabelled().empty());
}

TEST_F(LanguageCommands, TheHostsWriteErrorIsPassedOnUnchanged) {
  first_run();
  // The state file's place is taken, so the sample cannot be saved.
  fs::remove(state_file());
  fs::create_directory(state_file());
  // Provokes the same failure directly to learn its text, so the test needs no hard-coded message
  // and can demand that the command returns it unchanged.
  const auto expected = storage::write_saved(state_file(), host->saved());
  ASSERT_FALSE(expected);

  EXPECT_EQ(language_set(*language, *host, locale("zh-CN")), commands::Result(std::unexpected(expected.error())));
  // The choice was saved before the sample step failed; the sample keeps waiting.
  EXPECT_EQ(read_bytes(preference()), R"({"schemaVersion":1,"locale":"zh-CN"})");
  // A failed save must leave the swap pending and the generation at 1, so that the host's memory
  // does not run ahead of its file.
  EXPECT_TRUE(host->initial_locale_deferred());
  EXPECT_EQ(generation(), 1u);
}

TEST_F(LanguageCommands, TheLanguageErrorComesBeforeTheHostIsAsked) {
  first_run();
  // The extra key makes the record damaged. The command must stop at that error; swapping the
  // sample for the proposed zh-CN would act on a choice that was never settled.
  save(R"({"schemaVersion":1,"locale":"en","x":0})");
  EXPECT_EQ(language_initialize(*language, *host, locale("zh-CN")),
            commands::Result(std::unexpected(std::string(damaged_preference))));
  EXPECT_TRUE(host->initial_locale_deferred());
  EXPECT_EQ(snapshot(), defaults::snapshot("en"));
}

TEST_F(LanguageCommands, ThroughTheBridgeEveryPageReadsButOnlyTheControlWindowChanges) {
  first_run();
  // Declared before the bridge that refers to it, so the pool is destroyed after the bridge.
  WorkerPool workers(2);
  commands::Bridge bridge(workers);
  route_language_commands(bridge, *language, *host);
  // Turns the callback into a blocking call. The lambda captures the promise by reference, which
  // works because get() keeps this frame alive until the answer is set.
  const auto call = [&bridge](std::string_view caller, std::string_view command, const json& args) {
    std::promise<commands::Result> answer;
    auto answered = answer.get_future();
    bridge.dispatch(caller, command, args, [&answer](commands::Result result) { answer.set_value(std::move(result)); });
    return answered.get();
  };

  EXPECT_EQ(call("wallpaper-1", "language_read", json::object()), commands::Result(nullptr));
  EXPECT_EQ(call("wallpaper-1", "language_set", json{{"locale", "en"}}),
            commands::Result(std::unexpected(std::string(control_only_error))));
  EXPECT_EQ(call("wallpaper-1", "language_initialize", json{{"locale", "en"}}),
            commands::Result(std::unexpected(std::string(control_only_error))));
  // The refusals came before the commands ran: neither the file nor the tray shows a trace of the
  // wallpaper window's calls.
  EXPECT_FALSE(fs::exists(preference()));
  EXPECT_TRUE(relabelled().empty());

  EXPECT_EQ(call("control", "language_set", json{{"locale", "en"}}), commands::Result("en"));
  EXPECT_EQ(call("control", "language_read", json::object()), commands::Result("en"));
  // The control window may call this, but the en saved two calls earlier wins over its proposal.
  EXPECT_EQ(call("control", "language_initialize", json{{"locale", "zh-CN"}}), commands::Result("en"));
  EXPECT_EQ(relabelled().back(), english_labels);
}

}  // namespace
}  // namespace morvane::language
