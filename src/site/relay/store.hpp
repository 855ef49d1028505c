#pragma once
// Everything the relay knows, kept in its database. Every rule that must hold across relay
// instances is kept by the database itself: an offer is claimed by one conditional update, one
// desktop has one connection and a delivery id is used once by unique constraints, a delivery
// takes one receipt by an update that only matches an unanswered one, and the caps are counters
// raised only by an update that checks them. Each write is one transaction, committed before the
// caller answers; a refused operation changes nothing.
//
// Times come from the wall clock of this process, never from the database's, so every instance
// and the tests judge expiry alike. Reads treat what has outlived its retention as gone whether
// or not a sweep has removed it yet; sweeps only give the space back.
//
// Every method blocks until the database has answered: the HTTP side calls them from worker
// threads. They throw RelayFailure for a refusal, DatabaseUnavailable when the database cannot
// answer now, and anything else for a fault.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "site/db/database.hpp"

namespace morvane::site {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t offer_lifetime_ms = 600'000;
// How long an expired offer or a finished delivery is still answered for before it is forgotten.
inline constexpr std::int64_t retention_ms = 600'000;
inline constexpr std::int64_t delivery_lifetime_ms = 600'000;

struct RelayLimits {
  std::int64_t offers = 10'000;                  // offers waiting for a desktop, in all
  std::int64_t connections = 1'000'000;
  std::int64_t pending_transactions = 16;        // per connection, waiting for their receipt
  std::int64_t finished_transactions = 64;       // per connection, kept for the browser
  std::int64_t stored_characters = 4LL * 1024 * 1024 * 1024;  // envelopes and receipts, in all
  // What one client may hold, so that one cannot fill what is there for everyone.
  std::int64_t offers_per_client = 50;                               // waiting offers per address
  std::int64_t connections_per_client = 1'000;                       // connections whose offer came from one address
  std::int64_t stored_characters_per_connection = 512LL * 1024 * 1024;  // per browser credential
  std::int64_t stored_characters_per_client = 1024LL * 1024 * 1024;     // per address
  // A connection neither side has used for this long ends, so a full cap frees itself.
  std::int64_t connection_idle_ms = 30LL * 24 * 60 * 60 * 1000;
};

using WallClock = std::function<std::int64_t()>;  // Unix milliseconds

std::int64_t system_wall_milliseconds();

struct Claim {
  std::string device_id;
  std::string device_digest;  // SHA-256 of the device token, hexadecimal
  Json encryption_public;
  Json signing_public;
  Json challenge;  // id, deviceId, origin, browserThumbprint, nonce, in this order
};

struct NewTransaction {
  std::string id;
  std::int64_t revision = 0;
  std::string digest;
  std::string jwe;
};

struct OfferForDesktop {
  std::string origin;
  Json browser_public;
  std::int64_t expires_at = 0;
  std::optional<Claim> claim;
};

struct ReceiptContext {
  std::string transaction_id;
  std::int64_t revision = 0;
  std::string digest;
  Json connection;  // the desktop's view: id, origin, browserPublic, deviceId, signingPublic
  std::optional<std::string> receipt;
};

struct Usage {
  std::int64_t offers = 0;
  std::int64_t connections = 0;
  std::int64_t transactions = 0;
  std::int64_t stored_characters = 0;
};

class RelayStore {
 public:
  RelayStore(Database& db, WallClock now, RelayLimits limits = {});

  // `client` is the caller's address as the rate limits count it, for the per-address quotas.
  Json create_offer(const std::string& origin, const Json& browser_public, const std::string& client);
  OfferForDesktop offer_for_desktop(const std::string& id, const std::string& claim_token);
  void register_claim(const std::string& id, const std::string& claim_token, const Claim& claim);
  Json complete_pairing(const std::string& id, const std::string& claim_token, const Claim& claim);
  Json offer_for_browser(const std::string& id, const std::string& browser_token);

