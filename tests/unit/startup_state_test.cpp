// Launch at login: the wish applied on an ordinary start, changes and their failures,
// the status object, and the start-up decisions that depend on the profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "startup/startup_state.hpp"
#include "storage/saved_state.hpp"
#include "support/files.hpp"

namespace morvane::startup {
namespace {

using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace fs = std::filesystem;

// The text says that the login start settings are damaged and the original file was kept. It is
// compared exactly, so a new wording must be changed here too.
constexpr std::string_view damaged_profile = "登录启动设置损坏，原文件已保留。";
// The text says that the last saved schedule cannot be found and asks for the configuration
// directory to be put back in its place.
constexpr std::string_view state_missing = "找不到上次保存的日程，请将原配置目录恢复到原位置，或从原验收目录打开客户端。";

// The system's registration in memory; every call is logged.
class FakeBackend final : public Backend {
 public:
  // This is what the system would answer. Only a successful change moves it, so a test can compare
  // it with the wish in the profile.
  bool is_registered = false;
  std::optional<bool> legacy;             // an owned former registration and whether it is on
  bool ignores_changes = false;           // the system silently keeps its old state
  std::optional<std::string> query_error;  // `registered` fails with it
  std::optional<std::string> change_error;
  // The tests compare this whole list, so both the order of calls and the absence of a call are
  // checked.
  std::vector<std::string> calls;

  std::expected<bool, std::string> registered() override {
    // The call is logged before the error is returned, so a failed query still appears in the
    // list.
    calls.push_back("registered");
    if (query_error) return std::unexpected(*query_error);
    return is_registered;
  }
  std::expected<void, std::string> enable() override { return change("enable", true); }
  std::expected<void, std::string> disable() override { return change("disable", false); }
  std::expected<void, std::string> remove_legacy() override {
    calls.push_back("remove_legacy");
    // After removal there is no former registration at all, which differs from one that exists but
    // is off.
    legacy.reset();
    return {};
  }
  std::expected<std::optional<bool>, std::string> legacy_registered() override {
    calls.push_back("legacy_registered");
    return legacy;
  }

