#pragma once
// The host's own check of a schedule snapshot before it accepts or re-reads one. It is
// smaller than the pages' check on purpose (the pages refuse more and say why in the
// user's language); its messages are fixed English texts.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

inline constexpr std::size_t max_snapshot_bytes = 15 * 1024 * 1024;
inline constexpr std::size_t max_schedule_items = 12;
inline constexpr std::size_t max_asset_bytes = 8 * 1024 * 1024;

// The parsed value exactly as given (unknown members kept, icon names untouched), or
// the first problem found.
std::expected<nlohmann::json, std::string> validate_native_snapshot(std::string_view text);

}  // namespace morvane
