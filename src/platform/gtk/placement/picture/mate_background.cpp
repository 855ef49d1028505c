// MATE: the wallpaper is org.mate.background's picture, which caja's desktop window draws
// under its icons (or MATE's settings daemon on the root, without caja). One picture covers
// every monitor ("spanned").
#include <gio/gio.h>

#include <fmt/format.h>

#include "platform/gtk/placement/picture/remembered.hpp"
#include "platform/gtk/placement/picture_setting.hpp"

namespace morvane::gtk {
namespace {

constexpr const char* schema_id = "org.mate.background";

// The setting goes to dconf over the session bus from dconf's own thread; at quit the
// program would end before it left. It gets a moment, never more (g_settings_sync waits
// without a limit).
void let_writes_out() {
  g_usleep(300'000);
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

class MateBackground : public PictureSetting {
 public:
  explicit MateBackground(std::filesystem::path folder) : remembered_(std::move(folder), "mate-background") {}
  ~MateBackground() override {
    if (settings_) g_object_unref(settings_);
  }
  MateBackground(const MateBackground&) = delete;
  MateBackground& operator=(const MateBackground&) = delete;

  std::string_view name() const override { return schema_id; }
  bool drawn_by_desktop_window() const override { return true; }

  std::expected<void, std::string> show(const Picture& picture) override {
    if (!settings_) {
      GSettingsSchemaSource* source = g_settings_schema_source_get_default();
      GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
      if (!schema) return std::unexpected(fmt::format("the settings schema {} is not installed", schema_id));
      g_settings_schema_unref(schema);
      settings_ = g_settings_new(schema_id);
    }
    if (!user_) {
      gchar* file = g_settings_get_string(settings_, "picture-filename");
      gchar* options = g_settings_get_string(settings_, "picture-options");
      // A picture of an earlier run: what that run kept is the user's (or, with nothing kept,
      // the desktop's default).
      user_ = remembered_.is_ours(file) ? remembered_.recall()
                                        : nlohmann::json{{"picture-filename", file}, {"picture-options", options}};
      remembered_.keep(*user_);
      g_free(file);
      g_free(options);
    }
    g_settings_delay(settings_);
    g_settings_set_string(settings_, "picture-options", "spanned");
    g_settings_set_string(settings_, "picture-filename", picture.whole_file.c_str());
    g_settings_apply(settings_);
    return {};
  }

  void restore() override {
    if (!settings_ || !user_) return;
    g_settings_delay(settings_);
    for (const char* key : {"picture-filename", "picture-options"}) {
      if (user_->is_object() && (*user_)[key].is_string()) {
        g_settings_set_string(settings_, key, (*user_)[key].get<std::string>().c_str());
      } else {
        g_settings_reset(settings_, key);
      }
    }
    g_settings_apply(settings_);
    let_writes_out();
    remembered_.forget();
    user_.reset();
  }

 private:
  RememberedSetting remembered_;
  GSettings* settings_ = nullptr;
  std::optional<nlohmann::json> user_;
};

}  // namespace

std::unique_ptr<PictureSetting> make_mate_background(std::filesystem::path folder) {
  return std::make_unique<MateBackground>(std::move(folder));
}

}  // namespace morvane::gtk
