#pragma once
// The poster as an X11 desktop-type window per monitor: kept below every other window, on
// every workspace, out of task bars and pagers, taking neither focus nor the pointer. Out
// of sight until revealed by an empty shape, while it stays mapped and so keeps drawing.
// Where the desktop's icons are a see-through desktop window of their own (GNOME's desktop
// icons extension, Cinnamon's nemo-desktop), the poster is kept just under that window:
// looked at again whenever the windows are restacked, since a click on the desktop or a
// window closing restacks the desktop windows among themselves.
//
// nemo-desktop gives up the desktop (draws no icons at all) when it starts and finds
// another desktop-type window, unless that window's class is in its
// "ignored-desktop-handlers": the program's class is added there, so that nemo-desktop
// started after the program (at login, or again after a crash) still draws the icons.
#include <vector>

#include "platform/gtk/placement/poster_placement.hpp"

namespace morvane::gtk {

class X11DesktopWindow : public PosterPlacement {
 public:
  X11DesktopWindow();
  PlacementKind kind() const override { return PlacementKind::x11_desktop_window; }
  void prepare(PageWindow& poster) override;
  std::expected<void, std::string> attach(PageWindow& poster, const Monitor& monitor) override;
  void reveal(PageWindow& poster) override;
  bool shown(const PageWindow& poster) const override;
  std::expected<nlohmann::json, std::string> diagnostic(PageWindow& poster) override;
  bool watches_x_stacking() const override { return true; }
  void stacking_changed(const SeenWatch& watch) override;
  void release(PageWindow& poster) override;
  bool covered(const PageWindow& poster, const SeenWatch& watch, const Stacking& stacking) const override;

 private:
  std::vector<PageWindow*> posters_;  // revealed, so kept under the desktop's icon layer
  // Revealed posters that another opaque desktop window (a file manager's desktop that draws
  // its own picture) hides whole, as the stacking was last read.
  std::vector<const PageWindow*> hidden_;
};

}  // namespace morvane::gtk
