#include "platform/gtk/placement/window_manager_watch.hpp"

#include <gdk/gdkx.h>

namespace morvane::gtk {
namespace {

// How long the property must stay as it is before the window manager counts as up: long
// enough for its name to follow its check window, short next to the desktop coming up.
constexpr guint settle_ms = 1000;

}  // namespace

WindowManagerWatch::WindowManagerWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return;
  display_ = GDK_DISPLAY_XDISPLAY(gdk_display);
  GdkWindow* root = gdk_get_default_root_window();
  root_ = GDK_WINDOW_XID(root);
  check_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(nullptr, &WindowManagerWatch::filter, this);
}

WindowManagerWatch::~WindowManagerWatch() {
  if (!display_) return;
  gdk_window_remove_filter(nullptr, &WindowManagerWatch::filter, this);
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
}

GdkFilterReturn WindowManagerWatch::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* watch = static_cast<WindowManagerWatch*>(self);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != PropertyNotify || event->xproperty.window != watch->root_ ||
      event->xproperty.atom != watch->check_) {
    return GDK_FILTER_CONTINUE;
  }
  // Every change starts the wait anew.
  if (watch->settle_timer_ != 0) g_source_remove(watch->settle_timer_);
  watch->settle_timer_ = g_timeout_add(settle_ms, &WindowManagerWatch::settled, watch);
  return GDK_FILTER_CONTINUE;
}

gboolean WindowManagerWatch::settled(gpointer self) {
  auto* watch = static_cast<WindowManagerWatch*>(self);
  watch->settle_timer_ = 0;
  watch->changed_();
  return G_SOURCE_REMOVE;
}

}  // namespace morvane::gtk
