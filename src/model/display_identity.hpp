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

inline constexpr std::string_view wayland_display_id_prefix = "wl-";
inline constexpr std::string_view wayland_display_id_fallback_prefix = "wl-display-";

// What a Wayland compositor says of an output. It gives no EDID; make, model and serial
// come from the monitor's EDID as the compositor read it, so they stay across restarts.
struct WaylandOutputFacts {
  std::string connector;  // "DP-1"
  std::string make;
  std::string model;
  std::string serial;
};

// "wl-" + 32 lower-case hex digits derived from make, model, serial and connector, or
// "wl-display-" + the connector when the compositor names nothing else of the monitor.
std::string wayland_display_identity(const WaylandOutputFacts& output);

// The monitor's own name from its EDID display descriptor (tag 0xFC), if it has one.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace morvane
