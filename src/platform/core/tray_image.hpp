#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace morvane {

inline constexpr int tray_image_size = 32;
using TrayImage = std::array<std::uint8_t, tray_image_size * tray_image_size * 4>;

// The tray glyph: a bar and half ring in opaque black on transparent RGBA, rows top to bottom.
TrayImage draw_tray_image();

// The same glyph as a symbolic SVG icon, one rectangle per run of opaque pixels. Panels that
// colour symbolic icons paint it in their own text colour: GTK's loader fills every path with
// the foreground, KDE's icon loader replaces the "current-color-scheme" sheet. Elsewhere it
// shows in a grey that stands out from dark and light panels alike.
std::string tray_symbolic_svg();

// The glyph in white on a blue rounded square: the full-colour form for trays that show an
// icon as it is drawn.
TrayImage draw_tray_colour_image();

}  // namespace morvane
