// A child process restarts from a real state directory and runs deliveries back to back
// (begin, every page draws, finish); it is killed at random moments. After every kill the
// next start must show either the snapshot before the delivery in progress or the one it
// delivered, whole, and remember every delivery it ever began.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "delivery_fixture.hpp"

namespace morvane::host::testing {
namespace {

class DeliveryCrashTest : public DeliveryFixture {
 protected:
  // Big enough that a kill often lands inside a write.
  static json padded_snapshot(int revision) {
    auto snapshot = delivered_snapshot(revision);
    snapshot["padding"] = std::string(64 * 1024, static_cast<char>('a' + revision % 26));
    return snapshot;
  }

  // The child: a fresh start from the directory, then deliveries until it is killed. Each
  // finished delivery is appended to `log` after finish returned.
  [[noreturn]] void run_deliveries(const fs::path& log) {
    load();
    if (state->issue() || !sync()) ::_exit(5);
    int n = std::max(0, state->connection_record()["lastRevision"].get<int>());  // -1 before the first
    const int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) ::_exit(6);
    for (;;) {
      ++n;
      if (auto begun = state->update_snapshot(padded_snapshot(n), false, descriptor(n, n)); !begun) {
        std::fprintf(stderr, "delivery %d did not begin: %s\n", n, begun.error().c_str());
        ::_exit(7);
      }
      const auto current = generation();
      for (const auto& [id, label] : labels()) {
        if (!receive_report(*state, label, drawn_on(id, current))) ::_exit(8);
      }
      if (!finish(n)) ::_exit(9);
      const auto line = std::to_string(n) + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(10);
    }
  }

  static std::set<int> finished_in(const fs::path& log) {
    std::set<int> finished;
    std::ifstream in(log);
    for (int n; in >> n;) finished.insert(n);
    return finished;
  }
};

TEST_F(DeliveryCrashTest, SigkillDuringDeliveriesNeverMixesSnapshotsOrLosesAProcessedEntry) {
  constexpr int kills = 50;
  constexpr int kills_per_directory = 20;
  // The history refuses a 513th delivery; a fast machine gets that far within 20 kills.
  constexpr int deliveries_per_directory = 300;
  std::mt19937 random(14);
  const auto sample = defaults::snapshot("en");
  int rolled_back = 0, showed_delivered = 0, just_finished = 0, deliveries = 0;
  fs::path log;
  std::set<int> settled;  // deliveries a settled file showed finished
  int kills_in_directory = 0;
  for (int kill = 0; kill < kills; ++kill) {
    const bool directory_full =
        kill > 0 && std::max(0, storage::read_raw(state_file()).value().connection["lastRevision"].get<int>()) >=
                        deliveries_per_directory;
    if (kill == 0 || kills_in_directory == kills_per_directory || directory_full) {
      kills_in_directory = 0;
      fs::remove_all(state_dir);
      start();
      state.reset();
      log = root / fmt::format("finished-{}.log", kill);
      settled.clear();
    }
    ++kills_in_directory;
    const int begun_before =
        std::max(0, storage::read_raw(state_file()).value().connection["lastRevision"].get<int>());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_deliveries(log);
    std::this_thread::sleep_for(std::chrono::microseconds(10'000 + random() % 200'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status) << " at kill " << kill;

    SCOPED_TRACE(fmt::format("kill {}", kill));
    const bool interrupted = storage::read_raw(state_file()).value().pending;
    load();  // the next start
    ASSERT_EQ(state->issue(), std::nullopt);
    const auto saved = state->saved();
    const auto record = state->connection_record();
    const int begun = std::max(0, record["lastRevision"].get<int>());
    const auto shown = saved.snapshot["config"]["revision"].get<int>();

    // Whole snapshots only: the sample or exactly the one a delivery carried.
    ASSERT_EQ(saved.snapshot, shown == 0 ? sample : padded_snapshot(shown));
    EXPECT_FALSE(saved.paused);
    EXPECT_FALSE(saved.pending);
    // A settled file shows the delivery it finished last; an interrupted one rolls back to
    // a delivery that had finished (the log may lack the last finish), never to a mixture.
    const auto logged = finished_in(log);
    if (interrupted) {
      EXPECT_LT(shown, begun);
      EXPECT_TRUE(shown == 0 || logged.contains(shown) || settled.contains(shown)) << shown;
    } else {
      EXPECT_EQ(shown, begun);
      settled.insert(shown);
    }
    // A finished delivery is never rolled back.
    if (!logged.empty()) {
      EXPECT_GE(shown, *logged.rbegin());
    }
    // Every delivery ever begun in this directory is still remembered, in order.
    json expected_ids = json::array();
    for (int n = 1; n <= begun; ++n) expected_ids.push_back(delivery_id(n));
    json ids = json::array();
    for (const auto& entry : record["processed"]) ids.push_back(entry["id"]);
    ASSERT_EQ(ids, expected_ids);
    if (begun > 0) {
      EXPECT_EQ(record["lastId"], delivery_id(begun));
    }

    if (interrupted) ++rolled_back;
    if (shown > 0) ++showed_delivered;
    if (shown > 0 && shown == begun) ++just_finished;
    deliveries += begun - begun_before;
    state.reset();
  }
  std::printf(
      "delivery crash safety: %d kills, %d deliveries begun; %d restarts rolled one back, %d showed a delivered "
      "snapshot, %d the one just finished\n",
      kills, deliveries, rolled_back, showed_delivered, just_finished);
  EXPECT_GT(rolled_back, 0) << "no kill landed inside an open delivery; the test proved nothing";
  EXPECT_GT(showed_delivered, 0) << "no delivery ever finished; the test proved nothing";
}

}  // namespace
}  // namespace morvane::host::testing
