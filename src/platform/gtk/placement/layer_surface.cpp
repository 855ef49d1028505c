#include "platform/gtk/placement/layer_surface.hpp"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <wayland-client.h>

namespace morvane::gtk {
namespace {

constexpr const char* wallpaper_namespace = "morvane-wallpaper";
// KWin makes a layer surface of this namespace a desktop window (its window type follows the
// namespace): no tile in Overview or Present Windows, kept by Show Desktop, in the desktop
// layer beside Plasma's own desktop rather than the "below" layer above it.
constexpr const char* desktop_namespace = "desktop";

std::string_view layer_name(GtkLayerShellLayer layer) {
  switch (layer) {
    case GTK_LAYER_SHELL_LAYER_BACKGROUND: return "background";
    case GTK_LAYER_SHELL_LAYER_BOTTOM: return "bottom";
    case GTK_LAYER_SHELL_LAYER_TOP: return "top";
    case GTK_LAYER_SHELL_LAYER_OVERLAY: return "overlay";
    default: return "unknown";
  }
}

// A wallpaper on its own output, covering it whole, under every window, taking no keyboard
// and pushing nothing aside. It goes on the bottom layer: the desktop picture (swaybg,
// hyprpaper, swww, Plasma's own desktop) is a surface on the background layer, and a
// compositor may stack a later surface of that layer under an earlier one (sway does), where
// the poster would never be seen. The bottom layer is above the desktop picture everywhere
// and still below every window.
void place_on_layer(GtkWindow* window, PlacementKind kind) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, kind == PlacementKind::desktop_layer_surface ? desktop_namespace : wallpaper_namespace);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_BOTTOM);
  for (const auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                          GTK_LAYER_SHELL_EDGE_BOTTOM}) {
    gtk_layer_set_anchor(window, edge, TRUE);
  }
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

// A hidden layer wallpaper is mapped and drawn like a shown one, painted with no opacity. Its
// page lays out, gets animation frames and reports; the output shows what lies below until
// the reveal.
void make_see_through(GtkWindow* window) {
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(window))) {
    gtk_widget_set_visual(GTK_WIDGET(window), rgba);
  }
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  gtk_widget_set_opacity(GTK_WIDGET(window), 0.0);
}

}  // namespace

void LayerSurface::prepare(PageWindow& poster) {
  place_on_layer(poster.window, kind_);
  // The compositor sizes the surface (its configure, as gtk-layer-shell passes it on in the
  // window's size hints); a window that may not be resized keeps the size it first had, so
  // after an output's scale changes its page would still lay out at the old logical size.
  gtk_window_set_resizable(poster.window, TRUE);
  make_see_through(poster.window);
  gtk_widget_realize(GTK_WIDGET(poster.window));
  ignore_pointer(poster.window);
  // Mapped by its first attachment, which names its output.
}

std::expected<void, std::string> LayerSurface::attach(PageWindow& poster, const Monitor& monitor) {
  if (!monitor.monitor) return std::unexpected(std::string("Display disconnected"));
  GtkWindow* window = poster.window;
  // A mapped surface moves to another output by being mapped again; gtk-layer-shell does it.
  gtk_layer_set_monitor(window, monitor.monitor);
  const GdkRectangle& frame = monitor.frame;
  poster.frame = frame;
  gtk_widget_set_size_request(GTK_WIDGET(poster.view), frame.width, frame.height);
  gtk_window_resize(window, frame.width, frame.height);
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
    gtk_widget_show(GTK_WIDGET(window));
    grant_activity(poster);
  }
  ignore_pointer(window);
  return {};
}

void LayerSurface::reveal(PageWindow& poster) {
  gtk_widget_show(GTK_WIDGET(poster.window));
  gtk_widget_set_opacity(GTK_WIDGET(poster.window), 1.0);
}

bool LayerSurface::shown(const PageWindow& poster) const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  return native && poster.revealed && !poster.closed && gdk_window_is_viewable(native);
}

// The layer-shell counterparts: the surface's protocol id, the layer (under every window),
// the input region the wallpaper was given (empty), no keyboard, on every workspace (1) as a
// desktop surface (16) outside taskbar and pager (64), and the frame of the output it covers.
std::expected<nlohmann::json, std::string> LayerSurface::diagnostic(PageWindow& poster) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  GtkWindow* window = poster.window;
  const bool is_shown = shown(poster);
  wl_surface* surface = GDK_IS_WAYLAND_WINDOW(native) ? gdk_wayland_window_get_wl_surface(native) : nullptr;
  const GdkRectangle& frame = poster.frame;
  return nlohmann::json{
      {"windowNumber", surface ? wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface)) : 0U},
      {"level", -2},
      {"desktopIconLevel", -1},
      {"layer", layer_name(gtk_layer_get_layer(window))},
      {"exclusiveZone", gtk_layer_get_exclusive_zone(window)},
      {"ignoresMouseEvents", true},
      {"isKeyWindow", gtk_layer_get_keyboard_mode(window) != GTK_LAYER_SHELL_KEYBOARD_MODE_NONE},
      {"visible", is_shown},
      {"presented", is_shown},
      {"collectionBehavior", 81},
      {"frame", {{"x", frame.x}, {"y", frame.y}, {"width", gdk_window_get_width(native)},
                 {"height", gdk_window_get_height(native)}}},
  };
}

}  // namespace morvane::gtk
