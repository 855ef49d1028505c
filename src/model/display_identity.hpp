#pragma once
// Stable display identities and names from what the monitor itself reports (its EDID),
// never from its place in the list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

inline constexpr std::string_view display_id_prefix = "x11-";
inline constexpr std::string_view display_id_fallback_prefix = "x11-display-";

// "x11-" + 32 lower-case hex digits derived from the EDID and the connector it is plugged
// into (two identical monitors without serial numbers still differ), or
// "x11-display-" + the connector name when the monitor has no EDID.
std::string display_identity(std::span<const std::uint8_t> edid, std::string_view connector);

// An output whose name the X server makes up anew each time the monitor comes back:
// XWayland numbers its outputs "XWAYLAND0", "XWAYLAND1", ... in the order it learns of them,
// so a monitor switched off and on returns under the next number.
bool renamed_on_return(std::string_view connector);

// What such an output still says of the monitor behind it.
struct RenamedOutputFacts {
  std::vector<std::uint8_t> edid;  // often empty: XWayland passes none on
  std::uint64_t width_mm = 0;      // 0 when the compositor does not know
  std::uint64_t height_mm = 0;
  std::int64_t x = 0;              // its place on the desktop
  std::int64_t y = 0;
};

// "x11-" + 32 hex digits for each output of one listing, in the same order, from the monitor
// instead of the connector name: its EDID, else its physical size; where that is missing or
// another output of the listing has the same, its place on the desktop too. So a monitor that
// comes back where it was, or with its own EDID, is the same display again; identical
// twins are told apart by where they stand.
std::vector<std::string> renamed_output_identities(const std::vector<RenamedOutputFacts>& outputs);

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
