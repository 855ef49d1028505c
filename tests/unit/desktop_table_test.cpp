// Which desktop the session is, and so how its posters are placed, read from the backend,
// XDG_CURRENT_DESKTOP and the window manager's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/desktop_table.hpp"

namespace morvane {
namespace {

// Checks the table that maps a session to a desktop row, which holds a name, a way of placing
// posters and the wallpaper setting to write, if there is one. choose_desktop picks a row from the
// backend, the session's desktop name and the window manager's name. rechoose_desktop takes that
// row with newer facts and returns another row, or null to stay. The last two tests check rules
// over the rows themselves, so they also cover rows added later.
struct DesktopCase {
  std::string name;
  DesktopFacts facts;
  std::string desktop;
  PlacementKind placement;
  WallpaperSetting setting = WallpaperSetting::none;
};

// Matching ignores case and looks at whole parts: "ubuntu:gnome" is split at the colon and its
// second part finds GNOME, while "MATE-ish" and "i3bar" find nothing and end in "other X11".
TEST(DesktopTable, NamesTheDesktopFromWhatTheSessionShows) {
  using enum DesktopBackend;
  using enum PlacementKind;
  using enum WallpaperSetting;
  const std::vector<DesktopCase> cases = {
      {"sway", {layer_shell, "sway", ""}, "layer-shell", layer_surface},
      {"KDE Plasma on Wayland (KWin)", {layer_shell, "KDE", ""}, "KDE Plasma", desktop_picture, plasma_wallpaper},
      {"MATE by its session", {x11, "MATE", ""}, "MATE", desktop_picture, mate_background},
      {"MATE by marco alone", {x11, "", "Metacity (Marco)"}, "MATE", desktop_picture, mate_background},
      {"Plasma on X11", {x11, "KDE", "KWin"}, "KDE Plasma", desktop_picture, plasma_wallpaper},
      {"GNOME on X11, names in any case", {x11, "ubuntu:gnome", "GNOME Shell"}, "GNOME", x11_desktop_window},
      {"GNOME on Wayland, through XWayland", {xwayland, "GNOME", ""}, "GNOME", x11_desktop_window},
      {"XFCE", {x11, "XFCE", "Xfwm4"}, "XFCE", desktop_picture, xfconf_backdrop},
      {"LXDE", {x11, "LXDE", "Openbox"}, "LXDE", desktop_picture, pcmanfm_wallpaper},
      {"LXQt on Openbox", {x11, "LXQt", "Openbox"}, "LXQt", desktop_picture, pcmanfm_qt_wallpaper},
      // Openbox alone has no desktop window to draw a picture: pcmanfm's is LXDE's.
      {"Openbox without LXDE", {x11, "", "Openbox"}, "other X11", x11_desktop_window},
      {"Cinnamon", {x11, "X-Cinnamon", "Mutter (Muffin)"}, "Cinnamon", x11_desktop_window},
      {"i3 without a session name", {x11, "", "i3"}, "i3", desktop_picture, root_pixmap},
      {"the session's name wins over a window manager it runs", {x11, "XFCE", "Openbox"}, "XFCE", desktop_picture, xfconf_backdrop},
      {"a part of a name is not the name", {x11, "MATE-ish", "i3bar"}, "other X11", x11_desktop_window},
      {"a bare X server", {x11, "", ""}, "other X11", x11_desktop_window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopRow& row = choose_desktop(c.facts);
    EXPECT_EQ(row.desktop, c.desktop);
    EXPECT_EQ(row.placement, c.placement);
    EXPECT_EQ(row.setting, c.setting);
  }
}

// The program autostarted before the window manager, or a window manager replaced.
TEST(DesktopTable, ChoosesAgainOnlyWhereAnotherWindowManagerPlacesPostersOtherwise) {
  using enum DesktopBackend;
  // Both facts of a change share one backend; what differs is the window manager.
  struct Change {
    std::string name;
    DesktopFacts at_start;
    DesktopFacts now;
    std::string desktop;  // the row changed to; empty: none
  };
  const std::vector<Change> cases = {
      {"i3 comes up in a session that names no desktop", {x11, "", ""}, {x11, "", "i3"}, "i3"},
      {"marco comes up in a session that names no desktop", {x11, "", ""}, {x11, "", "Marco"}, "MATE"},
      {"the session's name decided already", {x11, "MATE", ""}, {x11, "MATE", "Metacity (Marco)"}, ""},
      {"the session's name holds when another manager replaces its own", {x11, "XFCE", "Xfwm4"},
       {x11, "XFCE", "i3"}, ""},
      {"a manager whose row places posters alike changes nothing", {x11, "", ""}, {x11, "", "Openbox"}, ""},
      {"i3 replaced by a manager with desktop windows", {x11, "", "i3"}, {x11, "", "Openbox"}, "other X11"},
      {"i3 restarting: no manager for a moment", {x11, "", "i3"}, {x11, "", ""}, ""},
      {"the same manager restarted", {x11, "", "i3"}, {x11, "", "i3"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traced for the first case: no names give "other X11" with desktop windows, then "i3" gives a
    // row with a desktop picture, so that row is returned. With "Openbox" the placement stays the
    // same and null comes back. An empty manager name also gives null, though the catch-all row
    // would place posters differently from i3.
    const DesktopRow* changed = rechoose_desktop(choose_desktop(c.at_start), c.now);
    EXPECT_EQ(changed ? std::string(changed->desktop) : std::string(), c.desktop);
  }
}

// Compares two truths for equality, so it fails both for a picture row without a setting and for a
// setting on a row that places windows of its own.
TEST(DesktopTable, EveryPictureRowNamesItsSettingAndNoOtherDoes) {
  for (const auto& row : desktop_table()) {
    EXPECT_EQ(row.placement == PlacementKind::desktop_picture, row.setting != WallpaperSetting::none) << row.desktop;
  }
}

// A row with both names empty asks nothing of the session, so choose_desktop can return a
// reference without a case for "not found".
TEST(DesktopTable, EveryBackendEndsInACatchAll) {
  for (const auto backend : {DesktopBackend::x11, DesktopBackend::xwayland, DesktopBackend::layer_shell}) {
    // The facts are a temporary that is gone after this line, so the row must not refer into them.
    const DesktopRow& row = choose_desktop({backend, "", ""});
    EXPECT_TRUE(row.current_desktop.empty() && row.window_manager.empty()) << row.desktop;
  }
}

}  // namespace
}  // namespace morvane
