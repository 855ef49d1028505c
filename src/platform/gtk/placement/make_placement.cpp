/*
 * Gathers what identifies the running desktop, and builds the placement object for a desktop
 * already chosen. The facts are the backend, XDG_CURRENT_DESKTOP and, except on layer-shell, the
 * window manager's name read from X11 properties. Building works from the DesktopRow alone and
 * reads none of those facts itself. The row's wallpaper setting matters only for the
 * desktop_picture placement, which takes ownership of the setting object made for it.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <memory>

#include "base/app_config.hpp"
#include "platform/gtk/placement/desktop_picture.hpp"
#include "platform/gtk/placement/layer_surface.hpp"
#include "platform/gtk/placement/poster_placement.hpp"
#include "platform/gtk/placement/x11_desktop_window.hpp"
#include "platform/gtk/x11_property.hpp"

namespace morvane::gtk {
namespace {

// The EWMH name of the running window manager: the root names a check window, which names
// itself back and carries the manager's name.
std::string window_manager_name(GdkDisplay* gdk_display) {
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return {};
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window root = DefaultRootWindow(display);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  // The check window belongs to another program and can vanish between two reads. Without the
  // trap, GDK would end the program on the resulting X error.
  gdk_x11_display_error_trap_push(gdk_display);
  std::string found;
  // The root's property can outlive the manager that set it, so a window that does not name itself
  // back leaves the name empty.
  if (const auto wm = read_x11_long(display, root, check, XA_WINDOW);
      wm && read_x11_long(display, *wm, check, XA_WINDOW) == wm) {
    found = read_x11_text(display, *wm, name, utf8).value_or("");
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return found;
}

}  // namespace

DesktopFacts read_desktop_facts(DesktopBackend backend) {
  DesktopFacts facts;
  facts.backend = backend;
  if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) facts.current_desktop = desktop;
  if (backend != DesktopBackend::layer_shell) facts.window_manager = window_manager_name(gdk_display_get_default());
  return facts;
}

namespace {

// The pictures the desktop reads: the user's own cache, private to the user.
std::filesystem::path picture_folder() {
  return std::filesystem::path(g_get_user_cache_dir()) / std::string(config::identifier) / "desktop-picture";
}

std::unique_ptr<PictureSetting> make_setting(WallpaperSetting setting, const std::filesystem::path& folder) {
  switch (setting) {
    case WallpaperSetting::mate_background: return make_mate_background(folder);
    case WallpaperSetting::xfconf_backdrop: return make_xfconf_backdrop(folder);
    case WallpaperSetting::plasma_wallpaper: return make_plasma_wallpaper(folder);
    case WallpaperSetting::pcmanfm_wallpaper: return make_pcmanfm_wallpaper(folder);
    case WallpaperSetting::pcmanfm_qt_wallpaper: return make_pcmanfm_qt_wallpaper(folder);
    // A desktop picture with no setting of its own is drawn on the root window, which needs no
    // folder.
    case WallpaperSetting::root_pixmap:
    case WallpaperSetting::none: break;
  }
  return make_root_pixmap();
}

}  // namespace

std::unique_ptr<PosterPlacement> make_placement(const DesktopRow& desktop) {
  switch (desktop.placement) {
    case PlacementKind::layer_surface: return std::make_unique<LayerSurface>(PlacementKind::layer_surface);
    case PlacementKind::desktop_layer_surface:
      return std::make_unique<LayerSurface>(PlacementKind::desktop_layer_surface);
    case PlacementKind::x11_desktop_window: return std::make_unique<X11DesktopWindow>();
    case PlacementKind::desktop_picture: {
      // The setting and the placement must share one folder: the MATE and pcmanfm-qt settings use
      // it to tell an earlier run's picture from the user's own.
      const auto folder = picture_folder();
      return std::make_unique<DesktopPicture>(make_setting(desktop.setting, folder), folder);
    }
  }
  // A value outside the cases above still gets a placement, so the result is never null.
  return std::make_unique<X11DesktopWindow>();
}

}  // namespace morvane::gtk
