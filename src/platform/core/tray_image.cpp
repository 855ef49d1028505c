#include "platform/core/tray_image.hpp"

namespace morvane {

TrayImage draw_tray_image() {
  TrayImage pixels{};
  for (int y = 5; y <= 26; ++y) {
    for (int x = 6; x <= 25; ++x) {
      const int dx = x - 14;
      const int dy = y - 16;
      const int distance = dx * dx + dy * dy;
      const bool bar = x <= 9;
      const bool ring = x >= 14 && distance >= 64 && distance <= 121;
      const bool joins = x <= 14 && (y < 9 || y > 23);
      if (bar || ring || joins) {
        const auto at = static_cast<std::size_t>((y * tray_image_size + x) * 4);
        pixels[at + 3] = 255;  // black: red, green and blue stay 0
      }
    }
  }
  return pixels;
}

}  // namespace morvane
