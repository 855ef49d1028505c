#pragma once
// One server for a test suite, started before its first test; every test skips with the reason
// when Debian's server binaries are not installed.
#include "site/postgres_server.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace morvane::site::testing {

class PostgresSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_server(false); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!PostgresServer::binaries()) GTEST_SKIP() << "PostgreSQL's server binaries are not installed (/usr/lib/postgresql/*/bin)";
    ASSERT_TRUE(server_) << "the test server did not start";
  }
  static void start_server(bool durable) {
    if (!PostgresServer::binaries()) return;
    auto started = PostgresServer::start(durable);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::make_unique<PostgresServer>(std::move(*started));
  }
  static PostgresServer& server() { return *server_; }
  static std::string fresh_database() {
    auto url = server_->create_database();
    EXPECT_TRUE(url.has_value()) << (url ? "" : url.error());
    return url.value_or("");
  }

 private:
  static inline std::unique_ptr<PostgresServer> server_;
};

}  // namespace morvane::site::testing
