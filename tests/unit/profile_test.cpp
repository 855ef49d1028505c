// Reading the launch profile at start-up: the file rules, the directory overrides and
// the start-up issue about the saved state.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "startup/profile.hpp"
#include "storage/saved_state.hpp"

namespace morvane::startup {
namespace {

using testing_support::mode_of;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace fs = std::filesystem;




// Runs a block with the process's current directory changed, restoring it after.
class CurrentDirectory {
 public:
  // The member list copies the old directory into saved_ before the body changes it; the other way
  // round, the destructor would restore the new one.
  explicit CurrentDirectory(const fs::path& path) : saved_(fs::current_path()) { fs::current_path(path); }
  // The tests declare their TempDir before this object, so this destructor runs first and the
  // process has left the temporary directory by the time the TempDir is destroyed.
  ~CurrentDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(Profile, WithoutAFileTheDefaultIsUsedAndNothingIsWritten) {
  TempDir dir;
  const auto resolved = resolve(dir.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_FALSE(resolved->existed);
  // The default keeps the state in the configuration directory itself and the evidence in a folder
  // below it, with enabled set to true.
  EXPECT_EQ(resolved->profile, (Profile{1, dir.path(), dir.path() / "desktop-evidence", true}));
  EXPECT_FALSE(fs::exists(dir.path() / profile_file_name));
}

TEST(Profile, FileIsReadAndOverridesWinEvenWhenEmpty) {
  TempDir dir;
  write_bytes(dir.path() / profile_file_name, R"({"schemaVersion":1,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":false})");
  auto resolved = resolve(dir.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_TRUE(resolved->existed);
  EXPECT_EQ(resolved->profile, (Profile{1, "/s", "/e", false}));

  const CurrentDirectory cd(dir.path());
  // An override given as an empty string still counts as given, unlike std::nullopt: it replaces
  // "/e" from the file and then resolves to the current directory.
  resolved = resolve(dir.path(), "relative/state", "");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // Compared with fs::current_path() and not with dir.path(), because the system may report the
  // same directory with its symbolic links resolved.
  EXPECT_EQ(resolved->profile.state_directory, fs::current_path() / "relative/state");
  EXPECT_EQ(resolved->profile.evidence_directory, fs::current_path());
  EXPECT_FALSE(resolved->profile.enabled);

  resolved = resolve(dir.path(), "/abs/state", std::nullopt);
  EXPECT_EQ(resolved->profile.state_directory, fs::path("/abs/state"));
  // The overrides of the previous call changed just that call's result: without one, the evidence
  // directory is "/e" from the file again.
  EXPECT_EQ(resolved->profile.evidence_directory, fs::path("/e"));
}

TEST(Profile, FileRulesAndTheirMessages) {
  constexpr std::string_view damaged = "登录启动设置损坏，原文件已保留。";
  constexpr std::string_view invalid = "登录启动保存路径无效，原文件已保留。";
  struct Case {
    std::string name, text;
    std::string_view message;
  };
  // The first eight texts cannot be read as a profile at all and count as damaged; the last three
  // have the right keys and types but values that are refused. So version 4294967296, which is
  // 2^32 and one too large for 32 unsigned bits, is damaged, while version 2 is invalid. An empty
  // directory is refused here, although an empty override is accepted.
  const Case cases[] = {
      {"extra key", R"({"schemaVersion":1,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":true,"x":1})", damaged},
      {"missing key", R"({"schemaVersion":1,"stateDirectory":"/s","evidenceDirectory":"/e"})", damaged},
      {"duplicated key", R"({"schemaVersion":1,"stateDirectory":"/s","stateDirectory":"/t","evidenceDirectory":"/e","enabled":true})", damaged},
      {"enabled as text", R"({"schemaVersion":1,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":"true"})", damaged},
      {"directory as number", R"({"schemaVersion":1,"stateDirectory":5,"evidenceDirectory":"/e","enabled":true})", damaged},
      {"negative version", R"({"schemaVersion":-1,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":true})", damaged},
      {"version beyond 32 bits", R"({"schemaVersion":4294967296,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":true})", damaged},
      {"not JSON", "{", damaged},
      {"version 2", R"({"schemaVersion":2,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":true})", invalid},
      {"relative state directory", R"({"schemaVersion":1,"stateDirectory":"s","evidenceDirectory":"/e","enabled":true})", invalid},
      {"empty evidence directory", R"({"schemaVersion":1,"stateDirectory":"/s","evidenceDirectory":"","enabled":true})", invalid},
  };
  TempDir dir;
  const auto file = dir.path() / profile_file_name;
  for (const auto& c : cases) {
    write_bytes(file, c.text);
    const auto resolved = resolve(dir.path(), std::nullopt, std::nullopt);
    ASSERT_FALSE(resolved.has_value()) << c.name;
    EXPECT_EQ(resolved.error(), c.message) << c.name;
    // The message promises that the original file was kept, so its bytes are compared after the
    // refusal.
    EXPECT_EQ(read_bytes(file), c.text) << c.name;
  }
}

