#pragma once
// A desktop's own wallpaper setting, as the desktop-picture placement hands its pictures to
// it: one implementation per desktop (MATE's gsettings, XFCE's xfconf, Plasma's scripting
// interface, pcmanfm's and pcmanfm-qt's desktops, the X root window's pixmap). Main thread
// only.
#include <cairo.h>
#include <gdk/gdk.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::gtk {

struct PictureMonitor {
  std::string connector;        // the output's name ("DUMMY1", "HDMI-1")
  GdkRectangle frame;           // root coordinates
  std::filesystem::path file;   // this monitor's poster alone, as PNG
};

struct Picture {
  GdkRectangle bounds;                   // the root window: every monitor lies inside
  cairo_surface_t* whole = nullptr;      // every poster at its place in `bounds`
  std::filesystem::path whole_file;      // `whole` as PNG
  std::vector<PictureMonitor> monitors;  // the monitors that show a poster
};

class PictureSetting {
 public:
  virtual ~PictureSetting() = default;

  // How the evidence names the setting ("org.mate.background", "xfconf", ...).
  virtual std::string_view name() const = 0;

  // Whether `show` reads the picture from files (else only from `whole`).
  virtual bool reads_files() const { return true; }

  // Whether a desktop window of the desktop's own (its file manager's, its shell's) draws the
  // picture: until that window is up over a monitor, the setting shows nothing there. The X
  // root's pixmap is drawn by the X server itself.
  virtual bool drawn_by_desktop_window() const { return false; }

  // The session bus name of the desktop service the setting is made through, where that is
  // not started on demand (Plasma's shell): a setting that failed is tried again as soon as
  // the name appears. Empty: none.
  virtual std::string_view service() const { return {}; }

  // Makes `picture` the desktop's wallpaper; the first call remembers what the user had.
  // Success means the desktop took the setting, not that it has drawn it yet.
  virtual std::expected<void, std::string> show(const Picture& picture) = 0;

  // Puts back what the user had before the first `show`; nothing when nothing was shown.
  virtual void restore() = 0;

  // Whether the last picture shown reaches the monitor at `frame`: a desktop that takes a
  // new picture on some of its monitors only keeps its own on the others.
  virtual bool shows_on(const GdkRectangle& frame) const {
    (void)frame;
    return true;
  }
};

// `folder` holds the program's own pictures: a setting found pointing into it at start was
// left by an earlier run that could not put the user's picture back, and is not the user's.
std::unique_ptr<PictureSetting> make_mate_background(std::filesystem::path folder);
std::unique_ptr<PictureSetting> make_xfconf_backdrop(std::filesystem::path folder);
std::unique_ptr<PictureSetting> make_plasma_wallpaper(std::filesystem::path folder);
std::unique_ptr<PictureSetting> make_pcmanfm_wallpaper(std::filesystem::path folder);
std::unique_ptr<PictureSetting> make_pcmanfm_qt_wallpaper(std::filesystem::path folder);
std::unique_ptr<PictureSetting> make_root_pixmap();

}  // namespace morvane::gtk
