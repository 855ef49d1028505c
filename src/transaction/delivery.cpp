/*
 * Decides whether a delivery may begin and whether it may be finished; saving the result is left
 * to the caller. `begin_record` checks the descriptor and then writes the delivery's id, revision
 * and digest into the connection record. `check_finish` changes nothing: it compares those values
 * with the active delivery, the saved state and the page's record, then decodes the receipt and
 * compares its payload, and last works out from the desktop status which outcome the receipt must
 * claim. The first check that fails ends the work and its message is returned.
 */
#include "transaction/delivery.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/json_path.hpp"
#include "base/uuid.hpp"
#include "transaction/history.hpp"

namespace morvane::transaction {
namespace {

using nlohmann::json;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// A non-negative number may be stored as signed when the value was built in code, so the storage
// kind alone does not decide.
bool is_unsigned_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Hex digits of either case pass here, but later digest comparisons are exact, so the page must
// keep the spelling it began with.
bool is_digest(const std::string& text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

constexpr std::uint8_t not_base64url = 0xFF;

// Built at compile time with an entry for each possible byte, so a lookup needs no range check.
// Alphabet characters map to 0 to 63, which leaves 0xFF free as the marker for the rest.
constexpr std::array<std::uint8_t, 256> make_base64url_values() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<std::uint8_t, 256> values{};
  values.fill(not_base64url);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr auto base64url_values = make_base64url_values();

// The receipt's payload: the middle part of a compact JWS, decoded and parsed. The
// signature is the page's to verify; the host only reads what the page signed.
std::expected<json, std::string> receipt_payload(const json& receipt) {
  if (!receipt.is_string()) return fail(missing_receipt_message);
  const auto& text = receipt.get_ref<const std::string&>();
  // The cap comes before decoding, so an oversized receipt costs no further work.
  if (text.size() > max_receipt_bytes) return fail(missing_receipt_message);
  const auto first = text.find('.');
  // Exactly two dots are required. Without a first dot `second` becomes npos too, so one test
  // below covers both missing dots, and a third dot is refused as well.
  const auto second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) return fail(receipt_form_message);
  const auto bytes = decode_base64url(std::string_view(text).substr(first + 1, second - first - 1));
  if (!bytes) return fail(receipt_encoding_message);
  // With exceptions switched off, bad JSON comes back as a discarded value, which must be tested
  // before use.
  json payload = json::parse(*bytes, nullptr, false);
  if (payload.is_discarded()) return fail(receipt_content_message);
  return payload;
}

// What the displays really show: "applied", "partial" or "failed", and how many displays
// the user selected.
std::expected<std::pair<std::string_view, std::size_t>, std::string> displayed_outcome(const json& status,
                                                                                       std::uint64_t generation) {
  const json displays = member_at(status, {"displays"});
  if (!displays.is_array()) return fail(missing_displays_message);
  const json disabled = member_at(status, {"disabled"});
  if (!disabled.is_array()) return fail(missing_selection_message);

  // Only an explicit false counts as running; any other value leaves no display confirmed.
  const bool paused = member_at(status, {"paused"}) != json(false);
  const bool needs_presented = member_at(status, {"platform"}) == json("windows");
  std::size_t selected = 0;
  std::size_t confirmed = 0;
  for (const auto& display : displays) {
    // A display the user switched off counts neither as selected nor as confirmed, so it cannot
    // turn "applied" into "partial".
    if (std::ranges::find(disabled, member_at(display, {"id"})) != disabled.end()) continue;
    ++selected;
    // The display must report this very generation: one still drawing the previous snapshot may be
    // ready and free of errors, yet it proves nothing about this delivery.
    const bool shown = !paused && member_at(display, {"ready"}) == json(true) &&
                       (!needs_presented || member_at(display, {"native", "presented"}) == json(true)) &&
                       member_at(display, {"report", "generation"}) == json(generation) &&
                       member_at(display, {"error"}).is_null();
    if (shown) ++confirmed;
  }
  // This also covers the case of no selected display. Otherwise, with three displays of which one
  // is disabled and one of the other two confirmed, the result is "partial" with 2 selected.
  if (confirmed == 0) return std::pair{std::string_view("failed"), selected};
  // A general error lowers the outcome to "partial" even when each selected display is confirmed.
  const bool clean = member_at(status, {"errors"}) == json::array();
  return std::pair{std::string_view(confirmed == selected && clean ? "applied" : "partial"), selected};
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // One character left over after groups of four carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending_bits = 0;
  for (const char c : text) {
    const std::uint8_t value = base64url_values[static_cast<unsigned char>(c)];
    if (value == not_base64url) return std::nullopt;
    // Older bits may run off the top, since only the lowest `pending_bits` are still needed. For
    // "QQ", 16 and 16 give 1040 with 12 bits pending; 1040 >> 4 is 65, the byte "A", and the 4
    // bits left are zero. "QR" gives 1041, leaves a 1 behind and is refused.
    bits = (bits << 6) | value;
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      out.push_back(static_cast<char>((bits >> pending_bits) & 0xFF));
    }
  }
  // The bits left over past the last byte must be zero, or two texts would mean one value.
  if ((bits & ((1u << pending_bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::expected<BegunDelivery, std::string> begin_record(json& record, const json& descriptor, const json& snapshot,
                                                       std::uint64_t now_ms) {
  const json id = member_at(descriptor, {"id"});
  if (!id.is_string()) return fail(missing_id_message);
  const json digest = member_at(descriptor, {"digest"});
  if (!digest.is_string()) return fail(missing_digest_message);
  const json expires = member_at(descriptor, {"expiresAt"});
  if (!is_unsigned_integer(expires)) return fail(missing_expiry_message);

  const json connection_id = member_at(record, {"connection", "id"});
  const json revision = member_at(descriptor, {"revision"});
  const auto expires_at = expires.get<std::uint64_t>();
  // The type checks above must come first, because the string references taken here need `id` and
  // `digest` to be strings. The expiry must lie after `now_ms` and at most 630000 ms ahead of it.
  const bool consistent = connection_id.is_string() && member_at(descriptor, {"connectionId"}) == connection_id &&
                          revision == member_at(snapshot, {"config", "revision"}) &&
                          parses_as_uuid(id.get_ref<const std::string&>()) &&
                          is_digest(digest.get_ref<const std::string&>()) && now_ms < expires_at &&
                          expires_at <= now_ms + max_expiry_ahead_ms;
  if (!consistent) return fail(inconsistent_delivery_message);

  // Worked on as a separate value, so that the two refusals below leave `record` as it was.
  json processed = history(record, now_ms);
  if (std::ranges::any_of(processed, [&](const json& entry) { return entry.at("id") == id; })) {
    return fail(already_processed_message);
  }
  // 511 remembered entries still let this delivery in as the 512th; with 512 it is refused.
  if (processed.size() > max_processed_before_begin) return fail(too_frequent_message);

  processed.push_back(json{{"id", id}, {"expiresAt", expires}});
  // Writing starts only after the last check, which keeps a refused delivery from leaving a
  // half-changed record.
  record["processed"] = std::move(processed);
  record["lastId"] = id;
  record["lastRevision"] = revision;
  record["lastDigest"] = digest;
  record["lastReceipt"] = "";
  return BegunDelivery{id.get<std::string>(), digest.get<std::string>()};
}

std::expected<void, std::string> check_finish(const FinishRequest& request, const FinishContext& context) {
  const ActiveDelivery& active = context.active;
  // The request, the active delivery and the host must agree on the generation. If another change
  // has moved the host on since the commit, what the page saw is no longer current.
  if (request.id != active.id || request.generation != active.generation ||
      context.current_generation != request.generation) {
    return fail(receipt_mismatch_message);
  }

  const json& record = request.record;
  const json& stored = context.saved.connection;
  const json revision = member_at(context.saved.snapshot, {"config", "revision"});
  // Connection and keys are compared with the stored ones, so a finish can bring in a new receipt
  // but not a different identity.
  const bool record_matches = context.saved.pending && member_at(record, {"lastId"}) == json(request.id) &&
                              member_at(record, {"lastDigest"}) == json(active.digest) &&
                              member_at(record, {"lastRevision"}) == revision &&
                              member_at(record, {"connection"}) == member_at(stored, {"connection"}) &&
                              member_at(record, {"keys"}) == member_at(stored, {"keys"});
  if (!record_matches) return fail(receipt_mismatch_message);

  const auto payload = receipt_payload(member_at(record, {"lastReceipt"}));
  if (!payload) return std::unexpected(payload.error());
  // The payload repeats the delivery's values and is compared with the host's own copies, so a
  // receipt made for another delivery, device or connection does not fit.
  const bool payload_matches = member_at(*payload, {"id"}) == json(request.id) &&
                               member_at(*payload, {"digest"}) == json(active.digest) &&
                               member_at(*payload, {"revision"}) == revision &&
                               member_at(*payload, {"connectionId"}) == member_at(stored, {"connection", "id"}) &&
                               member_at(*payload, {"deviceId"}) == member_at(stored, {"keys", "deviceId"}) &&
                               member_at(*payload, {"protocol"}) == json(1);
  if (!payload_matches) return fail(receipt_values_message);

  // Worked out from the status alone, before the page's claim is looked at.
  const auto outcome = displayed_outcome(context.status, request.generation);
  if (!outcome) return std::unexpected(outcome.error());
  const auto [expected_status, selected] = *outcome;
  // Only the number of screens is compared: with 2 selected displays and one confirmed, the
  // payload must say "partial" and still list 2 screens.
  const json screens = member_at(*payload, {"screens"});
  // A failed delivery cannot be finished; the page must abort it.
  if (expected_status == "failed" || member_at(*payload, {"status"}) != json(expected_status) || !screens.is_array() ||
      screens.size() != selected) {
    return fail(unconfirmed_message);
  }
  return {};
}

}  // namespace morvane::transaction
