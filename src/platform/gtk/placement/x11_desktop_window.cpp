#include "platform/gtk/placement/x11_desktop_window.hpp"

#include "platform/gtk/placement/compositor_frames.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <cstdint>
#include <span>

namespace morvane::gtk {
namespace {

// Hidden posters stay mapped with an empty shape: a WebKit view in a window that was never
// shown has no size and no animation frames, so a page could never draw and report before
// being revealed.
void set_shaped_out(GtkWindow* window, bool out) {
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (out) {
      cairo_region_t* none = cairo_region_create();
      gdk_window_shape_combine_region(native, none, 0, 0);
      cairo_region_destroy(none);
    } else {
      gdk_window_shape_combine_region(native, nullptr, 0, 0);
    }
  }
}

}  // namespace

void X11DesktopWindow::prepare(PageWindow& poster) {
  GtkWindow* window = poster.window;
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DESKTOP);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_keep_below(window, TRUE);
  gtk_window_stick(window);
  gtk_widget_realize(GTK_WIDGET(window));
  set_shaped_out(window, true);
  ignore_pointer(window);
  gtk_widget_show(GTK_WIDGET(window));
  grant_activity(poster);
}

std::expected<void, std::string> X11DesktopWindow::attach(PageWindow& poster, const Monitor& monitor) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  const GdkRectangle& frame = monitor.frame;
  poster.frame = frame;
  GtkWindow* window = poster.window;
  gtk_window_set_keep_below(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  ignore_pointer(window);
  gtk_widget_set_size_request(GTK_WIDGET(poster.view), frame.width, frame.height);
  gtk_window_resize(window, frame.width, frame.height);
  gtk_window_move(window, frame.x, frame.y);
  gdk_window_move_resize(native, frame.x, frame.y, frame.width, frame.height);
  return {};
}

void X11DesktopWindow::reveal(PageWindow& poster) {
  gtk_widget_show(GTK_WIDGET(poster.window));
  set_shaped_out(poster.window, false);
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window))) gdk_window_lower(native);
  watch_compositor_frames(poster.window);
}

bool X11DesktopWindow::shown(const PageWindow& poster) const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  return native && poster.revealed && gdk_window_is_viewable(native) && compositor_drew(poster.window);
}

bool X11DesktopWindow::covered(const PageWindow& poster, const SeenWatch& watch, const Stacking& stacking) const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  if (!native) return false;
  const auto index = stacking.index_of_toplevel(watch.display(), GDK_WINDOW_XID(native));
  if (!index) return false;
  const std::span<const StackedWindow> above(stacking.windows.begin() + static_cast<std::ptrdiff_t>(*index) + 1,
                                             stacking.windows.end());
  return fully_covered(stacking.windows[*index].frame, above);
}

// The X11 counterparts of the native window facts: the window id; the stacking layer as
// -2 for a keep-below desktop-type window (below the desktop manager's icon window, which
// is -1), 0 otherwise; whether the input shape is empty; focus; whether it is shown
// (mapped, viewable and not shaped out); sticky (1) + desktop type (16) + kept out of
// taskbar and pager (64); and the frame in root coordinates.
std::expected<nlohmann::json, std::string> X11DesktopWindow::diagnostic(PageWindow& poster) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  if (!GDK_IS_X11_WINDOW(native)) return std::unexpected(std::string("not an X11 window"));
  GtkWindow* window = poster.window;
  const bool desktop_type = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_DESKTOP;
  const auto state = gdk_window_get_state(native);
  const bool below = (state & GDK_WINDOW_STATE_BELOW) != 0 || desktop_type;
  int input_rectangles = -1;
  int ordering = 0;
  if (XRectangle* rectangles = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), ShapeInput,
                                                   &input_rectangles, &ordering)) {
    XFree(rectangles);
  }
  const bool ignores_mouse = input_rectangles == 0;
  const bool is_shown = shown(poster);
  unsigned behaviour = 0;
  if ((state & GDK_WINDOW_STATE_STICKY) != 0 || desktop_type) behaviour += 1;
  if (desktop_type) behaviour += 16;
  if (gtk_window_get_skip_taskbar_hint(window) && gtk_window_get_skip_pager_hint(window)) behaviour += 64;
  int x = 0, y = 0;
  gdk_window_get_origin(native, &x, &y);
  return nlohmann::json{
      {"windowNumber", static_cast<std::uint64_t>(GDK_WINDOW_XID(native))},
      {"level", below && desktop_type ? -2 : 0},
      {"desktopIconLevel", -1},
      {"ignoresMouseEvents", ignores_mouse},
      {"isKeyWindow", gtk_window_is_active(window) != 0},
      {"visible", is_shown},
      {"presented", is_shown},
      {"collectionBehavior", behaviour},
      {"frame", {{"x", x}, {"y", y}, {"width", gdk_window_get_width(native)}, {"height", gdk_window_get_height(native)}}},
  };
}

}  // namespace morvane::gtk
