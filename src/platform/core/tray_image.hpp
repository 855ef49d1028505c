#pragma once
#include <array>
#include <cstdint>

namespace morvane {

inline constexpr int tray_image_size = 32;
using TrayImage = std::array<std::uint8_t, tray_image_size * tray_image_size * 4>;

// The tray glyph: a bar and half ring in opaque black on transparent RGBA, rows top to bottom.
TrayImage draw_tray_image();

}  // namespace morvane
