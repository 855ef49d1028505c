// The built morvane-site on PostgreSQL, seen only as its clients see it: the server stopped
// under 64 writers (fast, then immediately) never ends the process; meanwhile every request is
// answered 503 with Retry-After, and once the server is back the service serves again by itself.
#include "site/postgres_site_process.hpp"
#include "site/postgres_test_server.hpp"
#include "site/relay/messages.hpp"

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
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
    for (int writer = 0; writer < 64; ++writer) {
      writers.emplace_back([&] {
        while (writing) {
          Answered answer;
          answer.sent = Clock::now();
          auto reply = http_call(port, "POST", "/v1/pairings",
                                 {{"Origin", "http://localhost:3000"}, {"Content-Type", "application/json"}}, kOfferBody);
          answer.done = Clock::now();
          if (reply) {
            answer.status = reply->status;
            if (auto found = reply->headers.find("retry-after"); found != reply->headers.end()) answer.retry_after = found->second;
            const auto body = nlohmann::json::parse(reply->body, nullptr, false);
            if (body.is_object() && body.contains("error")) answer.error = body["error"].get<std::string>();
            if (reply->status == 201) created += 1;
          }
          {
            std::lock_guard lock(answers_mutex);
            answers.push_back(std::move(answer));
          }
          if (!reply || reply->status != 201) std::this_thread::sleep_for(20ms);
        }
      });
    }
    auto wait_until = [](auto condition, std::chrono::seconds limit) {
      const auto until = Clock::now() + limit;
      while (!condition() && Clock::now() < until) std::this_thread::sleep_for(20ms);
      return condition();
    };
    EXPECT_TRUE(wait_until([&] { return created > 300; }, 30s));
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
    EXPECT_TRUE(wait_until([&] { return created > at_restart + 300; }, 15s)) << "no recovery";
    writing = false;
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(site.running()) << site.output();

    int during = 0;
    Clock::duration slowest{};
    std::optional<Clock::time_point> first_after;
    for (const Answered& answer : answers) {
      slowest = std::max(slowest, answer.done - answer.sent);
      EXPECT_TRUE(answer.status == 201 || answer.status == 503) << "answered " << answer.status << " " << answer.error;
      if (answer.sent > stopped_at && answer.done < restarting_at) {
        ++during;
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.retry_after, "5");
        EXPECT_EQ(answer.error, messages::unavailable);
      }
      if (answer.sent > restarted_at && answer.status == 201 && (!first_after || answer.sent < *first_after)) first_after = answer.sent;
    }
    EXPECT_GT(during, 500);
    EXPECT_LT(slowest, 6s) << "a request was left waiting";
    ASSERT_TRUE(first_after.has_value());
    EXPECT_LT(*first_after - restarted_at, 5s);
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
