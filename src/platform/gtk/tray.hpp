#pragma once
// The tray icon and its menu, through libayatana-appindicator (a StatusNotifierItem, or an
// XEmbed icon where no watcher runs).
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

namespace morvane::gtk {

// The tray picture, written to the folder given to `Tray::create`.
inline constexpr std::string_view tray_image_file_name = "morvane-desktop-tray.png";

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

  // Writes the tray image as a PNG into `image_dir` and builds the icon with its menu.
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

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  Handler handler_;
  MenuState menu_state_;
  std::map<GtkWidget*, std::string> ids_;
};

}  // namespace morvane::gtk