TEST(Profile, SizeCapIs16384BytesInclusive) {
  TempDir dir;
  const auto file = dir.path() / profile_file_name;
  std::string text = R"({"schemaVersion":1,"stateDirectory":"/s","evidenceDirectory":"/e","enabled":true})";
  // JSON allows spaces after the document, so padding to 16384 bytes keeps the profile valid and
  // leaves the size as the one thing under test. The extra space below makes 16385.
  text.resize(max_profile_bytes, ' ');
  write_bytes(file, text);
  EXPECT_TRUE(resolve(dir.path(), std::nullopt, std::nullopt).has_value());
  write_bytes(file, text + " ");
  EXPECT_EQ(resolve(dir.path(), std::nullopt, std::nullopt).error(), "登录启动设置文件过大，原文件已保留。");
  EXPECT_EQ(read_bytes(file).size(), max_profile_bytes + 1);

  // A directory under the file's name exists but cannot be read as a file. That has to be
  // reported, not taken for a missing file, which would give the default.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(resolve(dir.path(), std::nullopt, std::nullopt).error(), "无法读取登录启动设置。");
}

TEST(Profile, WrittenCompactInKeyOrderWithoutLineBreakAndMode0600) {
  TempDir dir;
  const auto file = dir.path() / profile_file_name;
  // The quotes in the directory name make the written text depend on JSON escaping.
  const Profile profile{1, "/state \"dir\"", "/evidence", true};
  ASSERT_TRUE(write_profile(file, profile).has_value());
  EXPECT_EQ(read_bytes(file), R"({"schemaVersion":1,"stateDirectory":"/state \"dir\"","evidenceDirectory":"/evidence","enabled":true})");
  struct stat info {};
  ::stat(file.c_str(), &info);
  // The mask 07777 drops the file type bits but keeps the setuid, setgid and sticky bits, so those
  // must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(parse_profile(read_bytes(file)), profile);
  const auto resolved = resolve(dir.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->profile, profile);
}

TEST(Profile, AbsoluteJoinsRelativePathsToTheCurrentDirectory) {
  TempDir dir;
  const CurrentDirectory cd(dir.path());
  EXPECT_EQ(*absolute("/already/there"), fs::path("/already/there"));
  EXPECT_EQ(*absolute("folder"), fs::current_path() / "folder");
  // Paths compare element by element, so a result with a trailing separator, as joining with an
  // empty path would give, would not be equal here.
  EXPECT_EQ(*absolute(""), fs::current_path());
  EXPECT_TRUE(validate(Profile{1, *absolute("a"), *absolute("b"), true}).has_value());
}

TEST(Profile, RestoreIssue) {
  TempDir dir;
  const auto state_file = dir.path() / storage::state_file_name;
  // A profile that existed promises a state file.
  EXPECT_EQ(restore_issue(dir.path(), true), "找不到上次保存的日程，请将原配置目录恢复到原位置，或从原验收目录打开客户端。");
  // A first start has none, and that is fine.
  EXPECT_EQ(restore_issue(dir.path(), false), std::nullopt);
  // An unfinished JSON object: the file exists, so the answer must be the damage message and not
  // the one about a missing file.
  write_bytes(state_file, "{");
  EXPECT_EQ(restore_issue(dir.path(), true), "客户端保存文件损坏，原文件已保留。请导入备份恢复。");
  ASSERT_TRUE(storage::write_saved(state_file, storage::default_saved_state()).has_value());
  EXPECT_EQ(restore_issue(dir.path(), true), std::nullopt);
  // An interrupted delivery without its copy is an issue too.
  auto pending = storage::default_saved_state();
  // The flag is the one difference from the state that passed just above, so it alone causes the
  // issue.
  pending.pending = true;
  ASSERT_TRUE(storage::write_saved(state_file, pending).has_value());
  EXPECT_EQ(restore_issue(dir.path(), true), "上次应用未完成且恢复副本缺失，原文件已保留。");
}

}  // namespace
}  // namespace morvane::startup
