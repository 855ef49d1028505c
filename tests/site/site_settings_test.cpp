// The site's settings: defaults, then the file, then the environment; every bad setting named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "site/server/settings.hpp"

namespace morvane::site {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("site-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string file(const std::string& content) {
    const auto path = folder_ / ("config-" + std::to_string(count_++) + ".json");
    std::ofstream(path) << content;
    return path.string();
  }
  std::filesystem::path folder_;
  int count_ = 0;
};

TEST_F(SettingsTest, TakesTheDefaultsThenTheFileThenTheEnvironment) {
  const SiteSettings defaults = load_settings(std::nullopt, {{"HOME", "/home/u"}}, "/opt/site");
  EXPECT_EQ(defaults.relay_listen.host, "127.0.0.1");
  EXPECT_EQ(defaults.relay_listen.port, 3001);
  ASSERT_TRUE(defaults.editor_listen);
  EXPECT_EQ(defaults.editor_listen->port, 3000);
  EXPECT_EQ(defaults.origins, std::vector<std::string>{"http://localhost:3000"});
  EXPECT_EQ(defaults.relay_public_url, "http://localhost:3001");
  EXPECT_EQ(defaults.database.path, "/home/u/.local/state/morvane-site/relay.db");
  EXPECT_EQ(defaults.editor_root, "/opt/site/editor");
  EXPECT_FALSE(defaults.log_times);
  EXPECT_EQ(defaults.rate_limits.per_token.burst, 60);
  EXPECT_EQ(defaults.limits.pending_transactions, 16);
  // systemd's state folder for the service wins over the user's.
  EXPECT_EQ(load_settings(std::nullopt, {{"HOME", "/home/u"}, {"STATE_DIRECTORY", "/var/lib/morvane-site"}}, "/opt").database.path,
            "/var/lib/morvane-site/relay.db");

  const std::string path = file(R"({"relayListen":"0.0.0.0:8001","editorListen":"off","origins":["https://morvane.example"],
    "relayPublicUrl":"https://api.morvane.example/","database":"postgres://relay:secret@db.example:5432/relay",
    "trustedProxies":["10.0.0.4","::1"],"limits":{"pendingTransactions":4},"rateLimits":{"perToken":{"burst":10,"perSecond":1}}})");
  const SiteSettings from_file = load_settings(path, {}, "/opt/site");
  EXPECT_EQ(from_file.relay_listen.host, "0.0.0.0");
  EXPECT_EQ(from_file.relay_listen.port, 8001);
  EXPECT_FALSE(from_file.editor_listen);
  EXPECT_EQ(from_file.relay_public_url, "https://api.morvane.example");
  EXPECT_EQ(from_file.database.engine, DatabaseLocation::Engine::postgres);
  EXPECT_EQ(describe_location(from_file.database), "postgres://relay:***@db.example:5432/relay");
  EXPECT_EQ(from_file.limits.pending_transactions, 4);
  EXPECT_EQ(from_file.limits.offers, 10'000);
  EXPECT_EQ(from_file.rate_limits.per_token.burst, 10);
  EXPECT_EQ(from_file.rate_limits.per_client.burst, 600);

  const SiteSettings overridden = load_settings(
      path, {{"MORVANE_SITE_RELAY_LISTEN", "[::1]:9001"}, {"MORVANE_SITE_ORIGINS", "https://a.example, https://b.example"}, {"MORVANE_SITE_LOG_TIMES", "1"}},
      "/opt/site");
  EXPECT_EQ(overridden.relay_listen.host, "::1");
  EXPECT_EQ(overridden.relay_listen.port, 9001);
  EXPECT_EQ(overridden.origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(overridden.log_times);
  EXPECT_FALSE(overridden.editor_listen);
}

TEST_F(SettingsTest, RefusesWhatItDoesNotUnderstandNamingWhatAndWhere) {
  struct Case {
    const char* content;
    Environment environment;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"relayPort":3001})", {}, R"(: (top): Unrecognized key: "relayPort")"},
      {"{not json", {}, "is not JSON"},
      {R"({"relayListen":"3001"})", {}, "relayListen: must be HOST:PORT"},
      {R"({"relayListen":3001})", {}, "relayListen: Invalid input: expected string, received number"},
      {R"({"relayListen":"127.0.0.1:70000"})", {}, "port out of range in 127.0.0.1:70000"},
      {R"({"origins":["http://localhost:3000/"]})", {}, "invalid website origin: http://localhost:3000/"},
      {R"({"origins":["HTTP://localhost:3000"]})", {}, "invalid website origin"},
      {R"({"origins":["http://localhost:80"]})", {}, "invalid website origin"},
      {R"({"origins":[]})", {}, "origins: Too small"},
      {R"({"database":"mysql://db"})", {}, "database: the database must be"},
      {R"({"database":"sqlite:"})", {}, "database: the SQLite address names no file"},
      {R"({"relayPublicUrl":"https://api.example/v1"})", {}, "invalid relayPublicUrl"},
      {"{}", {{"MORVANE_SITE_EDITOR_LISTEN", "everywhere"}}, "the environment: editorListen"},
      {"{}", {{"MORVANE_SITE_LOG_TIMES", "yes"}}, "MORVANE_SITE_LOG_TIMES must be 1 or 0"},
      {"{}", {{"MORVANE_SITE_ORIGINS", "localhost:3000"}}, "invalid website origin: localhost:3000"},
      {R"({"trustedProxies":["proxy.example"]})", {}, "trustedProxies: proxy.example is not an IP address"},
      {R"({"limits":{"offers":0}})", {}, "limits.offers: Too small"},
      {R"({"limits":{"offers":1.5}})", {}, "limits.offers"},
      {R"({"limits":{"cap":1}})", {}, "limits: Unrecognized key"},
      {R"({"rateLimits":{"perClient":{"burst":10}}})", {}, "rateLimits.perClient.perSecond"},
      {R"({"logTimes":"yes"})", {}, "logTimes: Invalid input: expected boolean"},
  };
  for (const Case& each : cases) {
    try {
      load_settings(file(each.content), each.environment, "/opt/site");
      ADD_FAILURE() << "accepted: " << each.content;
    } catch (const ConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(each.message), std::string::npos) << each.content << " -> " << error.what();
    }
  }
  try {
    load_settings((folder_ / "missing.json").string(), {}, "/opt/site");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const ConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot read the configuration file"), std::string::npos);
  }
}

}  // namespace
}  // namespace morvane::site
