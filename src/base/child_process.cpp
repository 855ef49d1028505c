/*
 * Starts one helper program with posix_spawn, collects its standard output through a pipe and
 * returns it with the exit status. run_child first reads until the pipe reports end of file, then
 * polls for the exit, with one deadline covering both phases. RunningChild owns the pid from the
 * spawn on, so an early return after that, be it a timeout, a read error or too much output, kills
 * and reaps the child.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

extern char** environ;

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return std::strerror(error); }

// Spawn attributes and file actions freed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A started child that has not been waited for yet. Whatever way the caller leaves,
// the child and its process group are killed and reaped, so no zombie stays behind.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid) {}
  ~RunningChild() {
    if (pid_ > 0) kill_and_reap();
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // The exit status once the child has ended; nothing while it still runs.
  std::optional<int> try_wait() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return std::nullopt;
    // The pid is dropped once waitpid stops reporting a running child: after reaping, the system
    // may give the number to another process, and the destructor would then signal that one.
    pid_ = -1;
    if (done < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_and_reap() {
    // The child leads its own process group: whatever it started goes too.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Rounds down to whole milliseconds: 1.9 ms left gives 1, and 0.9 ms gives 0, which counts as
// expired. A deadline already past also gives 0, because poll waits without limit on a negative
// timeout.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::expected<ChildOutput, std::string> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string name = program.string();

  int ends[2];
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 action below gives it a
  // copy on standard output without that flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A blocked signal mask and an ignored SIGPIPE would survive exec, so both are reset for the
  // tool.
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Group 0 means a new group numbered by the child's own pid, which kill_and_reap relies on when
  // it signals the negative pid.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> argv;
  std::string argv0 = name;
  // posix_spawn wants mutable pointers, so the arguments are copied; argv points into these
  // strings, which must stay unchanged until the spawn.
  std::vector<std::string> owned(args);
  argv.push_back(argv0.data());
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, name.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
      error != 0) {
    return std::unexpected(fmt::format("{}: {}", name, system_text(error)));
  }
  RunningChild child(pid);
  // The parent must give up its write end, or read would never report end of file and the loop
  // would run into the deadline.
  write_end.reset();

  const auto timed_out = [&] {
    return std::unexpected(fmt::format("{} did not finish within {} ms", name, limit.count()));
  };

  ChildOutput result;
  char buffer[4096];
  for (;;) {
    pollfd waiting{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (ready == 0) return timed_out();
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(system_text(errno));
    }
    if (got == 0) break;
    // Tested before appending, so the result never grows past the limit; exactly 1048576 bytes
    // still pass.
    if (result.output.size() + static_cast<std::size_t>(got) > max_child_output_bytes) {
      return std::unexpected(fmt::format("{} wrote more than {} bytes", name, max_child_output_bytes));
    }
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  // Standard output is closed; the exit follows at once unless the tool lingers.
  for (;;) {
    if (auto status = child.try_wait()) {
      result.exit_status = *status;
      return result;
    }
    // Checked after try_wait, so a child that has already ended is reported as finished even at
    // the deadline.
    if (remaining_ms(deadline) == 0) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace morvane
