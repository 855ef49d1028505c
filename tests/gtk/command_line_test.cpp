// The settings profile a running file manager was started with, read from its command line
// in /proc: pcmanfm and pcmanfm-qt keep their desktop settings per profile.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/placement/picture/command_line.hpp"

namespace morvane::gtk {
namespace {

// A shell that sleeps, with `args` after its script: its /proc command line ends in them.
class Sleeper {
 public:
  explicit Sleeper(const std::vector<std::string>& args) {
    std::vector<std::string> words{"/bin/sh", "-c", "sleep 30; :", "sleeper"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr)) {
      return;
    }
    pid_ = pid;
    // Until the shell has replaced the forked copy, /proc shows the test's own command line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
      for (std::string word; std::getline(in, word, '\0');) {
        if (word == "sleeper") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  long pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST(ProfileOf, ReadsTheProfileInEveryFormTheFileManagersTake) {
  struct Case {
    std::vector<std::string> args;
    std::string profile;
  };
  const std::vector<Case> cases = {
      {{"--desktop", "--profile", "LXDE"}, "LXDE"},
      {{"--desktop", "--profile=lxqt"}, "lxqt"},
      {{"-p", "work"}, "work"},
      {{"-pwork"}, "work"},
      {{"--desktop"}, "default"},
      {{"--desktop", "--profile"}, "default"},  // a name missing at the end
      {{"--profile-other"}, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Sleeper sleeper(c.args);
    ASSERT_GT(sleeper.pid(), 0);
    EXPECT_EQ(profile_of(sleeper.pid(), "default"), c.profile);
  }
}

TEST(ProfileOf, FallsBackWithoutAProcess) {
  EXPECT_EQ(profile_of(0, "default"), "default");
  EXPECT_EQ(profile_of(-1, "lxqt"), "lxqt");
  // pid_max is at most 2^22: this process does not exist.
  EXPECT_EQ(profile_of(1L << 23, "default"), "default");
}

}  // namespace
}  // namespace morvane::gtk
