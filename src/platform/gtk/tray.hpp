#pragma once
// The tray icon and its menu: a StatusNotifierItem through libayatana-appindicator, and on
// X11 an XEmbed icon only while no StatusNotifierItem host has taken the item.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace morvane::gtk {

// The tray pictures, written below the folder given to `Tray::create` as a small icon theme
// ("icons/hicolor/..."), so that the panel finds them by name: the symbolic glyph the panel
// colours, and a full-colour form for panels that show icons as drawn.
struct TrayIconFile {
  std::filesystem::path folder;  // relative to the folder given to `Tray::create`
  std::string_view name;
};
inline constexpr std::string_view tray_symbolic_file_name = "morvane-desktop-tray-symbolic.svg";
inline constexpr std::string_view tray_colour_file_name = "morvane-desktop-tray.png";
std::vector<TrayIconFile> tray_icon_files();

struct TrayItem {
  std::string id;
  std::string label;
};

// The menu item handles, kept for relabelling when the language changes.
class MenuState {
 public:
  void add(std::string id, GtkWidget* item);
  // Relabels the items named in `labels`. Main thread only.
  void relabel(const std::map<std::string, std::string>& labels);
  std::mutex& lock() { return mutex_; }

 private:
  std::mutex mutex_;
  std::map<std::string, GtkWidget*> items_;
};

class Tray {
 public:
  using Handler = std::function<void(const std::string& id)>;

  // Writes the tray pictures below `image_dir` and builds the icon with its menu.
  static std::expected<std::unique_ptr<Tray>, std::string> create(const std::filesystem::path& image_dir,
                                                                  const std::vector<TrayItem>& items,
                                                                  Handler handler);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  MenuState& menu_state() { return menu_state_; }

 private:
  Tray() = default;
  static void on_activate(GtkWidget* item, void* self);
  static void on_connection_changed(AppIndicator* indicator, int connected, void* self);
  static int on_grace_over(void* self);
  static void on_status_icon_menu(GtkStatusIcon* icon, unsigned button, unsigned time, void* self);
  static void on_status_icon_activate(GtkStatusIcon* icon, void* self);
  void wait_for_host();
  void show_status_icon();
  void drop_status_icon();

  AppIndicator* indicator_ = nullptr;
  bool x11_ = false;
  bool registered_ = false;  // a StatusNotifierItem host has taken the item
  unsigned grace_source_ = 0;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  Handler handler_;
  MenuState menu_state_;
  std::map<GtkWidget*, std::string> ids_;
};

}  // namespace morvane::gtk
