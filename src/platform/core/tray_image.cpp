/*
 * Computes the tray glyph pixel by pixel and derives two further forms from it. The monochrome
 * drawing is the one source of the shape: the SVG and the coloured image both redraw it and read
 * only its alpha, so a change to the geometry reaches all three.
 */
#include "platform/core/tray_image.hpp"

#include <fmt/format.h>

namespace morvane {
namespace {

std::size_t offset_of(int x, int y) { return static_cast<std::size_t>((y * tray_image_size + x) * 4); }

bool opaque(const TrayImage& pixels, int x, int y) { return pixels[offset_of(x, y) + 3] != 0; }

// Inside a square of the whole image with corners rounded to `radius`, pixel centres counted.
bool inside_rounded_square(int x, int y, int radius) {
  // Counts pixels into the rounded border from either side, 0 between. With radius 7, positions 0
  // and 31 give 7, 6 and 25 give 1. Pixel (2, 2) gives 25 + 25 = 50 > 49 and is cut; (2, 3) gives
  // 41 and stays.
  const auto corner_distance = [radius](int position) {
    if (position < radius) return radius - position;
    if (position >= tray_image_size - radius) return position - (tray_image_size - radius - 1);
    return 0;
  };
  const int dx = corner_distance(x);
  const int dy = corner_distance(y);
  return dx * dx + dy * dy <= radius * radius;
}

}  // namespace

TrayImage draw_tray_image() {
  TrayImage pixels{};
  for (int y = 5; y <= 26; ++y) {
    for (int x = 6; x <= 25; ++x) {
      const int dx = x - 14;
      const int dy = y - 16;
      const int distance = dx * dx + dy * dy;
      const bool bar = x <= 9;
      // The squared distances bound a ring of radii 8 to 11 around (14, 16), right half only.
      const bool ring = x >= 14 && distance >= 64 && distance <= 121;
      // Bridges columns 10 to 13 between the bar and the ring's ends.
      const bool joins = x <= 14 && (y < 9 || y > 23);
      if (bar || ring || joins) pixels[offset_of(x, y) + 3] = 255;  // black: red, green and blue stay 0
    }
  }
  return pixels;
}

std::string tray_symbolic_svg() {
  const TrayImage glyph = draw_tray_image();
  std::string path;
  for (int y = 0; y < tray_image_size; ++y) {
    for (int x = 0; x < tray_image_size;) {
      if (!opaque(glyph, x, y)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < tray_image_size && opaque(glyph, end, y)) ++end;
      // Row 12 yields "M6 12h4v1h-4z" for the bar and "M21 12h4v1h-4z" for the ring.
      path += fmt::format("M{} {}h{}v1h-{}z", x, y, end - x, end - x);
      x = end;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">"
      "<style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text{{color:#8c8c8c;}}</style>"
      "<path class=\"ColorScheme-Text\" style=\"fill:currentColor\" d=\"{1}\"/></svg>\n",
      tray_image_size, path);
}

TrayImage draw_tray_colour_image() {
  const TrayImage glyph = draw_tray_image();
  TrayImage pixels{};
  for (int y = 0; y < tray_image_size; ++y) {
    for (int x = 0; x < tray_image_size; ++x) {
      if (!inside_rounded_square(x, y, 7)) continue;
      const auto at = offset_of(x, y);
      const bool white = opaque(glyph, x, y);
      pixels[at] = white ? 255 : 0x2b;
      pixels[at + 1] = white ? 255 : 0x6c;
      pixels[at + 2] = white ? 255 : 0xd8;
      pixels[at + 3] = 255;
    }
  }
  return pixels;
}

}  // namespace morvane
