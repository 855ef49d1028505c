// The main-thread hand-off and the one-copy-per-user channel, with real threads and sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/single_instance.hpp"
#include "platform/core/on_ui.hpp"
#include "platform/fake/fake_shell.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// Exercises how work crosses threads and processes: a closure handed to the main thread, a script
// sent to several pages, and a start's arguments passed to the copy that already runs. The fake
// shell stands in for the event loop; work queued by on_ui waits until the test calls run_ui or
// ends the loop, while the calling thread blocks. The instance tests use a real directory, lock
// and socket, and there the claim that gets a server is the running copy, while a later claim
// without one has delivered its arguments.
TEST(OnUi, RunsOnTheMainThreadAndReportsALostAnswer) {
  FakeShell shell(false);
  std::thread::id ran_on;
  std::thread waiter([&] {
    auto result = on_ui(shell, [&]() -> std::expected<int, std::string> {
      ran_on = std::this_thread::get_id();
      return 7;
    });
    EXPECT_EQ(result, 7);
  });
  while (shell.run_ui() == 0) std::this_thread::sleep_for(1ms);
  // Joining first makes the write to ran_on visible here, so it can be read without a lock.
  waiter.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Work dropped by an ending event loop: nobody will answer.
  std::thread dropped([&] {
    auto result = on_ui(shell, []() -> std::expected<int, std::string> { return 1; });
    EXPECT_EQ(result.error(), "receiving on a closed channel");
  });
  while (shell.queued_ui() == 0) std::this_thread::sleep_for(1ms);
  // Ending the loop drops the queued closure, which must wake the blocked caller with an error and
  // not leave it waiting forever.
  shell.stop_event_loop();
  dropped.join();
  // After the loop has ended, nothing is queued at all.
  auto refused = on_ui(shell, []() -> std::expected<int, std::string> { return 1; });
  EXPECT_EQ(refused.error(), "the event loop is no longer running");
}

TEST(OnUi, WorkTheMainThreadNeverTakesUpIsWithdrawnAfterTheLimit) {
  FakeShell shell(false);
  // The first limit is for page answers, the second for work waiting on the main thread. Only the
  // second matters here, and it is kept short because the test waits it out.
  shell.set_wait_limits(5s, 50ms);
  bool ran = false;
  const auto started = std::chrono::steady_clock::now();
  auto result = on_ui(shell, [&ran]() -> std::expected<int, std::string> {
    ran = true;
    return 1;
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(result.error(), main_thread_timeout_error(50ms));
  // When the main thread finally turns, the withdrawn work does not run: its caller and
  // everything it referred to may be gone.
  EXPECT_EQ(shell.run_ui(), 1u);
  // run_ui still counted one entry above, so the withdrawn work stays in the queue as an empty
  // turn and only its closure is skipped.
  EXPECT_FALSE(ran);
}

TEST(PageAnswers, EveryPageIsToldAtOnceAndOnlyTheSilentOneRunsOutOfTime) {
  FakeShell shell;
  shell.set_wait_limits(500ms, 5s);
  // "gone" is left out on purpose; it is asked for below and must be reported as having no window.
  for (const auto* label : {"answers", "silent", "refuses", "drops"}) {
    ASSERT_TRUE(shell.create_wallpaper_window({label, 800, 600, ""}));
  }
  shell.update_window("silent", [](FakeWindow& window) { window.hold_script_answers = true; });
  shell.update_window("drops", [](FakeWindow& window) { window.hold_script_answers = true; });
  shell.update_window("refuses", [](FakeWindow& window) { window.script_error = "TypeError: nope"; });

  // evaluate_in_pages blocks until each page has answered or run out of time, so it runs on
  // another thread while this one plays the pages. The wait below also shows that the last page
  // got its script without the silent one having answered.
  auto told = std::async(std::launch::async, [&] {
    return evaluate_in_pages(shell, {"answers", "silent", "refuses", "gone", "drops"}, "1;");
  });
  while (shell.windows().at("drops").scripts.empty()) std::this_thread::sleep_for(1ms);
  shell.drop_script_answers("drops");  // the page went away without answering
  const auto started = std::chrono::steady_clock::now();
  const auto outcomes = told.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "one page limit, not one per page";

  // Outcomes come back in the order of the labels passed in, which is what the indexes below rely
  // on.
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[0].answer, PageAnswer::answered);
  EXPECT_EQ(outcomes[1].answer, PageAnswer::silent);
  EXPECT_EQ(outcomes[1].error, page_timeout_error(500ms));
  EXPECT_EQ(outcomes[2].answer, PageAnswer::rejected);
  EXPECT_EQ(outcomes[2].error, "TypeError: nope");
  EXPECT_EQ(outcomes[3].answer, PageAnswer::no_window);
  EXPECT_EQ(outcomes[4].answer, PageAnswer::rejected);
  // A dropped answer ends as a rejection with the closed-channel error, unlike a page that stays
  // silent until its limit.
  EXPECT_EQ(outcomes[4].error, closed_channel_error);
  EXPECT_EQ(shell.windows().at("silent").scripts, std::vector<std::string>{"1;"});
  // A late answer finds nobody waiting and harms nothing.
  shell.answer_scripts("silent", {});
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs and neighbouring tests from sharing a lock
  // or socket.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("morvane-instance-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    // Clears what an earlier run with the same process id may have left, so
    // ensure_private_directory has to create the directory itself.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(ensure_private_directory(dir));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheRunningCopy) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Handover> received;
  // The callback may run on a thread of the server, hence the lock around the list and the wait
  // with a limit further down.
  auto first = claim_instance(dir, {{"morvane-desktop"}, "/"}, [&](Handover h) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(h));
    arrived.notify_all();
  });
  ASSERT_TRUE(first && first->server);

  // Spaces, a URL and non-ASCII text in both fields show that the arguments arrive as separate,
  // unchanged strings.
  const Handover later{{"morvane-desktop", "--morvane-login", "morvane-desktop://connect?x=1", "名字 with spaces"},
                       "/home/someone/工作"};
  auto second = claim_instance(dir, later, [](Handover) { FAIL() << "a later start serves nobody"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->server);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].args, later.args);
    EXPECT_EQ(received[0].cwd, later.cwd);
  }

  // Once the running copy ends, the next start becomes the running copy (stale socket or not).
  first->server.reset();
  auto third = claim_instance(dir, {{"x"}, "/"}, [](Handover) {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->server);
}

