#pragma once
// Watches the X server for what decides whether a wallpaper can be seen: windows mapped,
// moved or restacked on the root (SubstructureNotify), the screen saver (MIT-SCREEN-SAVER
// events) and display power (DPMS, which has no events: read every couple of seconds).
// Main thread only.
#include <gdk/gdk.h>

#include <X11/Xlib.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/core/seen.hpp"

namespace morvane::gtk {

// The root's top-level windows, bottom first, as one consistent reading.
struct Stacking {
  std::vector<Window> ids;
  std::vector<StackedWindow> windows;  // the facts of `ids`, in the same order

  // The entry of the top-level window that holds `window` (itself, or the frame a window
  // manager put around it), if any.
  std::optional<std::size_t> index_of_toplevel(Display* display, Window window) const;
};

class SeenWatch {
 public:
  // `changed` runs on the main thread, shortly after anything that may change the answer.
  explicit SeenWatch(std::function<void()> changed);
  ~SeenWatch();
  SeenWatch(const SeenWatch&) = delete;
  SeenWatch& operator=(const SeenWatch&) = delete;

  ScreenState screen_state() const;
  Stacking stacking() const;
  Display* display() const { return display_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static gboolean settled(gpointer self);
  static gboolean poll_power(gpointer self);
  void schedule();
  bool display_off() const;

  std::function<void()> changed_;
  Display* display_ = nullptr;
  Window root_ = 0;
  GdkWindow* root_window_ = nullptr;
  int saver_event_base_ = -1;
  bool has_dpms_ = false;
  bool last_display_off_ = false;
  guint settle_timer_ = 0;
  guint power_timer_ = 0;
};

}  // namespace morvane::gtk
