// LXQt: pcmanfm-qt's desktop, one window over every monitor of the X screen, draws the
// wallpaper under its icons. Set over its D-Bus interface, as `pcmanfm-qt --set-wallpaper
// FILE --wallpaper-mode stretch` does: "stretch" spreads one picture over the whole window,
// so each monitor shows its own place in it. A user who chose one picture per screen
// (PerScreenWallpaper) gets the whole picture scaled onto each monitor by pcmanfm-qt 1.2,
// so there the poster is not set.
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/placement/picture/command_line.hpp"
#include "platform/gtk/placement/picture/remembered.hpp"
#include "platform/gtk/placement/picture_setting.hpp"

namespace morvane::gtk {
namespace {

constexpr const char* bus_name = "org.pcmanfm.PCManFM";
constexpr const char* object_path = "/Application";
constexpr const char* interface = "org.pcmanfm.Application";
constexpr int call_timeout_ms = 2000;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct DesktopSettings {
  std::string wallpaper;
  std::string mode = "none";
  bool per_screen = false;
};

// The profile's settings.conf: the user's, else the first system one, as pcmanfm-qt reads it.
DesktopSettings read_settings(const std::string& profile) {
  std::vector<std::filesystem::path> dirs{std::filesystem::path(g_get_user_config_dir()) / "pcmanfm-qt" / profile};
  for (const gchar* const* dir = g_get_system_config_dirs(); dir && *dir; ++dir) {
    dirs.push_back(std::filesystem::path(*dir) / "pcmanfm-qt" / profile);
  }
  DesktopSettings found;
  for (const auto& dir : dirs) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(dir, ignored)) continue;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, (dir / "settings.conf").c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* value = g_key_file_get_string(file, "Desktop", "Wallpaper", nullptr)) {
        found.wallpaper = value;
        g_free(value);
      }
      if (gchar* value = g_key_file_get_string(file, "Desktop", "WallpaperMode", nullptr)) {
        found.mode = value;
        g_free(value);
      }
      found.per_screen = g_key_file_get_boolean(file, "Desktop", "PerScreenWallpaper", nullptr);
    }
    g_key_file_free(file);
    break;
  }
  return found;
}

class PcmanfmQtWallpaper : public PictureSetting {
 public:
  explicit PcmanfmQtWallpaper(std::filesystem::path folder)
      : remembered_(std::move(folder), "pcmanfm-qt-wallpaper") {}
  ~PcmanfmQtWallpaper() override {
    if (bus_) g_object_unref(bus_);
  }
  PcmanfmQtWallpaper(const PcmanfmQtWallpaper&) = delete;
  PcmanfmQtWallpaper& operator=(const PcmanfmQtWallpaper&) = delete;

  std::string_view name() const override { return "pcmanfm-qt"; }

  std::expected<void, std::string> show(const Picture& picture) override {
    if (!bus_) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) return std::unexpected(error_text(error));
    }
    auto managing = manages_desktop();
    if (!managing) return std::unexpected(managing.error());
    if (!*managing) return std::unexpected(std::string("pcmanfm-qt does not draw the desktop (pcmanfm-qt --desktop)"));
    const DesktopSettings now = read_settings(profile_of(owner_pid(), "default"));
    if (now.per_screen && gdk_display_get_n_monitors(gdk_display_get_default()) > 1) {
      return std::unexpected(
          std::string("pcmanfm-qt is set to scale its picture onto each screen (PerScreenWallpaper), which would "
                      "show the whole poster picture on every monitor"));
    }
    if (!user_) {
      nlohmann::json user{{"wallpaper", now.wallpaper}, {"mode", now.mode}};
      if (remembered_.is_ours(now.wallpaper)) {
        // A picture of an earlier run: what that run kept is the user's.
        const auto kept = remembered_.recall();
        user = kept.is_object() ? kept : nlohmann::json{{"wallpaper", ""}, {"mode", "none"}};
      }
      user_ = user;
      remembered_.keep(*user_);
    }
    return set_wallpaper(picture.whole_file.string(), "stretch");
  }

  void restore() override {
    if (!bus_ || !user_) return;
    // pcmanfm-qt names a plain colour "none" in its settings and "color" on its interface.
    std::string mode = user_->value("mode", "none");
    if (mode == "none") mode = "color";
    if (auto set = set_wallpaper(user_->value("wallpaper", ""), mode); !set) {
      std::fprintf(stderr, "Desktop picture failed: the user's wallpaper could not be put back: %s\n",
                   set.error().c_str());
      return;
    }
    remembered_.forget();
    user_.reset();
  }

 private:
  std::expected<bool, std::string> manages_desktop() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, bus_name, object_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, "desktopManagerEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        call_timeout_ms, nullptr, &error);
    if (!reply) return std::unexpected(fmt::format("pcmanfm-qt does not answer: {}", error_text(error)));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return enabled;
  }

  long owner_pid() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr,
        nullptr);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
  }

  std::expected<void, std::string> set_wallpaper(const std::string& file, const std::string& mode) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, interface, "setWallpaper",
                                                  g_variant_new("(ss)", file.c_str(), mode.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &error);
    if (!reply) return std::unexpected(fmt::format("pcmanfm-qt refused the wallpaper: {}", error_text(error)));
    g_variant_unref(reply);
    return {};
  }

  RememberedSetting remembered_;
  GDBusConnection* bus_ = nullptr;
  std::optional<nlohmann::json> user_;  // {"wallpaper": path or "", "mode": as pcmanfm-qt's settings name it}
};

}  // namespace

std::unique_ptr<PictureSetting> make_pcmanfm_qt_wallpaper(std::filesystem::path folder) {
  return std::make_unique<PcmanfmQtWallpaper>(std::move(folder));
}

}  // namespace morvane::gtk