TEST_F(SingleInstanceTest, TheChannelIsPrivateToTheUser) {
  struct stat info{};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto first = claim_instance(dir, {{"a"}, "/"}, [](Handover) {});
  ASSERT_TRUE(first && first->server);
  ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // The permission checks above run for everyone; only the part below needs root, because it has
  // to become another user.
  if (::geteuid() != 0) GTEST_SKIP() << "checking a foreign peer needs root to switch users";
  // A process of another user that gets hold of the socket receives no answer.
  const pid_t child = ::fork();
  // The child opens up the directory while it is still root, so that it is the peer check, and not
  // the file permissions, that gets tested. Its exit code carries the result: 0 for refused, 1 for
  // accepted, 3 if it could not switch users.
  if (child == 0) {
    ::chmod(dir.c_str(), 0777);
    // The group has to change first, since the process loses the right to do so once it has given
    // up root.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto attempt = claim_instance(dir, {{"intruder"}, "/"}, [](Handover) {});
    ::_exit(attempt ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "a foreign user's hand-over was accepted";
}

TEST_F(SingleInstanceTest, ForeignOrLooseDirectoriesAreRefusedOrTightened) {
  const auto loose = dir / "loose";
  std::filesystem::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  ASSERT_TRUE(ensure_private_directory(loose));
  struct stat info{};
  ::stat(loose.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The link points to a directory that has just been accepted, so the refusal is due to the link
  // itself.
  const auto link = dir / "link";
  std::filesystem::create_directory_symlink(loose, link);
  EXPECT_FALSE(ensure_private_directory(link));
}

TEST(HandoverWire, RoundTripsAndRefusesMalformedMessages) {
  const Handover h{{"a", "b c", "\xff"}, "/x"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[1], "b c");
  EXPECT_EQ(back->args[2], "\xEF\xBF\xBD");  // invalid UTF-8 arrives replaced, not lost
  // In turn: no JSON at all, an array in place of an object, an argument that is not a string, a
  // missing cwd and missing args.
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvane
