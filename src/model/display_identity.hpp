#pragma once
// Stable display identities and names from what the monitor itself reports (its EDID),
// never from its place in the list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr std::string_view display_id_prefix = "x11-";
inline constexpr std::string_view display_id_fallback_prefix = "x11-display-";

// "x11-" + 32 lower-case hex digits derived from the EDID and the connector it is plugged
// into (two identical monitors without serial numbers still differ), or
// "x11-display-" + the connector name when the monitor has no EDID.
std::string display_identity(std::span<const std::uint8_t> edid, std::string_view connector);

// The monitor's own name from its EDID display descriptor (tag 0xFC), if it has one.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace morvane
