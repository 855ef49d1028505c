#include "platform/gtk/control_stacking.hpp"

#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/gtk/x11_property.hpp"

namespace morvane::gtk {
namespace {

Display* x11_display_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

Window xid_of(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  return native != nullptr && GDK_IS_X11_WINDOW(native) ? gdk_x11_window_get_xid(native) : None;
}

Window active_window(Display* display) {
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  return static_cast<Window>(read_x11_long(display, DefaultRootWindow(display), property, XA_WINDOW).value_or(None));
}

bool shown(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// An EWMH request to the window manager about `window`, as a pager sends it.
void ask_window_manager(Display* display, Window window, const char* message, long first, long second, long third) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  event.xclient.data.l[2] = third;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

std::uint64_t active_window_other_than(GtkWindow* own) {
  Display* display = x11_display_of(own);
  if (display == nullptr) return 0;
  GdkDisplay* gdk_display = gtk_widget_get_display(GTK_WIDGET(own));
  gdk_x11_display_error_trap_push(gdk_display);
  const Window active = active_window(display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  if (active == None || active == xid_of(own)) return 0;
  return active;
}

void step_back_behind(GtkWindow* own, std::uint64_t came_from) {
  gtk_window_set_keep_above(own, FALSE);
  gtk_window_set_urgency_hint(own, FALSE);
  Display* display = x11_display_of(own);
  const Window self = xid_of(own);
  if (display == nullptr || self == None) return;
  GdkDisplay* gdk_display = gtk_widget_get_display(GTK_WIDGET(own));
  gdk_x11_display_error_trap_push(gdk_display);
  // A window manager that held back the request to come forward may have marked the window
  // as wanting attention instead; the user has answered it.
  constexpr long remove = 0;
  ask_window_manager(display, self, "_NET_WM_STATE", remove,
                     static_cast<long>(XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False)), 0);
  // Lowered through the window manager (its frame, where it has one), then the window the
  // user came from is activated; source 2: at the user's direct request, which window
  // managers do not hold back as focus stealing.
  gdk_window_lower(gtk_widget_get_window(GTK_WIDGET(own)));
  constexpr long restack_below = 1;
  ask_window_manager(display, self, "_NET_RESTACK_WINDOW", 2, None, restack_below);
  if (came_from != 0 && shown(display, static_cast<Window>(came_from))) {
    ask_window_manager(display, static_cast<Window>(came_from), "_NET_ACTIVE_WINDOW", 2, CurrentTime,
                       static_cast<long>(self));
  }
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

}  // namespace morvane::gtk
