#pragma once
// What GDK 3 does not tell about a Wayland output, or not reliably: its connector name
// ("DP-1"), the compositor's description of it and its place on the desktop, read through
// xdg-output on a private event queue of GDK's own connection. Main thread only.
#include <gdk/gdk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

struct wl_output;
struct wl_registry;
struct zxdg_output_manager_v1;

namespace morvane::gtk {

class WaylandQueue;

struct OutputNames {
  std::string connector;    // empty when the compositor gave none
  std::string description;  // empty when the compositor gave none
  // The output's logical position and size on the desktop, once the compositor gave both.
  // GDK 3 takes the position of every wl_output.geometry event, which says 0,0 on wlroots,
  // so an output switched off and on again stands at 0,0 for GDK until it is moved.
  std::optional<GdkRectangle> area;
};

class WaylandOutputs {
 public:
  explicit WaylandOutputs(GdkDisplay* display);
  ~WaylandOutputs();
  WaylandOutputs(const WaylandOutputs&) = delete;
  WaylandOutputs& operator=(const WaylandOutputs&) = delete;

  // The names and the area of a GDK monitor's output: asked the first time, then kept up
  // to date.
  OutputNames names(GdkMonitor* monitor);

  struct Described;

 private:
  static void on_monitor_removed(GdkDisplay*, GdkMonitor* monitor, gpointer self);

  GdkDisplay* gdk_display_;
  std::unique_ptr<WaylandQueue> queue_;
  wl_registry* registry_ = nullptr;
  zxdg_output_manager_v1* manager_ = nullptr;
  std::map<wl_output*, std::unique_ptr<Described>> outputs_;
  gulong removed_handler_ = 0;
};

}  // namespace morvane::gtk
