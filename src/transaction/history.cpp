/*
 * Filters the remembered deliveries of a connection record by expiry and carries them from one
 * record to the next. A merge compares the connection ids, then passes both records through the
 * same filter, so malformed and expired entries drop out on either side. The clock is read in one
 * function only; the others take its result as a number, so one moment serves a whole merge.
 */
#include "transaction/history.hpp"

#include <algorithm>
#include <chrono>

namespace morvane::transaction {
namespace {

using nlohmann::json;

// A non-negative number counts even when the JSON library holds it as signed, as it does for one
// assigned from a signed C++ integer. Floating-point numbers are refused.
bool is_unsigned_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The connection id of a record; a missing member counts as null.
json connection_id(const json& record) {
  // Two records without an id both give null and so compare equal in merge_history.
  if (!record.is_object()) return nullptr;
  const auto connection = record.find("connection");
  if (connection == record.end() || !connection->is_object()) return nullptr;
  const auto id = connection->find("id");
  return id == connection->end() ? json(nullptr) : *id;
}

}  // namespace

std::uint64_t now(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json history(const json& record, std::uint64_t now_ms) {
  json kept = json::array();
  if (!record.is_object()) return kept;
  const auto processed = record.find("processed");
  if (processed == record.end() || !processed->is_array()) return kept;
  for (const auto& entry : *processed) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    const auto expires = entry.find("expiresAt");
    if (id == entry.end() || !id->is_string() || expires == entry.end() || !is_unsigned_integer(*expires)) continue;
    // The bound is strict: at 1000 an entry that expires at 1000 is gone, one that expires at 1001
    // stays.
    if (expires->get<std::uint64_t>() > now_ms) kept.push_back(entry);
  }
  return kept;
}

void merge_history(json& target, const json& source, std::uint64_t now_ms) {
  // Only an object can carry a history; a record of another connection takes nothing.
  if (!target.is_object() || connection_id(target) != connection_id(source)) return;
  json merged = history(source, now_ms);
  // The filter guarantees the "id" that at() needs. Source entries a, b and target entries b, c
  // give a, b, c, with b in the source's form.
  for (const auto& entry : history(target, now_ms)) {
    const bool known = std::ranges::any_of(merged, [&](const json& kept) { return kept.at("id") == entry.at("id"); });
    if (!known) merged.push_back(entry);
  }
  target["processed"] = std::move(merged);
}

}  // namespace morvane::transaction
