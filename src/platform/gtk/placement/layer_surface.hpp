#pragma once
// The poster as a layer-shell surface per output (Wayland compositors that offer the
// protocol): on the bottom layer, anchored to every edge, pushing nothing aside, taking no
// keyboard and no pointer. Out of sight until revealed by being painted with no opacity,
// since Wayland has neither shapes that hide a surface nor a place off every output.
#include "platform/gtk/placement/poster_placement.hpp"

namespace morvane::gtk {

class LayerSurface : public PosterPlacement {
 public:
  // `layer_surface`, or `desktop_layer_surface` for a surface KWin takes for a desktop window.
  explicit LayerSurface(PlacementKind kind) : kind_(kind) {}
  PlacementKind kind() const override { return kind_; }
  void prepare(PageWindow& poster) override;
  std::expected<void, std::string> attach(PageWindow& poster, const Monitor& monitor) override;
  void reveal(PageWindow& poster) override;
  bool shown(const PageWindow& poster) const override;
  std::expected<nlohmann::json, std::string> diagnostic(PageWindow& poster) override;

 private:
  PlacementKind kind_;
};

}  // namespace morvane::gtk
