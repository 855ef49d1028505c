/*
 * Turns X server events into one delayed `changed_` call, and reads the server afresh when asked
 * for the screen state or the window stack. Root window events and screen saver events arrive
 * through a GDK filter, while display power is polled; each path ends in `schedule()`, whose timer
 * runs the callback. The callback carries no facts, so a caller gets them from `screen_state()`
 * and `stacking()`. On a display that is not X11 `display_` stays null, no callback comes and both
 * readings return empty defaults.
 */
#include "platform/gtk/seen_watch.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <memory>

#include "platform/gtk/x11_property.hpp"

namespace morvane::gtk {

namespace {

// Bursts of events (a window dragged, a workspace switched) are answered once they settle.
constexpr guint settle_ms = 200;
// Display power changes raise no event; this is how late a display switched off is noticed.
constexpr guint power_poll_ms = 2000;

// Whether `frame` is a window manager's frame around a desktop-type window (openbox frames
// desktop windows too).
bool frames_desktop_window(Display* display, Window frame, Atom desktop_atom) {
  // Only direct children are examined. The caller, `stacking()`, already holds an error trap,
  // which covers a frame that vanishes during these queries.
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, frame, &root, &parent, &children, &count)) return false;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned i = 0; i < count; ++i) {
    if (has_window_type(display, children[i], desktop_atom)) return true;
  }
  return false;
}

}  // namespace

// Compares before climbing, so a window already in `ids` needs no server query. A client inside a
// frame misses on the first pass and matches on the second, once `current` is the frame. A
// top-level window newer than this reading reaches the root unmatched and gives nullopt; the depth
// limit bounds the number of queries.
std::optional<std::size_t> Stacking::index_of_toplevel(Display* display, Window window) const {
  // Climb to the root's child that holds the window.
  Window current = window;
  GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(display);
  for (int depth = 0; depth < 16; ++depth) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == current) return i;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // The window may be destroyed during the climb, and an untrapped X error would end the program
    // through GDK's error handler.
    gdk_x11_display_error_trap_push(gdk_display);
    const Status ok = XQueryTree(display, current, &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    if (!ok) return std::nullopt;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return std::nullopt;
    current = parent;
  }
  return std::nullopt;
}

SeenWatch::SeenWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return;
  display_ = GDK_DISPLAY_XDISPLAY(gdk_display);
  root_window_ = gdk_get_default_root_window();
  root_ = GDK_WINDOW_XID(root_window_);
  // Setting events replaces the mask, so the bits GDK already selected on the root are kept.
  gdk_window_set_events(root_window_,
                        static_cast<GdkEventMask>(gdk_window_get_events(root_window_) | GDK_SUBSTRUCTURE_MASK));
  int error_base = 0;
  if (XScreenSaverQueryExtension(display_, &saver_event_base_, &error_base)) {
    XScreenSaverSelectInput(display_, root_, ScreenSaverNotifyMask);
  } else {
    saver_event_base_ = -1;
  }
  int dpms_event_base = 0, dpms_error_base = 0;
  has_dpms_ = DPMSQueryExtension(display_, &dpms_event_base, &dpms_error_base) && DPMSCapable(display_);
  gdk_window_add_filter(nullptr, &SeenWatch::filter, this);
  if (has_dpms_) {
    // Taken before the first poll, so a display already off at the start is not reported as a
    // change.
    last_display_off_ = display_off();
    power_timer_ = g_timeout_add(power_poll_ms, &SeenWatch::poll_power, this);
  }
}

SeenWatch::~SeenWatch() {
  if (!display_) return;
  gdk_window_remove_filter(nullptr, &SeenWatch::filter, this);
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  if (power_timer_ != 0) g_source_remove(power_timer_);
}

GdkFilterReturn SeenWatch::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* watch = static_cast<SeenWatch*>(self);
  const auto* event = static_cast<const XEvent*>(xevent);
  // The server assigns extension event numbers at run time, hence the comparison with the queried
  // base.
  if (watch->saver_event_base_ >= 0 && event->type == watch->saver_event_base_ + ScreenSaverNotify) {
    watch->schedule();
    return GDK_FILTER_CONTINUE;
  }
  // Substructure events name the root as their event window; a window's own structure events name
  // that window and stop here.
  if (event->xany.window != watch->root_) return GDK_FILTER_CONTINUE;
  switch (event->type) {
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
    case CirculateNotify:
    case ReparentNotify:
      watch->schedule();
      break;
    default:
      break;
  }
  return GDK_FILTER_CONTINUE;
}

void SeenWatch::schedule() {
  // A running timer is not restarted: events at 0, 50 and 190 ms share one call at about 200 ms,
  // and a long drag still reports along the way.
  if (settle_timer_ == 0) settle_timer_ = g_timeout_add(settle_ms, &SeenWatch::settled, this);
}

gboolean SeenWatch::settled(gpointer self) {
  auto* watch = static_cast<SeenWatch*>(self);
  // Cleared before the callback, so that a `schedule()` made during it can arm a new timer.
  watch->settle_timer_ = 0;
  watch->changed_();
  return G_SOURCE_REMOVE;
}

gboolean SeenWatch::poll_power(gpointer self) {
  auto* watch = static_cast<SeenWatch*>(self);
  const bool off = watch->display_off();
  if (off != watch->last_display_off_) {
    watch->last_display_off_ = off;
    watch->schedule();
  }
  return G_SOURCE_CONTINUE;
}

bool SeenWatch::display_off() const {
  if (!has_dpms_) return false;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (!DPMSInfo(display_, &level, &enabled)) return false;
  // Standby and suspend count as off too, but the level matters only while DPMS is enabled.
  return enabled && level != DPMSModeOn;
}

ScreenState SeenWatch::screen_state() const {
  ScreenState state;
  if (!display_) return state;
  if (saver_event_base_ >= 0) {
    std::unique_ptr<XScreenSaverInfo, XFreeDeleter> info(XScreenSaverAllocInfo());
    if (info && XScreenSaverQueryInfo(display_, root_, info.get())) state.saver_active = info->state == ScreenSaverOn;
  }
  state.display_off = display_off();
  return state;
}

Stacking SeenWatch::stacking() const {
  Stacking result;
  if (!display_) return result;
  GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, root_, &root, &parent, &children, &count)) return result;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  const Atom desktop_atom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  result.ids.reserve(count);
  result.windows.reserve(count);
  // Windows may vanish while they are read; such a window is simply left out.
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
    StackedWindow facts;
    const int border = attributes.border_width;
    // X gives the size without the border but the position of its outer corner: width 100 with
    // border 2 becomes 104.
    facts.frame = {attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border};
    facts.viewable = attributes.map_state == IsViewable;
    facts.input_only = attributes.c_class == InputOnly;
    if (facts.viewable && !facts.input_only) {
      // Depth 32 normally means an alpha channel, so the window may be see-through; its actual
      // pixels are not examined.
      facts.translucent = attributes.depth == 32;
      int bounding = 0, clip = 0;
      int bx = 0, by = 0, cx = 0, cy = 0;
      unsigned bw = 0, bh = 0, cw = 0, ch = 0;
      if (XShapeQueryExtents(display_, children[i], &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch)) {
        facts.shaped = bounding != 0;
      }
      facts.desktop_type = has_window_type(display_, children[i], desktop_atom) ||
                           frames_desktop_window(display_, children[i], desktop_atom);
    }
    // Both lists grow together after the reads, so a skipped window leaves no gap and the indexes
    // keep matching.
    result.ids.push_back(children[i]);
    result.windows.push_back(facts);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return result;
}

}  // namespace morvane::gtk
