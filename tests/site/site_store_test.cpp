// The relay's store on SQLite: a database the 0.2.14 service made, the quotas one client may use
// up, and connections that end when nobody uses them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "site/db/open.hpp"
#include "site/relay/failure.hpp"
#include "site/relay/ids.hpp"
#include "site/relay/messages.hpp"
#include "site/relay/store.hpp"

#ifndef MORVANE_SITE_FIXTURES
#error "MORVANE_SITE_FIXTURES names tests/site/fixtures"
#endif

namespace morvane::site {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("site-store-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (db_) db_->close();
    fs::remove_all(folder_);
  }
  void open(const fs::path& file, RelayLimits limits = {}) {
    OpenedDatabase opened = open_database(DatabaseLocation{DatabaseLocation::Engine::sqlite, file.string(), {}});
    migrated_ = opened.migrated;
    db_ = std::move(opened.db);
    store_ = std::make_unique<RelayStore>(*db_, [this] { return now_; }, limits);
  }
  static Json ec(char fill) { return Json{{"kty", "EC"}, {"crv", "P-256"}, {"x", std::string(43, fill)}, {"y", std::string(43, fill)}}; }

  // An offer made by `client`, claimed and confirmed by a new desktop: the connection's record.
  struct Paired {
    Json connection;
    std::string browser_token;
    std::string device_token;
  };
  Paired pair(const std::string& client) {
    const Json offer = store_->create_offer("http://localhost:3000", ec('A'), client);
    const std::string id = offer["id"];
    const std::string device_id = new_id();
    const std::string device_token = new_token();
    Json challenge{{"id", id}, {"deviceId", device_id}, {"origin", "http://localhost:3000"}, {"browserThumbprint", "t"}, {"nonce", new_token()}};
    const Claim claim{device_id, hex(token_digest(device_token)), Json{{"kty", "RSA"}, {"n", "n"}, {"e", "AQAB"}}, ec('B'), challenge};
    store_->register_claim(id, offer["claimToken"], claim);
    return Paired{store_->complete_pairing(id, offer["claimToken"], claim), offer["browserToken"], device_token};
  }
  static int status_of(const std::function<void()>& work) {
    try {
      work();
      return 0;
    } catch (const RelayFailure& failure) {
      return failure.status();
    }
  }
  static std::string jwe(std::size_t size) { return "a.b.c.d." + std::string(size - 8, 'e'); }

  fs::path folder_;
  std::int64_t now_ = 1'799'043'800'000;
  std::unique_ptr<Database> db_;
  std::unique_ptr<RelayStore> store_;
  MigrationResult migrated_;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST_F(StoreTest, OpensADatabaseThe0214ServiceMadeAndCarriesOn) {
  const fs::path file = folder_ / "relay.db";
  fs::copy_file(fs::path(MORVANE_SITE_FIXTURES) / "relay-0.2.14.db", file);
  // What an older service or a careless copy left readable by others.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (std::string(suffix).size() > 0) std::ofstream(file.string() + suffix).flush();
    fs::permissions(file.string() + suffix, fs::perms(0644), fs::perm_options::replace);
  }
  std::ifstream offer_file(fs::path(MORVANE_SITE_FIXTURES) / "relay-0.2.14-offer.json");
  const Json offer = Json::parse(offer_file);
  now_ = offer["expiresAt"].get<std::int64_t>() - offer_lifetime_ms + 1'000;

  open(file);
  EXPECT_EQ(migrated_.from, 1);
  EXPECT_EQ(migrated_.to, schema_version());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;

  const OfferForDesktop found = store_->offer_for_desktop(offer["id"], offer["claimToken"]);
  EXPECT_EQ(found.origin, "http://localhost:3000");
  EXPECT_EQ(found.browser_public.dump(), R"({"kty":"EC","crv":"P-256","x":"siFyXFtzaABLfwhkusfmA44plhZpx0iiG1ptZvYSOu4","y":"AD6eLn0Sr-5LlCMpz9KjUVWOoh-9I2FA8XjN4dHQnyM"})");
  EXPECT_EQ(store_->offer_for_browser(offer["id"], offer["browserToken"])["state"], "waiting");
  EXPECT_EQ(status_of([&] { store_->offer_for_desktop(offer["id"], offer["browserToken"]); }), 401);
  // It goes on as a database of this service: a new offer and a pairing, counted in the totals.
  pair("192.0.2.1");
  const Usage usage = store_->usage();
  EXPECT_EQ(usage.connections, 1);
  EXPECT_EQ(usage.offers, 2);
  EXPECT_EQ(db_->query("PRAGMA auto_vacuum").at(0).integer("auto_vacuum"), 2) << "the file can give pages back";
  db_->close();
  db_.reset();
  // Opened again it stays at the newest version.
  open(file);
  EXPECT_EQ(migrated_.from, schema_version());
}

