#include "platform/core/desktop_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ranges>

namespace morvane {
namespace {

using enum PlacementKind;
using enum WallpaperSetting;

// clang-format off
constexpr std::array rows{
  // Where the desktop's one window draws the wallpaper and the icons, or the window manager
  // has no desktop windows, the poster is the desktop's picture. Where the icons are their
  // own see-through windows, the poster is a window just under them.
  //
  //         desktop         backends        XDG_CURRENT_DESKTOP    window manager             placement           setting
  DesktopRow{"KDE Plasma",   on_layer_shell, "KDE",                 "",                        desktop_picture,    plasma_wallpaper},
  DesktopRow{"layer-shell",  on_layer_shell, "",                    "",                        layer_surface},
  DesktopRow{"MATE",         on_any_x,       "MATE",                "Metacity (Marco)|Marco",  desktop_picture,    mate_background},
  DesktopRow{"KDE Plasma",   on_any_x,       "KDE",                 "KWin",                    desktop_picture,    plasma_wallpaper},
  DesktopRow{"GNOME",        on_any_x,       "GNOME",               "GNOME Shell|Mutter",      x11_desktop_window},
  DesktopRow{"Cinnamon",     on_any_x,       "X-Cinnamon|Cinnamon", "Mutter (Muffin)|Muffin",  x11_desktop_window},
  DesktopRow{"XFCE",         on_any_x,       "XFCE",                "Xfwm4",                   desktop_picture,    xfconf_backdrop},
  DesktopRow{"LXQt",         on_any_x,       "LXQt",                "",                        desktop_picture,    pcmanfm_qt_wallpaper},
  DesktopRow{"LXDE",         on_any_x,       "LXDE",                "",                        desktop_picture,    pcmanfm_wallpaper},
  DesktopRow{"i3",           on_any_x,       "i3",                  "i3",                      desktop_picture,    root_pixmap},
  DesktopRow{"other X11",    on_any_x,       "",                    "",                        x11_desktop_window},
};
// clang-format on

unsigned backend_bit(DesktopBackend backend) {
  switch (backend) {
    case DesktopBackend::x11: return on_x11;
    case DesktopBackend::xwayland: return on_xwayland;
    case DesktopBackend::layer_shell: return on_layer_shell;
  }
  return on_x11;
}

bool same_text(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether any of the `separator`-separated words of `have` is one of the '|'-separated `wanted`.
bool names_meet(std::string_view have, char separator, std::string_view wanted) {
  if (have.empty() || wanted.empty()) return false;
  for (const auto want : wanted | std::views::split('|')) {
    for (const auto name : have | std::views::split(separator)) {
      if (!std::string_view(name).empty() && same_text(std::string_view(name), std::string_view(want))) return true;
    }
  }
  return false;
}

bool fits(const DesktopRow& row, const DesktopFacts& facts) {
  if ((row.backends & backend_bit(facts.backend)) == 0) return false;
  if (row.current_desktop.empty() && row.window_manager.empty()) return true;
  // The window manager's name is one name, colons and all.
  return names_meet(facts.current_desktop, ':', row.current_desktop) ||
         names_meet(facts.window_manager, '\0', row.window_manager);
}

}  // namespace

std::string_view placement_name(PlacementKind kind) {
  switch (kind) {
    case x11_desktop_window: return "x11-desktop-window";
    case layer_surface: return "layer-surface";
    case desktop_layer_surface: return "desktop-layer-surface";
    case desktop_picture: return "desktop-picture";
  }
  return "x11-desktop-window";
}

std::span<const DesktopRow> desktop_table() { return rows; }

const DesktopRow& choose_desktop(const DesktopFacts& facts) {
  for (const auto& row : rows) {
    if (fits(row, facts)) return row;
  }
  return rows.back();
}

const DesktopRow* rechoose_desktop(const DesktopRow& current, const DesktopFacts& facts) {
  if (facts.window_manager.empty()) return nullptr;
  const DesktopRow& row = choose_desktop(facts);
  if (row.placement == current.placement && row.setting == current.setting) return nullptr;
  return &row;
}

}  // namespace morvane
