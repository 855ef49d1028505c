#include "platform/gtk/placement/x11_desktop_window.hpp"

#include "platform/gtk/placement/compositor_frames.hpp"
#include "platform/gtk/x11_property.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// Desktop windows that draw only icons, see-through, over the desktop's picture: GNOME's
// desktop icons extension (a gjs program whose windows are named "@!x,y;..."), Cinnamon's
// and others' nemo-desktop.
bool is_icon_layer(Display* display, Window window) {
  XClassHint hint{};
  bool icons = false;
  if (XGetClassHint(display, window, &hint)) {
    const std::string_view name = hint.res_class ? hint.res_class : "";
    if (name == "Nemo-desktop") icons = true;
    if (name == "Gjs") {
      char* title = nullptr;
      if (XFetchName(display, window, &title) && title) {
        icons = std::string_view(title).starts_with("@!");
        XFree(title);
      }
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return icons;
}

// nemo's own test: its list entries are matched, case folded, as parts of the class.
bool nemo_ignores(char** ignored, const char* own_class) {
  gchar* own = g_utf8_casefold(own_class, -1);
  bool found = false;
  for (char** entry = ignored; entry && *entry && !found; ++entry) {
    gchar* wanted = g_utf8_casefold(*entry, -1);
    found = **entry != '\0' && std::strstr(own, wanted) != nullptr;
    g_free(wanted);
  }
  g_free(own);
  return found;
}

void let_nemo_desktop_start() {
  constexpr const char* schema_id = "org.nemo.desktop";
  constexpr const char* key = "ignored-desktop-handlers";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
  if (!schema) return;  // no nemo here
  const bool has_key = g_settings_schema_has_key(schema, key);
  g_settings_schema_unref(schema);
  const char* own_class = gdk_get_program_class();
  if (!has_key || !own_class) return;
  GSettings* settings = g_settings_new(schema_id);
  gchar** ignored = g_settings_get_strv(settings, key);
  if (!nemo_ignores(ignored, own_class)) {
    std::vector<const gchar*> extended;
    for (gchar** entry = ignored; entry && *entry; ++entry) extended.push_back(*entry);
    extended.push_back(own_class);
    extended.push_back(nullptr);
    // Written as dconf writes are, from the main loop: nothing here waits for the service.
    g_settings_set_strv(settings, key, extended.data());
  }
  g_strfreev(ignored);
  g_object_unref(settings);
}

std::vector<Window> stacked_clients(Display* display) {
  const Atom stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
  auto clients = read_x11_longs(display, DefaultRootWindow(display), stacking, XA_WINDOW);
  return clients ? std::vector<Window>(clients->begin(), clients->end()) : std::vector<Window>{};
}

// Asks the window manager, as a pager would, to put `window` right under `sibling`.
void restack_below(Display* display, Window window, Window sibling) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_RESTACK_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the request is the user's wish
  event.xclient.data.l[1] = static_cast<long>(sibling);
  event.xclient.data.l[2] = Below;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

// Every poster under the lowest icon window, if the desktop has one.
void keep_under_icons(Display* display, const std::vector<PageWindow*>& posters) {
  GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk_display);
  const auto clients = stacked_clients(display);
  std::optional<std::size_t> lowest_icons;
  for (std::size_t i = 0; i < clients.size() && !lowest_icons; ++i) {
    if (is_icon_layer(display, clients[i])) lowest_icons = i;
  }
  if (lowest_icons) {
    for (PageWindow* poster : posters) {
      GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster->window));
      if (!native) continue;
      const Window own = GDK_WINDOW_XID(native);
      const auto at = std::find(clients.begin(), clients.end(), own);
      if (at == clients.end()) continue;
      if (static_cast<std::size_t>(at - clients.begin()) > *lowest_icons) {
        restack_below(display, own, clients[*lowest_icons]);
      }
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

}  // namespace

X11DesktopWindow::X11DesktopWindow() { let_nemo_desktop_start(); }

void X11DesktopWindow::prepare(PageWindow& poster) {
  GtkWindow* window = poster.window;
  // Its size is set by its hints at every attachment: a window that GTK holds at one size
  // keeps hints of its first size when the desktop changes the monitors' layout at start.
  gtk_window_set_resizable(window, TRUE);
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
  GdkGeometry size{};
  size.min_width = size.max_width = frame.width;
  size.min_height = size.max_height = frame.height;
  gtk_window_set_geometry_hints(window, nullptr, &size, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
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
  if (std::find(posters_.begin(), posters_.end(), &poster) == posters_.end()) posters_.push_back(&poster);
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
    keep_under_icons(GDK_DISPLAY_XDISPLAY(display), posters_);
  }
  watch_compositor_frames(poster.window);
}

void X11DesktopWindow::release(PageWindow& poster) {
  std::erase(posters_, &poster);
  std::erase(hidden_, &poster);
}

void X11DesktopWindow::stacking_changed(const SeenWatch& watch) {
  if (!watch.display() || posters_.empty()) return;
  keep_under_icons(watch.display(), posters_);
  // A desktop window drawn opaque over the poster hides it as surely as any window, though
  // the seen rules let desktop windows through (icon layers are see-through).
  const Stacking stacking = watch.stacking();
  hidden_.clear();
  for (const PageWindow* poster : posters_) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster->window));
    if (!native) continue;
    const auto index = stacking.index_of_toplevel(watch.display(), GDK_WINDOW_XID(native));
    if (!index) continue;
    std::vector<StackedWindow> desktops;
    for (std::size_t i = *index + 1; i < stacking.windows.size(); ++i) {
      StackedWindow above = stacking.windows[i];
      if (!above.desktop_type) continue;
      above.desktop_type = false;
      desktops.push_back(above);
    }
    if (fully_covered(stacking.windows[*index].frame, desktops)) hidden_.push_back(poster);
  }
}

bool X11DesktopWindow::shown(const PageWindow& poster) const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  return native && poster.revealed && gdk_window_is_viewable(native) && compositor_drew(poster.window) &&
         std::find(hidden_.begin(), hidden_.end(), &poster) == hidden_.end();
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