TEST_F(StoreTest, KeepsOneClientFromTakingWhatIsThereForEveryone) {
  RelayLimits limits;
  limits.offers_per_client = 3;
  limits.stored_characters_per_connection = 1'000;
  limits.stored_characters_per_client = 1'500;
  open(folder_ / "relay.db", limits);
  for (int offer = 0; offer < 3; ++offer) store_->create_offer("http://localhost:3000", ec('A'), "2001:db8:1:2::/64");
  EXPECT_EQ(status_of([&] { store_->create_offer("http://localhost:3000", ec('A'), "2001:db8:1:2::/64"); }), 429);
  EXPECT_EQ(status_of([&] { store_->create_offer("http://localhost:3000", ec('A'), "192.0.2.9"); }), 0) << "others still may";
  now_ += offer_lifetime_ms;
  EXPECT_EQ(status_of([&] { store_->create_offer("http://localhost:3000", ec('A'), "2001:db8:1:2::/64"); }), 0) << "expired offers free the quota";

  const Paired first = pair("192.0.2.1");
  const Paired second = pair("192.0.2.1");
  const auto deliver = [&](const Paired& paired, std::size_t size) {
    return status_of([&] { store_->add_transaction(paired.connection["id"], paired.browser_token, NewTransaction{new_id(), 1, std::string(64, 'a'), jwe(size)}); });
  };
  EXPECT_EQ(deliver(first, 600), 0);
  EXPECT_EQ(deliver(first, 500), 507) << "past the credential's share";
  EXPECT_EQ(deliver(second, 800), 0);
  EXPECT_EQ(deliver(second, 200), 507) << "past the address's share";
  const Paired elsewhere = pair("198.51.100.1");
  EXPECT_EQ(deliver(elsewhere, 900), 0) << "another client is not held up";
  EXPECT_EQ(store_->usage().stored_characters, 600 + 800 + 900);
}

TEST_F(StoreTest, EndsConnectionsNobodyUsesSoAFullCapFreesItself) {
  RelayLimits limits;
  limits.connections = 2;
  limits.connection_idle_ms = 3'600'000;
  open(folder_ / "relay.db", limits);
  const Paired idle = pair("192.0.2.1");
  const Paired busy = pair("192.0.2.2");
  EXPECT_EQ(status_of([&] { pair("192.0.2.3"); }), 429) << "the cap is full";
  // The busy desktop polls; polls write its use at most once an hour.
  for (int hour = 0; hour < 3; ++hour) {
    now_ += 3'000'000;
    EXPECT_TRUE(store_->inbox(busy.connection["deviceId"], busy.device_token).is_null());
  }
  store_->sweep();
  EXPECT_EQ(status_of([&] { store_->inbox(idle.connection["deviceId"], idle.device_token); }), 404) << "the idle connection ended";
  EXPECT_EQ(status_of([&] { store_->inbox(busy.connection["deviceId"], busy.device_token); }), 0);
  EXPECT_EQ(status_of([&] { pair("192.0.2.3"); }), 0) << "its place is free again";
}

TEST_F(StoreTest, GivesTheSpaceOfWhatIsGoneBackToTheFileSystem) {
  const fs::path file = folder_ / "relay.db";
  open(file);
  const Paired paired = pair("192.0.2.1");
  for (int delivery = 0; delivery < 8; ++delivery) {
    store_->add_transaction(paired.connection["id"], paired.browser_token, NewTransaction{new_id(), 1, std::string(64, 'a'), jwe(1'000'000)});
  }
  db_->query("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto full = fs::file_size(file);
  EXPECT_GT(full, 8'000'000u);
  store_->disconnect(paired.connection["id"], paired.browser_token);
  store_->sweep();
  db_->query("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_LT(fs::file_size(file), full / 4) << "the pages the deliveries took went back";
}

// A full disk (here: a file size limit, which fails writes the same way) must show in the health
// check, not only in the requests that fail.
TEST_F(StoreTest, ReportsTheDatabaseUnhealthyWhileWritesFail) {
  const fs::path file = folder_ / "relay.db";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      std::signal(SIGXFSZ, SIG_IGN);
      open(file);
      db_->ping();
      const auto size = static_cast<rlim_t>(fs::file_size(file) + (fs::exists(file.string() + "-wal") ? fs::file_size(file.string() + "-wal") : 0));
      const rlimit limit{size + 65'536, size + 65'536};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      bool failed = false;
      for (int round = 0; round < 200 && !failed; ++round) {
        try {
          store_->create_offer("http://localhost:3000", Json{{"kty", "EC"}, {"crv", "P-256"}, {"x", std::string(20'000, 'x')}, {"y", "y"}}, "c");
        } catch (const DatabaseUnavailable&) {
          failed = true;
        }
      }
      if (!failed) code = 2;
      try {
        db_->ping();
        if (code == 0) code = 3;
      } catch (const DatabaseUnavailable&) {
      }
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: writes never failed, 3: the health check still passed, 4: something else went wrong";
  // With room again, the same file answers and takes writes.
  open(file);
  EXPECT_NO_THROW(db_->ping());
}

}  // namespace
}  // namespace morvane::site
