// The request log when nobody reads standard error: the caller never waits, memory stays bounded,
// and every line is either written or counted in a note once writing works again.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "site/server/http_common.hpp"

namespace {

using namespace std::chrono_literals;
using morvane::site::Log;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read_end = ends[0];
      write_end = ends[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Reads what is there until `done` holds of it, for at most `limit`.
  std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) const {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(text) && std::chrono::steady_clock::now() < until) {
      pollfd ready{read_end, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(read_end, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
};

constexpr int line_count = 20'000;

std::string numbered(int index) { return "relay GET /v1/devices/" + std::to_string(index) + "/inbox 200 0ms " + std::string(60, 'x'); }

TEST(SiteLogTest, AReaderThatStopsCostsLinesNeverAWait) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  ::fcntl(pipe.write_end, F_SETPIPE_SZ, 4096);
  auto log = std::make_unique<Log>(pipe.write_end, 64 * 1024, 2'000ms);
  // 2 MB of lines into a pipe holding 4 KiB that nobody reads: every call returns.
  auto writing = std::async(std::launch::async, [&] {
    for (int index = 0; index < line_count; ++index) log->line(numbered(index));
  });
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "a log line waited for the reader";
  EXPECT_GT(log->dropped(), 0u);

  // The reader comes back: what was held goes out, then the note, then what follows.
  log->line("after the gap");
  const std::string text = pipe.read_until([](const std::string& seen) { return seen.find("after the gap\n") != std::string::npos; }, 10s);
  ASSERT_NE(text.find("after the gap\n"), std::string::npos) << text.substr(0, 300);

  // Each line is written, in order, or counted in a note in its place.
  const std::regex note("morvane-site: ([0-9]+) log lines dropped \\(standard error was not being read\\)");
  long long accounted = 0;
  long long noted_lines = 0;
  int next = 0;
  bool noted = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_match(one, match, note)) {
      accounted += std::stoll(match[1]);
      noted_lines += std::stoll(match[1]);
      noted = true;
      continue;
    }
    if (one == "after the gap") break;
    const std::size_t number_at = std::string("relay GET /v1/devices/").size();
    const int index = std::stoi(one.substr(number_at));
    ASSERT_GE(index, next) << one;
    ASSERT_EQ(one, numbered(index));
    ++accounted;
    next = index + 1;
  }
  EXPECT_TRUE(noted);
  EXPECT_EQ(accounted, line_count);
  EXPECT_EQ(static_cast<long long>(log->dropped()), noted_lines) << "dropped() counts the lines the notes name";
}

TEST(SiteLogTest, TheEndWaitsForAStalledReaderOnlySoLong) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  ::fcntl(pipe.write_end, F_SETPIPE_SZ, 4096);
  auto log = std::make_unique<Log>(pipe.write_end, 64 * 1024, 300ms);
  for (int index = 0; index < 2'000; ++index) log->line(numbered(index));
  const auto before = std::chrono::steady_clock::now();
  auto ending = std::async(std::launch::async, [&] { log.reset(); });
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready) << "the log's end waited for the reader";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
