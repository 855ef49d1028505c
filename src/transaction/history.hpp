#pragma once
// The processed-delivery history of a connection record: the deliveries already handled
// and not yet expired. A record saved by the page never makes the host forget one.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace morvane::transaction {

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now(const Clock& clock);

// The record's "processed" entries that are still worth remembering at `now_ms`: text
// "id" and an unsigned integer "expiresAt" later than `now_ms`, in their order.
nlohmann::json history(const nlohmann::json& record, std::uint64_t now_ms);

// A record from the page (`target`) replaces `source`: its history becomes the unexpired
// entries of `source` followed by its own that `source` lacks, unless the two belong to different connections (then
// the old history has nothing to say about the new one).
void merge_history(nlohmann::json& target, const nlohmann::json& source, std::uint64_t now_ms);

}  // namespace morvane::transaction
