// The evidence file's exact form and replacement, and the maintenance loop that writes it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/evidence.hpp"
#include "host/maintenance.hpp"
#include "host/reports.hpp"
#include "host_fixture.hpp"

namespace morvane::host::testing {
namespace {

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

class HostEvidenceTest : public HostFixture {};

TEST_F(HostEvidenceTest, ExactForm) {
  const json status = {{"version", "0.2.14-connect"},
                       {"errors", json::array()},
                       {"displays", {{{"name", "内置显示器"}, {"id", "linux-1"}, {"native", json::object()}}}},
                       {"generation", 2},
                       {"startup", nullptr}};
  const auto directory = evidence_dir / "nested" / "deeper";
  ASSERT_TRUE(save_evidence(directory, status));
  EXPECT_EQ(read_text(directory / "current.json"),
            "{\n"
            "  \"displays\": [\n"
            "    {\n"
            "      \"id\": \"linux-1\",\n"
            "      \"name\": \"内置显示器\",\n"
            "      \"native\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"errors\": [],\n"
            "  \"generation\": 2,\n"
            "  \"startup\": null,\n"
            "  \"version\": \"0.2.14-connect\"\n"
            "}");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
}

TEST_F(HostEvidenceTest, ReplacesThePreviousFileWhole) {
  ASSERT_TRUE(save_evidence(evidence_dir, json{{"generation", 1}, {"errors", {"a long error text"}}}));
  ASSERT_TRUE(save_evidence(evidence_dir, json{{"generation", 2}}));
  EXPECT_EQ(read_text(evidence_dir / "current.json"), "{\n  \"generation\": 2\n}");
}

TEST_F(HostEvidenceTest, APlantedTemporaryNameIsNeverFollowed) {
  // Someone who can write the folder plants the old fixed temporary name as a link to a
  // file of theirs (or of root's): the writer must neither write through it nor remove it.
  const auto victim = root / "victim";
  std::ofstream(victim) << "precious";
  fs::create_directories(evidence_dir);
  fs::create_symlink(victim, evidence_dir / "current.json.tmp");
  ASSERT_TRUE(save_evidence(evidence_dir, json{{"generation", 1}}));
  ASSERT_TRUE(save_evidence(evidence_dir, json{{"generation", 2}}));

  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(evidence_dir / "current.json.tmp"));
  EXPECT_EQ(read_text(evidence_dir / "current.json"), "{\n  \"generation\": 2\n}");
  EXPECT_FALSE(fs::is_symlink(evidence_dir / "current.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(evidence_dir), fs::directory_iterator()), 2);
}

TEST_F(HostEvidenceTest, ReadableByOthersWhateverTheUmask) {
  const mode_t previous = ::umask(077);
  auto saved = save_evidence(evidence_dir, json{{"generation", 1}});
  ::umask(previous);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::status(evidence_dir / "current.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(HostEvidenceTest, FailuresReturnTheSystemTextAndLeaveNoTemporaryFile) {
  // Something that is not a file sits where "current.json" goes: the rename is refused,
  // for root too, and the temporary file goes again.
  fs::create_directories(evidence_dir / "current.json" / "occupied");
  auto blocked = save_evidence(evidence_dir, json{{"generation", 2}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::system_category().message(EISDIR));
  EXPECT_TRUE(fs::is_directory(evidence_dir / "current.json" / "occupied"));
  EXPECT_EQ(std::distance(fs::directory_iterator(evidence_dir), fs::directory_iterator()), 1);

  // A directory that cannot be created because a file holds its place.
  std::ofstream(root / "plain-file") << "x";
  auto uncreatable = save_evidence(root / "plain-file" / "evidence", json{{"generation", 2}});
  ASSERT_FALSE(uncreatable);
  EXPECT_FALSE(uncreatable.error().empty());
}

class HostMaintenanceTest : public HostFixture {
 protected:
  void SetUp() override {
    shell.set_displays({display("mac-a", "Left", 0, 1920, true)});
    load();
  }
  std::ostringstream errors;
};

TEST_F(HostMaintenanceTest, PassSynchronisesThenWritesTheStatus) {
  MaintenanceLoop loop(*state, errors);
  loop.run_pass();
  EXPECT_EQ(errors.str(), "");
  EXPECT_TRUE(shell.window_exists("wallpaper-1"));
  EXPECT_EQ(read_text(evidence_dir / "current.json"), evidence_text(status()));
  EXPECT_EQ(json::parse(read_text(evidence_dir / "current.json"))["displays"][0]["label"], "wallpaper-1");
}

TEST_F(HostMaintenanceTest, FailuresArePrintedOneLineEachAndThePassGoesOn) {
  MaintenanceLoop loop(*state, errors);
  loop.run_pass();
  const auto written = read_text(evidence_dir / "current.json");

  // Without a display list there is neither a pass nor a status: the old file stays.
  shell.fail_displays("no screens");
  loop.run_pass();
  EXPECT_EQ(errors.str(), "Desktop synchronization failed: no screens\n");
  EXPECT_EQ(read_text(evidence_dir / "current.json"), written);

  shell.fail_displays(std::nullopt);
  errors.str("");
  fs::remove_all(evidence_dir);
  std::ofstream(evidence_dir) << "not a directory";
  loop.run_pass();
  loop.run_pass();
  const std::string line = "Diagnostic write failed: " + std::make_error_code(std::errc::not_a_directory).message() + "\n";
  EXPECT_EQ(errors.str(), line + line);
  EXPECT_TRUE(shell.window_exists("wallpaper-1"));
}

// The file that is there now, told apart from any rewrite (each one renames a new file in).
ino_t evidence_inode(const fs::path& directory) {
  struct stat facts {};
  if (::lstat((directory / "current.json").c_str(), &facts) != 0) return 0;
  return facts.st_ino;
}

TEST_F(HostMaintenanceTest, TheFileIsRewrittenWhenAndOnlyWhenTheStatusChanged) {
  MaintenanceLoop loop(*state, errors);
  loop.run_pass();
  const auto first = evidence_inode(evidence_dir);
  ASSERT_NE(first, 0u);

  // Nothing happened since: the same text is not written again.
  loop.run_pass();
  loop.run_pass();
  EXPECT_EQ(evidence_inode(evidence_dir), first);

  // A report between passes, then only time going by (the report's age): each is written
  // by the next pass, and the file reads exactly like the status of that moment.
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(generation())));
  loop.run_pass();
  const auto reported = evidence_inode(evidence_dir);
  EXPECT_NE(reported, first);
  EXPECT_EQ(read_text(evidence_dir / "current.json"), evidence_text(status()));
  clock.advance(1500ms);
  loop.run_pass();
  EXPECT_NE(evidence_inode(evidence_dir), reported);
  EXPECT_EQ(json::parse(read_text(evidence_dir / "current.json"))["displays"][0]["lastReportAgeMs"], 1500);
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(evidence_dir), fs::directory_iterator()), 1);
}

TEST_F(HostMaintenanceTest, AFileChangedFromOutsideIsWrittenAgainThoughTheStatusIsTheSame) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> meddling = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"truncated in place", [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << "{}"; }},
      {"replaced by another file",
       [](const fs::path& file) {
         std::ofstream(file.string() + ".other") << "{\"generation\": 99}";
         fs::rename(file.string() + ".other", file);
       }},
      {"replaced by a link",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".moved");
         fs::create_symlink(file.string() + ".moved", file);
       }},
  };
  MaintenanceLoop loop(*state, errors);
  for (const auto& [what, meddle] : meddling) {
    SCOPED_TRACE(what);
    loop.run_pass();
    meddle(evidence_dir / "current.json");
    loop.run_pass();
    EXPECT_FALSE(fs::is_symlink(evidence_dir / "current.json"));
    EXPECT_EQ(read_text(evidence_dir / "current.json"), evidence_text(status()));
    fs::remove(evidence_dir / "current.json.moved");
  }
  EXPECT_EQ(errors.str(), "");
}