 private:
  std::expected<void, std::string> change(const char* name, bool on) {
    calls.push_back(name);
    // A reported failure leaves the registration as it was.
    if (change_error) return std::unexpected(*change_error);
    // With ignores_changes the call still reports success, so only asking `registered` again
    // reveals that nothing happened.
    if (!ignores_changes) is_registered = on;
    return {};
  }
};

std::string profile_text(bool enabled, const fs::path& state_directory) {
  // The result is dereferenced directly, so the profile has to be one that can be encoded.
  return *encode_profile(Profile{1, state_directory, state_directory / "evidence", enabled});
}

TEST(RequestedOnLaunch, RegistrationAndFormerRegistrationDecide) {
  struct Case {
    std::string name;
    bool wish, existed, registered;
    std::optional<bool> legacy;
    bool expected;
  };
  // An active registration, new or former, keeps the wish as it is. A former one that is off turns
  // the wish off even on a first start. With neither, an existing profile means the user switched
  // it off in the system, while a missing one means a first start and the wish stands.
  const Case cases[] = {
      {"registered keeps the wish on", true, true, true, std::nullopt, true},
      {"registered keeps the wish off", false, true, true, std::nullopt, false},
      {"first start wants it", true, false, false, std::nullopt, true},
      {"switched off in the system settings", true, true, false, std::nullopt, false},
      {"former registration active keeps the wish", true, true, false, true, true},
      {"former registration switched off", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    backend.is_registered = c.registered;
    backend.legacy = c.legacy;
    const auto wish = requested_on_launch(c.wish, c.existed, backend);
    ASSERT_TRUE(wish.has_value()) << c.name;
    EXPECT_EQ(*wish, c.expected) << c.name;
  }
  FakeBackend failing;
  failing.query_error = "no answer";
  // A failed query is passed on as an error and not read as "not registered", which would turn the
  // user's wish off.
  EXPECT_EQ(requested_on_launch(true, false, failing).error(), "no answer");
}

TEST(StartupState, SetWritesTheProfileFirstAndKeepsEveryFailureVisible) {
  TempDir dir;
  const auto file = dir.path() / "app" / profile_file_name;  // the folder is created by the change
  StartupState state(file, default_profile(dir.path() / "app"), false, std::nullopt);
  FakeBackend backend;

  ASSERT_TRUE(state.set(true, backend).has_value());
  // Turning it on leaves the profile equal to the default one, so the default already has the wish
  // on.
  EXPECT_EQ(parse_profile(read_bytes(file)), default_profile(dir.path() / "app"));
  EXPECT_TRUE(backend.is_registered);
  // The second call asks the system whether the change took hold. The former registration is
  // removed only after that, so a failed change cannot leave the user with neither.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"enable", "registered", "remove_legacy"}));

  // The system keeps its state: the new wish is on disk, the failure in the status.
  backend.ignores_changes = true;
  EXPECT_EQ(state.set(false, backend).error(), "系统未确认登录启动设置，请重试。");
  EXPECT_FALSE(parse_profile(read_bytes(file))->enabled);
  EXPECT_FALSE(state.profile().enabled);
  auto status = state.status(backend, true);
  EXPECT_EQ(status["error"], "系统未确认登录启动设置，请重试。");
  // "enabled" reports what the system says and "requested" what the profile says. They differ here
  // because the system ignored the change, and the error explains why.
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["requested"], false);

  backend.ignores_changes = false;
  backend.change_error = "launchctl said no";
  // The backend's own text reaches the caller and the status unchanged.
  EXPECT_EQ(state.set(true, backend).error(), "launchctl said no");
  EXPECT_EQ(state.status(backend, true)["error"], "launchctl said no");

  // The next successful change clears it.
  backend.change_error.reset();
  ASSERT_TRUE(state.set(true, backend).has_value());
  // The key stays in the object with a null value when there is no error.
  EXPECT_EQ(state.status(backend, true)["error"], nullptr);
}

TEST(StartupState, AFailedWriteLeavesTheProfileOnDiskInEffect) {
  TempDir dir;
  const auto file = dir.path() / profile_file_name;
  write_bytes(file, profile_text(true, dir.path()));
  // The state starts from the wish on disk, which is on, so the refused change to off can be told
  // apart from the old value.
  StartupState state(file, *parse_profile(read_bytes(file)), false, std::nullopt);
  FakeBackend backend;
  backend.is_registered = true;
  // A folder in the way of the rename makes the write fail.
  fs::remove(file);
  // A file cannot be renamed over a directory, so the new profile cannot take its place.
  fs::create_directory(file);
  const auto failed = state.set(false, backend);
  ASSERT_FALSE(failed.has_value());
  // The profile is written before the system is touched, so a failed write ends the change with
  // both sides still agreeing.
  EXPECT_TRUE(backend.calls.empty());  // nothing of the system changed
  EXPECT_EQ(state.error(), failed.error());
  // The value in memory also keeps the old wish, so the program does not act on one that was never
  // stored.
  EXPECT_TRUE(state.profile().enabled);
}

TEST(StartupState, ChangesAreRefusedAfterAStartUpIssue) {
  TempDir dir;
  const auto file = dir.path() / profile_file_name;
  write_bytes(file, "{");
  // An issue given at construction blocks the state for good in this test; the default profile
  // beside it is never written over the damaged file.
  StartupState state(file, default_profile(dir.path()), false, std::string(damaged_profile));
  FakeBackend backend;
  EXPECT_TRUE(state.blocked());
  EXPECT_EQ(state.set(true, backend).error(), damaged_profile);
  EXPECT_TRUE(backend.calls.empty());
  // The damaged bytes are still there, as the message promises, so the user can recover them.
  EXPECT_EQ(read_bytes(file), "{");
  EXPECT_EQ(state.status(backend, false)["error"], damaged_profile);
}

TEST(StartupState, StatusObject) {
  TempDir dir;
  const auto file = dir.path() / profile_file_name;
  StartupState state(file, Profile{1, "/state", "/evidence", true}, true, std::nullopt);
  FakeBackend backend;
  backend.is_registered = true;
  // Comparing dumps checks names, values and the absence of further members. Objects keep their
  // keys sorted, so the order written here does not matter.
  EXPECT_EQ(state.status(backend, true).dump(),
            nlohmann::json({{"controlVisible", true},
                            {"enabled", true},
                            {"error", nullptr},
                            {"launchedAtLogin", true},
                            {"profileFile", file.string()},
                            {"requested", true},
                            {"stateDirectory", "/state"}})
                .dump());
  // A failing query shows its text and counts as not registered.
  backend.query_error = "无法确认系统登录启动状态。";
  // The status is still complete when the query fails: the system's answer is replaced by false
  // even though the fake is registered.
  const auto status = state.status(backend, false);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["error"], "无法确认系统登录启动状态。");
  EXPECT_EQ(status["controlVisible"], false);
  // The state's own error comes first.
  state.set_error("earlier failure");
  // The failing query is still in place, so two errors compete here and the stored one is shown.
  EXPECT_EQ(state.status(backend, false)["error"], "earlier failure");
}

// One start: the profile and state files as found, the system's registration, and
// whether this is a login start.
TEST(StartupDecisions, Table) {
  enum class ProfileFile { none, wish_on, wish_off, damaged };
  struct Case {
    std::string name;
    bool login;
    ProfileFile profile;
    bool state_file;
    bool registered;
    std::optional<bool> legacy;
    // Expected
    std::optional<std::string_view> issue;
    bool quit;
    // The full call log is expected. An empty list means that the system was not even asked.
    std::vector<std::string> calls;
    std::optional<bool> wish_on_disk;  // nothing: the profile file is as it was
  };
  // An ordinary start without an issue asks the system, looks for a former registration only if
  // the answer was no, then applies the wish, confirms it and cleans up. Login starts and starts
  // with an issue make no calls. An issue also outweighs quitting: with the state file gone, a
  // login start with the wish off keeps running to show the message.
  const Case cases[] = {
      {"first ordinary start registers", false, ProfileFile::none, false, false, std::nullopt, std::nullopt, false,
       {"registered", "legacy_registered", "enable", "registered", "remove_legacy"}, true},
      {"switched off in the system settings", false, ProfileFile::wish_on, true, false, std::nullopt, std::nullopt,
       false, {"registered", "legacy_registered", "disable", "registered", "remove_legacy"}, false},
      {"ordinary start, registered, wish on", false, ProfileFile::wish_on, true, true, std::nullopt, std::nullopt,
       false, {"registered", "enable", "registered", "remove_legacy"}, true},
      {"former registration carried over", false, ProfileFile::none, false, false, true, std::nullopt, false,
       {"registered", "legacy_registered", "enable", "registered", "remove_legacy"}, true},
      {"former registration switched off", false, ProfileFile::none, false, false, false, std::nullopt, false,
       {"registered", "legacy_registered", "disable", "registered", "remove_legacy"}, false},
      {"login start without profile", true, ProfileFile::none, false, true, std::nullopt,
       "登录启动配置缺失，请从原目录手动打开客户端。", false, {}, std::nullopt},
      {"unwanted login start quits", true, ProfileFile::wish_off, true, false, std::nullopt, std::nullopt, true, {},
       std::nullopt},
      {"wanted login start runs", true, ProfileFile::wish_on, true, true, std::nullopt, std::nullopt, false, {},
       std::nullopt},
      {"damaged profile blocks", false, ProfileFile::damaged, true, true, std::nullopt, damaged_profile, false, {},
       std::nullopt},
      {"damaged profile on a login start runs to show it", true, ProfileFile::damaged, true, true, std::nullopt,
       damaged_profile, false, {}, std::nullopt},
      {"state file gone", false, ProfileFile::wish_on, false, true, std::nullopt, state_missing, false, {},
       std::nullopt},
      {"state file gone, login start with the wish off", true, ProfileFile::wish_off, false, true, std::nullopt,
       state_missing, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / profile_file_name;
    if (c.profile == ProfileFile::wish_on) write_bytes(file, profile_text(true, dir.path()));
    if (c.profile == ProfileFile::wish_off) write_bytes(file, profile_text(false, dir.path()));
    // This is well-formed JSON with its other members absent, so the damage is found in the
    // content and not by the JSON parser.
    if (c.profile == ProfileFile::damaged) write_bytes(file, R"({"schemaVersion":1})");
    if (c.state_file) {
      ASSERT_TRUE(storage::write_saved(dir.path() / storage::state_file_name, storage::default_saved_state()).has_value());
    }
    // Taken before anything runs, so the comparison at the end covers all the steps of the start.
    const std::string before = read_bytes(file);
    FakeBackend backend;
    backend.is_registered = c.registered;
    backend.legacy = c.legacy;

    auto launch = open_launch_profile(dir.path(), c.login, std::nullopt, std::nullopt);
    EXPECT_EQ(launch.issue, c.issue) << c.name;
    StartupState state(file, launch.profile, c.login, launch.issue);
    // The steps depend on each other: the profile is opened first, its issue decides whether the
    // state is blocked, and only then is the wish applied. Quitting is asked last.
    reconcile_on_start(state, launch.existed, backend);
    EXPECT_EQ(quit_now(state), c.quit) << c.name;
    EXPECT_EQ(backend.calls, c.calls) << c.name;
    EXPECT_EQ(state.blocked(), c.issue.has_value()) << c.name;
    if (c.wish_on_disk) {
      const auto written = parse_profile(read_bytes(file));
      ASSERT_TRUE(written.has_value()) << c.name;
      EXPECT_EQ(written->enabled, *c.wish_on_disk) << c.name;
      // After a successful start the system and the profile on disk hold the same wish.
      EXPECT_EQ(backend.is_registered, *c.wish_on_disk) << c.name;
      EXPECT_EQ(state.error(), std::nullopt) << c.name;
    } else {
      // Bytes are compared, not parsed values, because the damaged rows cannot be parsed and even
      // an equal rewrite would be a change.
      EXPECT_EQ(read_bytes(file), before) << c.name;
    }
  }
}

TEST(StartupDecisions, AFailedCheckOnStartIsKeptAndChangesNothing) {
  TempDir dir;
  FakeBackend backend;
  backend.query_error = "系统登录启动状态格式无效。";
  auto launch = open_launch_profile(dir.path(), false, std::nullopt, std::nullopt);
  StartupState state(dir.path() / profile_file_name, launch.profile, false, launch.issue);
  reconcile_on_start(state, launch.existed, backend);
  EXPECT_EQ(state.error(), "系统登录启动状态格式无效。");
  // The check failed before a wish could be settled, so none is written; the next start still
  // finds no profile and counts as a first one.
  EXPECT_FALSE(fs::exists(dir.path() / profile_file_name));
  // A failed check is an ordinary error, not a start-up issue, so the user can still change the
  // setting afterwards.
  EXPECT_FALSE(state.blocked());
}

TEST(StartupDecisions, OverridesAreRecordedByTheFirstChange) {
  TempDir dir;
  FakeBackend backend;
  // One override is absolute and one relative, to cover both forms.
  auto launch = open_launch_profile(dir.path(), false, (dir.path() / "state").string(), "relative-evidence");
  ASSERT_EQ(launch.issue, std::nullopt);
  // A relative path would mean another place once a later start has a different working directory,
  // so it is made absolute before it is stored.
  EXPECT_TRUE(launch.profile.evidence_directory.is_absolute());
  StartupState state(dir.path() / profile_file_name, launch.profile, false, launch.issue);
  // This is a first start with the wish on, so applying it writes the profile and stores both
  // directories with it.
  reconcile_on_start(state, launch.existed, backend);
  // A later login start without overrides finds the same directories.
  auto later = open_launch_profile(dir.path(), true, std::nullopt, std::nullopt);
  // No overrides were given this time, so the directories can only have come from the file written
  // above.
  EXPECT_TRUE(later.existed);
  EXPECT_EQ(later.profile.state_directory, dir.path() / "state");
  EXPECT_EQ(later.profile.evidence_directory, launch.profile.evidence_directory);
}

}  // namespace
}  // namespace morvane::startup
