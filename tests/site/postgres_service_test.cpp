// The built morvane-site on PostgreSQL, seen only as its clients see it: the server stopped
// under 64 writers and 16 polling desktops (fast, then immediately) never ends the process;
// meanwhile every request is answered 503 with Retry-After, and once the server is back the
// service serves again by itself, the polls (read by the event loop on a connection of its own)
// as well as the writes.
#include "site/postgres_site_process.hpp"
#include "site/postgres_test_server.hpp"
#include "site/relay/messages.hpp"

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::site {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::http_call;
using testing::SiteProcess;

constexpr const char* kOfferBody =
    R"({"protocol":1,"browserPublic":{"kty":"EC","crv":"P-256","x":"qNFU-znAFmi41Qc1gVQle6hq1mj--hYgxoD6Lt3oSwA","y":"iHrKBh8f8tmRlgz9j_iW9DCM-bpfeHiyJ33IwR4ro4U"}})";

// Rates and caps no test reaches, so that only the database decides the answers.
constexpr const char* kSettings = R"({
  "rateLimits": {"perClient": {"burst": 1000000, "perSecond": 1000000}, "perToken": {"burst": 1000000, "perSecond": 1000000},
                 "offersPerClient": {"burst": 1000000, "perSecond": 1000000}},
  "limits": {"offers": 100000000, "offersPerClient": 100000000}
})";

class PostgresServiceTest : public testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() { start_server(true); }
};

struct Answered {
  bool poll = false;
  Clock::time_point sent;
  Clock::time_point done;
  int status = 0;  // 0: no HTTP answer at all
  std::string retry_after;
  std::string error;
};

TEST_F(PostgresServiceTest, WritersGet503WhilePostgresIsStoppedAndTheServiceResumesByItself) {
  std::string folder_pattern = (std::filesystem::temp_directory_path() / "morvane-site-pg-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder_pattern.data()), nullptr);
  const std::string folder = folder_pattern;
  auto started = SiteProcess::start(MORVANE_SITE_PROGRAM, folder, fresh_database(), kSettings);
  ASSERT_TRUE(started.has_value()) << started.error();
  SiteProcess& site = **started;
  const int port = site.relay_port();

  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    std::atomic<bool> writing{true};
    std::atomic<int> created{0};
    std::mutex answers_mutex;
    std::vector<Answered> answers;
    std::vector<std::thread> writers;
    // One request's answer, kept for the checks below; its HTTP status, or 0 for none.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const auto call = [&](bool poll, const char* method, const std::string& path, const Headers& headers,
                          const std::string& body) {
      Answered answer;
      answer.poll = poll;
      answer.sent = Clock::now();
      auto reply = http_call(port, method, path, headers, body);
      answer.done = Clock::now();
      if (reply) {
        answer.status = reply->status;
        if (auto found = reply->headers.find("retry-after"); found != reply->headers.end()) answer.retry_after = found->second;
        const auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
        if (parsed.is_object() && parsed.contains("error")) answer.error = parsed["error"].get<std::string>();
      }
      const int status = answer.status;
      std::lock_guard lock(answers_mutex);
      answers.push_back(std::move(answer));
      return status;
    };
    // Desktops no pairing made: each poll is looked up, and found unknown, while the database answers.
    std::atomic<int> looked_up{0};
    for (int poller = 0; poller < 16; ++poller) {
      writers.emplace_back([&, poller] {
        char device[37];
        std::snprintf(device, sizeof device, "00000000-0000-4000-8000-%012d", poller);
        const std::string path = std::string("/v1/devices/") + device + "/inbox";
        while (writing) {
          if (call(true, "GET", path, {{"Authorization", "Bearer " + std::string(43, 'a')}}, "") == 404) looked_up += 1;
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    for (int writer = 0; writer < 64; ++writer) {
      writers.emplace_back([&] {
        while (writing) {
          const int status = call(false, "POST", "/v1/pairings",
                                  {{"Origin", "http://localhost:3000"}, {"Content-Type", "application/json"}}, kOfferBody);
          if (status == 201) {
            created += 1;
          } else {
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
    auto wait_until = [](auto condition, std::chrono::seconds limit) {
      const auto until = Clock::now() + limit;
      while (!condition() && Clock::now() < until) std::this_thread::sleep_for(20ms);
      return condition();
    };
    EXPECT_TRUE(wait_until([&] { return created > 300 && looked_up > 300; }, 30s));
    ASSERT_TRUE(server().stop(mode)) << server().log();
    const auto stopped_at = Clock::now();
    std::this_thread::sleep_for(3s);
    auto health = http_call(port, "GET", "/healthz", {}, "");
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_EQ(health->status, 503);
    EXPECT_TRUE(site.running()) << site.output();
    const auto restarting_at = Clock::now();
    ASSERT_TRUE(server().restart()) << server().log();
    const auto restarted_at = Clock::now();
    const int at_restart = created.load();
    const int polls_at_restart = looked_up.load();
    EXPECT_TRUE(wait_until([&] { return created > at_restart + 300 && looked_up > polls_at_restart + 300; }, 15s)) << "no recovery";
    writing = false;
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(site.running()) << site.output();

    int during = 0;
    int polls_during = 0;
    Clock::duration slowest{};
    std::optional<Clock::time_point> first_after;
    std::optional<Clock::time_point> first_poll_after;
    for (const Answered& answer : answers) {
      slowest = std::max(slowest, answer.done - answer.sent);
      const int served = answer.poll ? 404 : 201;
      EXPECT_TRUE(answer.status == served || answer.status == 503) << "answered " << answer.status << " " << answer.error;
      if (answer.status == served) {
        EXPECT_EQ(answer.error, answer.poll ? messages::device_unknown : "");
      }
      if (answer.sent > stopped_at && answer.done < restarting_at) {
        ++(answer.poll ? polls_during : during);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.retry_after, "5");
        EXPECT_EQ(answer.error, messages::unavailable);
      }
      auto& first = answer.poll ? first_poll_after : first_after;
      if (answer.sent > restarted_at && answer.status == served && (!first || answer.sent < *first)) first = answer.sent;
    }
    EXPECT_GT(during, 500);
    EXPECT_GT(polls_during, 500);
    EXPECT_LT(slowest, 6s) << "a request was left waiting";
    ASSERT_TRUE(first_after.has_value());
    EXPECT_LT(*first_after - restarted_at, 5s);
    ASSERT_TRUE(first_poll_after.has_value());
    EXPECT_LT(*first_poll_after - restarted_at, 5s);
    auto healthy = http_call(port, "GET", "/healthz", {}, "");
    ASSERT_TRUE(healthy.has_value());
    EXPECT_EQ(healthy->status, 200);
  }
  EXPECT_EQ(site.stop(), 0) << site.output();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace morvane::site
