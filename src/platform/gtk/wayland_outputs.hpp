#pragma once
// What GDK 3 does not tell about a Wayland output: its connector name ("DP-1") and the
// compositor's description of it, read through xdg-output on a private event queue of
// GDK's own connection. Main thread only.
#include <gdk/gdk.h>

#include <map>
#include <memory>
#include <string>

struct wl_output;
struct wl_registry;
struct zxdg_output_manager_v1;

namespace morvane::gtk {

class WaylandQueue;

struct OutputNames {
  std::string connector;    // empty when the compositor gave none
  std::string description;  // empty when the compositor gave none
};

class WaylandOutputs {
 public:
  explicit WaylandOutputs(GdkDisplay* display);
  ~WaylandOutputs();
  WaylandOutputs(const WaylandOutputs&) = delete;
  WaylandOutputs& operator=(const WaylandOutputs&) = delete;

  // The names of a GDK monitor's output: asked the first time, then kept up to date.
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
