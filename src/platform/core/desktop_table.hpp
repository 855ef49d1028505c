#pragma once
// How the poster is placed on each desktop: one table, read at start against what the
// session shows (the display backend, XDG_CURRENT_DESKTOP, the window manager's name), and
// again whenever another window manager comes up. The
// first row that fits wins, so the catch-alls come last. A new desktop is a new row and,
// when none of the placements fits it, one new placement in platform/gtk/placement/.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/desktop_session.hpp"

namespace morvane {

// The ways a poster can be put on a session.
enum class PlacementKind {
  // An X11 desktop-type window per monitor, kept below every other window and on every
  // workspace.
  x11_desktop_window,
  // A layer-shell surface per output on the bottom layer.
  layer_surface,
  // The same, named "desktop": KWin takes a layer surface of that namespace for a desktop
  // window, which Overview and Present Windows leave out and Show Desktop leaves in place
  // (the desktop picture's unseen surfaces on Plasma; no row of its own).
  desktop_layer_surface,
  // The desktop's own wallpaper picture, drawn by the poster pages and set through the
  // desktop's wallpaper setting (the row's `setting`).
  desktop_picture,
};

// The wallpaper settings a desktop picture is set through.
enum class WallpaperSetting {
  none,                 // not a desktop-picture row
  mate_background,      // gsettings org.mate.background, drawn by caja or MATE's settings daemon
  xfconf_backdrop,      // xfconf's xfce4-desktop channel, drawn by xfdesktop
  plasma_wallpaper,     // Plasma's scripting interface, drawn by plasmashell's desktop
  pcmanfm_wallpaper,    // pcmanfm --set-wallpaper, drawn by pcmanfm's desktop (LXDE)
  pcmanfm_qt_wallpaper, // pcmanfm-qt's D-Bus interface, drawn by pcmanfm-qt's desktop (LXQt)
  root_pixmap,          // the X root window's background pixmap (_XROOTPMAP_ID), as feh sets it
};

// How a placement is named in the evidence ("placement" of each window).
std::string_view placement_name(PlacementKind kind);

// What the session shows at start.
struct DesktopFacts {
  DesktopBackend backend = DesktopBackend::x11;
  // XDG_CURRENT_DESKTOP: the desktop's names, separated by colons ("ubuntu:GNOME").
  std::string current_desktop;
  // _NET_WM_NAME of the window that the root's _NET_SUPPORTING_WM_CHECK names ("KWin",
  // "Metacity (Marco)", "i3"); empty without a window manager or on Wayland.
  std::string window_manager;
};

// Backends a row applies to.
inline constexpr unsigned on_x11 = 1U << 0;
inline constexpr unsigned on_xwayland = 1U << 1;
inline constexpr unsigned on_layer_shell = 1U << 2;
inline constexpr unsigned on_any_x = on_x11 | on_xwayland;

struct DesktopRow {
  std::string_view desktop;  // the desktop's name in the evidence ("desktop" of each window)
  unsigned backends;         // the backends it runs on (on_x11, ...)
  // Names that tell this desktop: one of the XDG_CURRENT_DESKTOP names, or the window
  // manager's name, each a '|'-separated list compared without case. Both empty: any session.
  std::string_view current_desktop;
  std::string_view window_manager;
  PlacementKind placement;
  WallpaperSetting setting = WallpaperSetting::none;
};

// The rows, in the order they are tried.
std::span<const DesktopRow> desktop_table();

// The first row that fits the facts. The table ends in catch-alls, so one always does.
const DesktopRow& choose_desktop(const DesktopFacts& facts);

// The row to change to once the window manager has changed since `current` was chosen: at
// login the program may start before the window manager, and one may replace another. None
// where the facts' row places posters as `current` does, or where no window manager runs
// (one restarting or being replaced leaves the session without one for a moment).
const DesktopRow* rechoose_desktop(const DesktopRow& current, const DesktopFacts& facts);

}  // namespace morvane
