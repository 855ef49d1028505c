#pragma once
// The poster as the desktop's own wallpaper picture. Where one window draws both the
// wallpaper and the icons (caja, xfdesktop, Plasma's desktop) a window can be seen or be
// under the icons, never both; where the window manager has no desktop windows at all (i3)
// a window is either floated above everything or tiled among the user's windows. There the
// poster becomes the picture the desktop draws itself, under its icons and behind every
// window.
//
// Each poster's page still draws in a window of its own, which nobody sees: out of the
// window manager's hands (override-redirect), shaped to nothing and taking no pointer, yet
// mapped, so its page lays out, animates and reports as everywhere else. On Wayland, where a
// surface can be neither off every output nor shaped away, it is a layer surface that is
// never painted (no opacity) and takes no pointer (an empty input region). Its drawing is
// taken when its page has drawn something new (the host reveals it), at every minute (the
// clock and the countdown change by the minute), and when it is put on another display;
// the drawings are laid out as the monitors are and handed to the desktop's wallpaper
// setting. The user's own wallpaper is put back when the last poster goes (pause, every
// display switched off, quit).
#include <map>
#include <memory>
#include <optional>

#include "platform/gtk/placement/layer_surface.hpp"
#include "platform/gtk/placement/picture_setting.hpp"
#include "platform/gtk/placement/poster_placement.hpp"

namespace morvane::gtk {

class DesktopPicture : public PosterPlacement {
 public:
  DesktopPicture(std::unique_ptr<PictureSetting> setting, std::filesystem::path folder);
  ~DesktopPicture() override;
  DesktopPicture(const DesktopPicture&) = delete;
  DesktopPicture& operator=(const DesktopPicture&) = delete;

  PlacementKind kind() const override { return PlacementKind::desktop_picture; }
  void prepare(PageWindow& poster) override;
  std::expected<void, std::string> attach(PageWindow& poster, const Monitor& monitor) override;
  void reveal(PageWindow& poster) override;
  bool shown(const PageWindow& poster) const override;
  std::expected<nlohmann::json, std::string> diagnostic(PageWindow& poster) override;
  void release(PageWindow& poster) override;
  void page_told(PageWindow& poster) override;
  bool restores_on_quit() const override { return true; }
  void stacking_changed(const SeenWatch& watch) override;

 private:
  struct Poster {
    std::uint64_t serial = 0;       // tells a poster from a later one at the same address
    std::optional<Monitor> monitor;  // where it was last attached
    cairo_surface_t* drawn = nullptr;  // its page's latest drawing
    bool revealed = false;
    // The desktop's picture holds the drawing the page had when it was last told something.
    bool current = false;
    std::uint64_t told = 0;        // the count of tells when it was last told something
    std::uint64_t revealed_told = 0;  // `told` when the host last revealed it: its page had drawn it
    std::uint64_t drawn_told = 0;     // `revealed_told` when `drawn` was taken
    // A desktop window of another program lies over its whole monitor, as the stacking was
    // last read (what a setting drawn by a desktop window needs to be seen).
    bool drawn_over = false;
  };
  struct Snapshot;

  void schedule(unsigned delay_ms);
  void retry_later();
  static gboolean on_retry(gpointer self);
  static void on_service_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  void arm_minute();
  static gboolean on_timer(gpointer self);
  static gboolean on_minute(gpointer self);
  void take_drawings();
  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer request);
  void show_picture();
  void forget_old_files();

  std::unique_ptr<PictureSetting> setting_;
  std::filesystem::path folder_;
  // On Wayland the pages' unseen surfaces, never revealed; on X11 none.
  std::unique_ptr<LayerSurface> surfaces_;
  std::map<PageWindow*, Poster> posters_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // snapshots answering late check it
  std::uint64_t next_serial_ = 1;
  std::uint64_t tells_ = 0;
  guint timer_ = 0;
  guint minute_timer_ = 0;
  // After the setting failed (the desktop's service not up yet, say), it is tried again after
  // a wait that doubles up to a bound, or at once when the service's bus name appears.
  guint retry_timer_ = 0;
  unsigned failures_ = 0;
  guint service_watch_ = 0;
  int snapshots_out_ = 0;
  bool again_ = false;  // something changed while the drawings were being taken
  std::uint64_t round_ = 0;
  std::vector<std::filesystem::path> files_;  // of the last two pictures shown, oldest first
  std::optional<std::string> error_;          // why the last picture could not be shown
  bool showing_ = false;                      // the desktop shows one of our pictures
  // On X11, where the setting is drawn by a desktop window: a poster counts as shown only
  // while such a window covers its monitor.
  bool needs_desktop_window_ = false;
};

}  // namespace morvane::gtk
