#pragma once
// The poster as an X11 desktop-type window per monitor: kept below every other window, on
// every workspace, out of task bars and pagers, taking neither focus nor the pointer. Out
// of sight until revealed by an empty shape, while it stays mapped and so keeps drawing.
#include "platform/gtk/placement/poster_placement.hpp"

namespace morvane::gtk {

class X11DesktopWindow : public PosterPlacement {
 public:
  PlacementKind kind() const override { return PlacementKind::x11_desktop_window; }
  void prepare(PageWindow& poster) override;
  std::expected<void, std::string> attach(PageWindow& poster, const Monitor& monitor) override;
  void reveal(PageWindow& poster) override;
  bool shown(const PageWindow& poster) const override;
  std::expected<nlohmann::json, std::string> diagnostic(PageWindow& poster) override;
  bool watches_x_stacking() const override { return true; }
  bool covered(const PageWindow& poster, const SeenWatch& watch, const Stacking& stacking) const override;
};

}  // namespace morvane::gtk
