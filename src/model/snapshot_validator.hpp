#pragma once
// The host's own check of a schedule snapshot before it accepts or re-reads one. It is
// smaller than the pages' check on purpose (the pages refuse more and say why in the
// user's language); its messages are fixed English texts.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

inline constexpr std::size_t max_snapshot_bytes = 15 * 1024 * 1024;
inline constexpr std::size_t max_schedule_items = 12;
inline constexpr std::size_t max_asset_bytes = 8 * 1024 * 1024;
inline constexpr std::string_view snapshot_too_large_message = "Snapshot exceeds 15 MiB";

// The parsed value exactly as given (unknown members kept, icon names untouched), or
// the first problem found.
std::expected<nlohmann::json, std::string> validate_native_snapshot(std::string_view text);

// A snapshot that passed the check, with its compact text made once: the saved file and
// every page's copy are written from that one text instead of encoding the value again.
class CheckedSnapshot {
 public:
  const nlohmann::json& value() const { return value_; }
  nlohmann::json take_value() && { return std::move(value_); }
  // Compact, nested keys ascending: the bytes `value().dump()` gives.
  const std::shared_ptr<const std::string>& compact_text() const { return compact_text_; }

 private:
  friend std::expected<CheckedSnapshot, std::string> check_native_snapshot(std::string_view text);
  CheckedSnapshot(nlohmann::json value, std::shared_ptr<const std::string> text)
      : value_(std::move(value)), compact_text_(std::move(text)) {}
  nlohmann::json value_;
  std::shared_ptr<const std::string> compact_text_;
};

// validate_native_snapshot, keeping the compact text of the value.
std::expected<CheckedSnapshot, std::string> check_native_snapshot(std::string_view text);

}  // namespace morvane