  void add_transaction(const std::string& connection_id, const std::string& browser_token, const NewTransaction& delivery);
  void check_browser_access(const std::string& connection_id, const std::string& browser_token);
  // The oldest delivery of this desktop neither answered nor expired, or null.
  Json inbox(const std::string& device_id, const std::string& device_token);
  // The poll answered by reads on the calling thread when the database allows it (reads_inline)
  // and the inbox is empty: its answer, or nothing when inbox() must answer it on a worker.
  // Throws RelayFailure for an unknown desktop or a wrong credential as inbox() does.
  std::optional<Json> quick_inbox(const std::string& device_id, const std::string& device_token);

  // Polls looked up together by the caller (the event loop gathers them while a lookup runs):
  // a poll's key (RelayFailure 404 for a malformed id), one statement for many keys (a row or
  // nothing for each, in their order), and whether a row answers as an empty inbox at once
  // (false: inbox() must answer it on a worker). Throws RelayFailure as inbox() does.
  struct PollRow {
    std::string device_digest;
    std::optional<std::string> pending;
    std::int64_t used_at = 0;
    std::string connection_id;
  };
  static std::string poll_key(const std::string& device_id);
  std::vector<std::optional<PollRow>> find_polls(const std::vector<std::string>& keys);
  // The same lookup in two halves, for a caller that reads without blocking (a LoopReader):
  // the statement and its parameters for these keys, then each key's row from what it returned.
  struct PollQuery {
    std::string_view sql;
    std::vector<SqlValue> params;
  };
  PollQuery poll_query(const std::vector<std::string>& keys) const;
  std::vector<std::optional<PollRow>> poll_rows(const std::vector<std::string>& keys, const Rows& rows) const;
  bool answers_empty(const std::optional<PollRow>& row, const std::string& device_token) const;
  void mark_received(const std::string& id, const std::string& device_token);
  ReceiptContext receipt_context(const std::string& id, const std::string& device_token);
  void store_receipt(const std::string& id, const std::string& device_token, const std::string& receipt);
  Json receipt_for_browser(const std::string& id, const std::string& browser_token);
  void disconnect(const std::string& connection_id, const std::string& token);

  // Gives back what has outlived its time, a bounded batch per step.
  void sweep();
  Usage usage();

 private:
  std::optional<PollRow> find_poll(const std::string& key);

  Row offer(SqlExecutor& executor, const std::string& id, const char* lock = "");
  OfferForDesktop offer_for_desktop_in(SqlExecutor& executor, const std::string& id, const std::string& claim_token, const char* lock);
  void release_expired_offers(SqlExecutor& tx, std::int64_t now);
  void take_room(SqlExecutor& tx, std::int64_t size, const Row* connection);
  std::string check_device(SqlExecutor& tx, const Claim& claim);
  Row connection_for_browser(SqlExecutor& executor, const std::string& connection_id, const std::string& browser_token, const char* lock = "");
  Row transaction(SqlExecutor& executor, const std::string& id, const char* lock = "");
  std::pair<Row, Row> transaction_for_desktop(SqlExecutor& executor, const std::string& id, const std::string& device_token, const char* lock = "");
  std::string state(const Row& transaction) const;
  void trim_finished(SqlExecutor& tx, const std::string& connection_id, std::int64_t now);
  void remove_connection(SqlExecutor& tx, const Row& connection);
  void touch_connection(const std::string& connection_id, std::int64_t used_at);

  Database& db_;
  WallClock now_;
  RelayLimits limits_;
  const char* for_update_;
  const char* skip_locked_;
  std::string poll_statement_;
  std::string single_poll_statement_;

  // Polls that arrive while a lookup runs are looked up together by the next one: with
  // thousands of desktops polling, one statement then serves many of them.
  struct WaitingPoll {
    std::string key;
    bool done = false;
    std::optional<PollRow> row;
    std::exception_ptr failure;
  };
  std::mutex polls_mutex_;
  std::condition_variable polls_done_;
  std::vector<WaitingPoll*> waiting_polls_;
  bool poll_running_ = false;
};

}  // namespace morvane::site
