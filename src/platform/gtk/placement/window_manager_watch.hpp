#pragma once
// Tells when another window manager has come up on the X screen: it names its check window
// in the root's _NET_SUPPORTING_WM_CHECK. At login the program is often started before the
// window manager, and a window manager can be restarted or replaced while it runs; either
// may change which row of the desktop table fits. Main thread only.
#include <gdk/gdk.h>

#include <X11/Xlib.h>

#include <functional>
#include <string>

namespace morvane::gtk {

class WindowManagerWatch {
 public:
  // `changed` runs once the root's property has been still
  // for a moment after it changed (a window manager sets it up in several steps).
  explicit WindowManagerWatch(std::function<void()> changed);
  ~WindowManagerWatch();
  WindowManagerWatch(const WindowManagerWatch&) = delete;
  WindowManagerWatch& operator=(const WindowManagerWatch&) = delete;

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static gboolean settled(gpointer self);

  std::function<void()> changed_;
  Display* display_ = nullptr;
  Window root_ = 0;
  Atom check_ = None;
  guint settle_timer_ = 0;
};

}  // namespace morvane::gtk
