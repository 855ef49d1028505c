#pragma once
// A paired desktop on the in-memory shell: a stored connection record, two displays with
// their wallpaper windows, and helpers that play the control page's part of a delivery
// (descriptor, drawn reports, signed-looking receipt).
#include <algorithm>
#include <fmt/format.h>
#include <string>

#include "base/base64.hpp"
#include "host/reports.hpp"
#include "host_fixture.hpp"
#include "storage/saved_state.hpp"
#include "transaction/delivery.hpp"
#include "transaction/history.hpp"

namespace morvane::host::testing {

inline constexpr std::string_view paired_connection_id = "c0ffee00-0000-4000-8000-0000000000c1";
inline constexpr std::string_view paired_device_id = "d0000000-0000-4000-8000-0000000000d1";
inline constexpr std::string_view paired_origin = "https://editor.morvane.test";

// Pads the number to twelve digits, so 7 gives an id ending in 000000000007 and the text keeps the
// form of a UUID that a begin demands.
inline std::string delivery_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
// Hexadecimal padded to 64 digits, the one length a begin accepts: 255 gives 62 zeros and then ff.
inline std::string digest_of(int n) { return fmt::format("{:064x}", n); }

// A revision of -1 and the empty texts stand for a connection that has not received a delivery
// yet.
inline json paired_record() {
  return {{"keys", {{"deviceId", paired_device_id}, {"token", std::string(43, 't')}}},
          {"connection", {{"id", paired_connection_id}, {"origin", paired_origin}, {"deviceId", paired_device_id}}},
          {"lastRevision", -1},
          {"lastDigest", ""},
          {"lastId", ""},
          {"lastReceipt", ""},
          {"processed", json::array()},
          {"pendingPair", nullptr}};
}

// Turns standard base64 into the URL alphabet without padding, as JWS needs it: the bytes FB FF
// encode to +/8= and become -_8.
inline std::string base64url(std::string_view bytes) {
  auto text = base64::encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A compact JWS shape around `payload`; the host never checks the signature.
inline std::string receipt_for(const json& payload) {
  return base64url(R"({"alg":"ES256","typ":"brastel-receipt+jws"})") + "." + base64url(payload.dump()) + ".c2ln";
}

class DeliveryFixture : public HostFixture {
 protected:
  // Two displays, a stored record and a first pass; `record` replaces the paired one.
  void start(json record = paired_record()) {
    shell.set_displays({display("mac-a", "Left", 0, 1920, true), display("mac-b", "Right", 1920, 1280)});
    auto saved = storage::default_saved_state();
    // The state goes through the file rather than straight into memory, so load() reads it the way
    // a program start would.
    saved.connection = std::move(record);
    ASSERT_TRUE(storage::write_saved(state_file(), saved));
    load();
    ASSERT_TRUE(sync());
  }

  // Taken from the test clock, so expiry times move only when a test advances it.
  std::uint64_t now_ms() const { return transaction::now(clock); }

  // Expires 600,000 ms ahead, inside the 630,000 ms that a begin allows. `revision` has to be the
  // one in the snapshot sent along with it.
  json descriptor(int n, int revision) const {
    return {{"id", delivery_id(n)},
            {"connectionId", paired_connection_id},
            {"revision", revision},
            {"digest", digest_of(n)},
            {"expiresAt", now_ms() + 600'000}};
  }

  static json delivered_snapshot(int revision) { return snapshot_with(fmt::format("Delivery {}", revision), revision); }

  // apply_snapshot with a delivery, as the control page calls it.
  std::expected<void, std::string> begin(int n, int revision) {
    return state->update_snapshot(delivered_snapshot(revision), false, descriptor(n, revision));
  }
  std::expected<void, std::string> begin(int n) { return begin(n, n); }

  // Every wallpaper page reports the current generation drawn.
  void draw() {
    const auto current = generation();
    for (const auto& [id, label] : labels()) ASSERT_TRUE(receive_report(*state, label, drawn_on(id, current)));
  }

  // The defaults fit the two displays of start(). The screen ids are not the display ids; the
  // tests vary how many screens are listed, not what they are called.
  json payload_for(int n, int revision, std::string status = "applied", int screens = 2) const {
    json list = json::array();
    for (int i = 0; i < screens; ++i) list.push_back({{"id", fmt::format("screen-{}", i)}, {"ok", true}});
    return {{"protocol", 1},          {"id", delivery_id(n)},   {"connectionId", paired_connection_id},
            {"deviceId", paired_device_id}, {"revision", revision}, {"digest", digest_of(n)},
            {"status", std::move(status)}, {"screens", std::move(list)}, {"message", ""},
            {"appliedAt", "2026-12-14T00:00:01.000Z"}};
  }

  // The record the page hands to delivery_finish: the stored one with its receipt.
  json finished_record(const json& payload) const {
    // Starts from the record as it stands, so it must be called after begin, which writes the
    // delivery's id, revision and digest into it.
    auto record = state->connection_record();
    record["lastReceipt"] = receipt_for(payload);
    return record;
  }

  std::expected<void, std::string> finish(int n, int revision) {
    return state->finish_delivery(delivery_id(n), generation(), finished_record(payload_for(n, revision)));
  }
  std::expected<void, std::string> finish(int n) { return finish(n, n); }

  std::expected<void, std::string> abort(int n) { return state->abort_delivery(delivery_id(n)); }

  bool delivery_open() const {
    return state->with_inner([](const Inner& inner) { return inner.active_delivery.has_value(); });
  }
  bool pending_in_memory() const {
    return state->with_inner([](const Inner& inner) { return inner.pending; });
  }
  json shown_snapshot() const {
    return state->with_inner([](const Inner& inner) { return inner.snapshot; });
  }
  // Shows the file as written, including a "pending" flag that load() would answer with a
  // rollback.
  storage::SavedState file() const { return storage::read_raw(state_file()).value(); }
  std::vector<json> processed_ids() const {
    std::vector<json> ids;
    // A record without the key counts as an empty history, but a null record is no object and
    // makes value() throw.
    for (const auto& entry : state->connection_record().value("processed", json::array())) ids.push_back(entry["id"]);
    return ids;
  }
};

}  // namespace morvane::host::testing
