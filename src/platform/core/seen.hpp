#pragma once
// Whether anybody can see a wallpaper: pure decisions over facts the shell gathers from the
// display server (the windows stacked above a wallpaper, the screen saver, display power).
#include <span>
#include <string>

namespace morvane {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A top-level window stacked above a wallpaper window, as the display server describes it.
struct StackedWindow {
  ScreenRect frame;         // outer frame in root coordinates, border included
  bool viewable = false;    // mapped, and so are its ancestors
  bool input_only = false;  // draws nothing
  bool desktop_type = false;  // another desktop layer (icons, other wallpapers): usually see-through
  bool translucent = false;   // has an alpha channel, so what lies below may show through
  bool shaped = false;        // its bounding shape may leave holes in its frame
};

// Whether the windows above hide every pixel of `area`. Only opaque, rectangular, viewable
// windows count; together they may cover what none covers alone.
bool fully_covered(const ScreenRect& area, std::span<const StackedWindow> above);

struct ScreenState {
  bool saver_active = false;  // screen saver running or the session locked by it
  bool display_off = false;   // display power saving: standby, suspend or off
};

// A wallpaper is seen unless it is covered, the screen saver runs or the display is off.
constexpr bool wallpaper_seen(bool covered, const ScreenState& screen) {
  return !covered && !screen.saver_active && !screen.display_off;
}

// The script that tells a wallpaper page whether it is seen: the page keeps the state in a
// global and hears a window event.
std::string seen_script(bool seen);

}  // namespace morvane