TEST_F(HostMaintenanceTest, AStatusWhoseWriteFailedIsWrittenByTheNextPass) {
  MaintenanceLoop loop(*state, errors);
  loop.run_pass();
  const auto before = read_text(evidence_dir / "current.json");
  ASSERT_TRUE(receive_report(*state, "wallpaper-1", drawn(generation())));

  // Files of this process may not grow past a few bytes: the new text cannot be written,
  // the old file stays as it was.
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved_limit;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  loop.run_pass();
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, saved_signal);

  EXPECT_EQ(errors.str(),
            "Diagnostic write failed: " + std::make_error_code(std::errc::file_too_large).message() + "\n");
  EXPECT_EQ(read_text(evidence_dir / "current.json"), before);
  // Nothing changed since the failed pass, yet the file is behind: the next pass writes it.
  loop.run_pass();
  EXPECT_EQ(read_text(evidence_dir / "current.json"), evidence_text(status()));
  EXPECT_NE(read_text(evidence_dir / "current.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(evidence_dir), fs::directory_iterator()), 1);
}

TEST_F(HostMaintenanceTest, ThreadRunsAtOnceAndStopsOnRequest) {
  MaintenanceLoop loop(*state, errors);
  loop.start();
  for (int wait = 0; wait < 500 && !fs::exists(evidence_dir / "current.json"); ++wait) {
    std::this_thread::sleep_for(10ms);
  }
  loop.stop();
  EXPECT_TRUE(fs::exists(evidence_dir / "current.json"));
  EXPECT_TRUE(shell.window_exists("wallpaper-1"));
  EXPECT_EQ(errors.str(), "");
}

TEST_F(HostMaintenanceTest, APassAskedForRunsWithoutWaitingOutTheRest) {
  MaintenanceLoop loop(*state, errors);
  loop.start();
  const auto file = evidence_dir / "current.json";
  for (int wait = 0; wait < 500 && !fs::exists(file); ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(file));
  // The first pass is over and the loop rests for three seconds. A pass hands the main
  // thread its look at the displays and its status; a request through the host state brings
  // the next one well inside the rest.
  std::this_thread::sleep_for(100ms);
  const auto before = shell.posted_ui();
  const auto asked = std::chrono::steady_clock::now();
  state->request_pass();
  while (shell.posted_ui() == before && std::chrono::steady_clock::now() - asked < 2500ms) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(shell.posted_ui(), before);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  loop.stop();
  state->request_pass();  // nobody listens any more: nothing happens
}

}  // namespace
}  // namespace morvane::host::testing
