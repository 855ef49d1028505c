// The one writer of program files: its temporary names, and the start-up removal of the
// temporary files that killed writes leave behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "storage/atomic_file.hpp"
#include "support/files.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

// The form is a dot, the target's full name, another dot and exactly six ASCII letters or digits.
// Start-up removal depends on this being narrow, since whatever matches may be deleted.
TEST(AtomicFile, TemporaryNamesFollowOnePattern) {
  struct Case {
    std::string_view entry;
    bool temporary;
  };
  const Case cases[] = {
      {".state-v1.json.Ab3xY9", true},
      {".state-v1.json.000000", true},
      {"state-v1.json.Ab3xY9", false},    // not hidden
      {".state-v1.json.Ab3xY", false},    // five characters
      {".state-v1.json.Ab3xY90", false},  // seven
      {".state-v1.json.Ab-xY9", false},   // not a letter or digit
      {".state-v1.json-Ab3xY9", false},
      {".state-v1.jsonAb3xY9", false},
      {".state-v2.json.Ab3xY9", false},  // another file's name
      {"state-v1.json", false},
      {"current.json.tmp", false},
  };
  for (const auto& [entry, temporary] : cases) {
    EXPECT_EQ(is_temporary_name_for(entry, "state-v1.json"), temporary) << entry;
  }
  // With an empty target name this entry would fit the form, dot, nothing, dot, six characters, so
  // the empty name has to be refused separately.
  EXPECT_FALSE(is_temporary_name_for("..Ab3xY9", ""));

  // What the writer leaves behind when it is cut off has that form.
  TempDir dir;
  // The writer is left unfinished here, so its path is still the temporary one. The folder is
  // declared first and therefore outlives it.
  auto writer = AtomicFileWriter::open(dir.path() / "state-v1.json");
  ASSERT_TRUE(writer);
  EXPECT_TRUE(is_temporary_name_for(writer->temporary_path().filename().string(), "state-v1.json"))
      << writer->temporary_path();
  // A rename replaces its target in one step only within one file system, so the temporary file
  // belongs beside the target.
  EXPECT_EQ(writer->temporary_path().parent_path(), dir.path());
}

TEST(AtomicFile, ModeIsSetWhateverTheUmaskAndALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  const auto victim = dir.path() / "victim";
  write_bytes(victim, "precious");
  const auto target = dir.path() / "language-v1.json";
  fs::create_symlink(victim, target);
  // Under this umask a file created with 0644 would end up as 0600, so the mode has to be set
  // explicitly. The umask belongs to the whole process and is put back before the first assertion,
  // which could leave the test early.
  const mode_t previous = ::umask(077);
  auto written = write_file_atomically(target, "new", AtomicWriteOptions{.mode = 0644, .durable = false});
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().system_message;
  // Writing through the link would have changed this file; the link itself must give way to a
  // regular file.
  EXPECT_EQ(read_bytes(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_EQ(testing_support::mode_of(target), 0644u);
}

// A folder with two real leftovers among entries that each miss one condition: a link, a
// directory, a wrong suffix, or a name not on the program's list.
class StaleTemporaries : public ::testing::Test {
 protected:
  static constexpr std::string_view program_files[] = {"state-v1.json", "current.json"};

  void SetUp() override {
    write_bytes(dir.path() / "victim", "precious");
    write_bytes(dir.path() / "state-v1.json", "current state");
    write_bytes(dir.path() / ".state-v1.json.Ab3xY9", "cut off");
    write_bytes(dir.path() / ".current.json.q1W2e3", "cut off");
    // Look-alikes that are not the program's leftovers.
    fs::create_symlink(dir.path() / "victim", dir.path() / ".state-v1.json.L1nk00");
    // A dangling link: a check that follows links would find nothing here, one that doesn't finds
    // a link.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / ".current.json.L1nk01");
    fs::create_directory(dir.path() / ".state-v1.json.D1r000");
    write_bytes(dir.path() / ".state-v1.json.D1r000" / "inside", "kept");
    write_bytes(dir.path() / ".state-v1.json.bak", "the user's");
    write_bytes(dir.path() / ".notes.txt.Ab3xY9", "another program's");
    write_bytes(dir.path() / "current.json.tmp", "the former fixed name");
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    // Lists the names of one level only, dangling links included; what lies inside a subfolder is
    // checked separately.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir dir;
};

TEST_F(StaleTemporaries, OnlyTheProgramsOwnRegularFilesGo) {
  const auto before = entries();
  EXPECT_EQ(remove_stale_temporaries(dir.path(), program_files, ::geteuid()), 2u);
  // The expected set is the earlier one minus two names, so a further removal or a stray new file
  // fails as well.
  auto expected = before;
  expected.erase(".state-v1.json.Ab3xY9");
  expected.erase(".current.json.q1W2e3");
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(read_bytes(dir.path() / "victim"), "precious");
  EXPECT_EQ(read_bytes(dir.path() / ".state-v1.json.D1r000" / "inside"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".state-v1.json.L1nk00"));
}

TEST_F(StaleTemporaries, FilesOfAnotherOwnerStayAndAMissingFolderIsNoError) {
  const auto before = entries();
  // The names still match, but no file belongs to this user id, so ownership alone must hold the
  // removal back.
  EXPECT_EQ(remove_stale_temporaries(dir.path(), program_files, ::geteuid() + 1), 0u);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing", program_files, ::geteuid()), 0u);
}

}  // namespace
}  // namespace morvane
