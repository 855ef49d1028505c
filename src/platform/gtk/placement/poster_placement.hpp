#pragma once
// How a poster is put on this session and kept there: the one room for what each desktop
// needs. The shell builds every wallpaper window the same way (a web view in a GTK window
// showing the wallpaper page) and leaves the rest to the session's placement, chosen at
// start from the desktop table (platform/core/desktop_table.hpp, `make_placement`) and again
// when another window manager comes up. Main thread only.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/desktop_table.hpp"
#include "platform/gtk/displays.hpp"
#include "platform/gtk/page_window.hpp"
#include "platform/gtk/seen_watch.hpp"

namespace morvane::gtk {

class PosterPlacement {
 public:
  virtual ~PosterPlacement() = default;

  virtual PlacementKind kind() const = 0;

  // A wallpaper window just built, its view in it, not shown yet: make it a poster of this
  // kind, out of sight until `reveal`, yet drawing at its display's size.
  virtual void prepare(PageWindow& poster) = 0;

  // Puts the poster on `monitor` (the live monitor, found by the display's identity): at the
  // first attachment and whenever the display's facts change.
  virtual std::expected<void, std::string> attach(PageWindow& poster, const Monitor& monitor) = 0;

  // Its page drew cleanly: let it be seen.
  virtual void reveal(PageWindow& poster) = 0;

  // Whether the poster is shown now.
  virtual bool shown(const PageWindow& poster) const = 0;

  // The facts the desktop status gives for the window (the native window's counterparts).
  virtual std::expected<nlohmann::json, std::string> diagnostic(PageWindow& poster) = 0;

  // The poster's window is about to be destroyed.
  virtual void release(PageWindow&) {}

  // The poster's page was just told something (a snapshot, the language, being seen).
  virtual void page_told(PageWindow&) {}

  // The windows on the screen were mapped, moved or restacked (X11 only).
  virtual void stacking_changed(const SeenWatch&) {}

  // Whether the placement changed the user's desktop and must put it back when the program
  // ends, also when it is asked to end by a signal (a session logging out sends SIGTERM).
  virtual bool restores_on_quit() const { return false; }

  // Whether the X server's stacking decides if a poster is seen; the shell then watches it.
  virtual bool watches_x_stacking() const { return false; }

  // Whether the windows stacked above the poster hide it whole.
  virtual bool covered(const PageWindow&, const SeenWatch&, const Stacking&) const { return false; }
};

// The placement of the chosen desktop row.
std::unique_ptr<PosterPlacement> make_placement(const DesktopRow& desktop);

// What the session shows now, for the desktop table.
DesktopFacts read_desktop_facts(DesktopBackend backend);

}  // namespace morvane::gtk
