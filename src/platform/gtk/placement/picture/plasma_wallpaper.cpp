// KDE Plasma: plasmashell's desktop window draws each screen's wallpaper under its icons,
// the image of the "org.kde.image" wallpaper plugin of that screen's desktop. Set through
// Plasma's scripting interface (org.kde.PlasmaShell.evaluateScript); the desktops are found
// by their screens' geometry.
#include <gio/gio.h>

#include <fmt/format.h>

#include "platform/gtk/placement/picture/remembered.hpp"
#include "platform/gtk/placement/picture_setting.hpp"

namespace morvane::gtk {
namespace {

// Every D-Bus call in evaluate goes to this name, object and interface.
constexpr const char* bus_name = "org.kde.plasmashell";
constexpr const char* object_path = "/PlasmaShell";
constexpr const char* interface = "org.kde.PlasmaShell";
constexpr int call_timeout_ms = 2000;  // a hung Plasma must not hold the main thread long

// What every screen's desktop shows now: [{x, y, plugin, image}].
constexpr const char* read_script = R"js(
var out = [];
var ds = desktops();
for (var i = 0; i < ds.length; ++i) {
  var d = ds[i];
  var g = screenGeometry(d.screen);
  d.currentConfigGroup = ["Wallpaper", "org.kde.image", "General"];
  out.push({x: g.x, y: g.y, plugin: d.wallpaperPlugin, image: d.readConfig("Image")});
}
print(JSON.stringify(out));
)js";

// Sets `wanted` ([{x, y, plugin, image}]) on the desktops of the screens at those places.
constexpr const char* write_script = R"js(
var ds = desktops();
for (var i = 0; i < ds.length; ++i) {
  var d = ds[i];
  var g = screenGeometry(d.screen);
  for (var j = 0; j < wanted.length; ++j) {
    var w = wanted[j];
    if (w.x !== g.x || w.y !== g.y) continue;
    if (w.plugin && d.wallpaperPlugin !== w.plugin) d.wallpaperPlugin = w.plugin;
    if (w.plugin !== "org.kde.image") continue;
    d.currentConfigGroup = ["Wallpaper", "org.kde.image", "General"];
    d.writeConfig("Image", w.image);
  }
}
)js";

// Takes over the error and frees it, so the caller must not use it afterwards. A null error still
// gives a text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Before a screen first gets a poster, `show` reads what it had into `user_`. An entry stays there
// while the screen carries a poster, and it is what `show` or `restore` later writes back through
// the same script.
class PlasmaWallpaper : public PictureSetting {
 public:
  explicit PlasmaWallpaper(std::filesystem::path folder) : remembered_(std::move(folder), "plasma-wallpaper") {}
  ~PlasmaWallpaper() override {
    if (bus_) g_object_unref(bus_);
  }
  // The class owns one reference to the bus connection, and a copy would release it a second time.
  PlasmaWallpaper(const PlasmaWallpaper&) = delete;
  PlasmaWallpaper& operator=(const PlasmaWallpaper&) = delete;

  std::string_view name() const override { return "org.kde.PlasmaShell"; }
  std::string_view service() const override { return bus_name; }
  bool drawn_by_desktop_window() const override { return true; }

  std::expected<void, std::string> show(const Picture& picture) override {
    // The connection is made at the first `show` and then reused. While it is null nothing can
    // have been written to Plasma, which is why `restore` returns early in that case.
    if (!bus_) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) return std::unexpected(error_text(error));
    }
    auto now = evaluate(read_script);
    if (!now) return std::unexpected(now.error());
    // With exceptions turned off, text that is not JSON parses to a discarded value. That is no
    // array either, so one test covers both a broken answer and one of another shape.
    auto screens = nlohmann::json::parse(*now, nullptr, false);
    if (!screens.is_array()) return std::unexpected(fmt::format("Plasma answered with no desktops: {}", *now));
    // The earlier run's record is read once, ahead of the first `keep`, which overwrites the file
    // it comes from.
    if (!recalled_) {
      recalled_ = true;
      earlier_ = remembered_.recall();
      if (!earlier_.is_array()) earlier_ = nlohmann::json::array();
    }
    nlohmann::json wanted = nlohmann::json::array();
    bool changed = false;
    for (const auto& monitor : picture.monitors) {
      const auto place = std::pair{monitor.frame.x, monitor.frame.y};
      bool known = false;
      for (const auto& screen : screens) {
        // Screens are matched by their top left corner alone: with monitors at 0,0 and 1920,0, the
        // second takes the entry whose x is 1920 and y is 0.
        if (screen.value("x", -1) != place.first || screen.value("y", -1) != place.second) continue;
        known = true;
        // Only the first sight of a place counts. On later calls the screen already shows a
        // poster, and reading it again would replace the user's picture with ours.
        if (!user_.contains(place)) {
          nlohmann::json user = {{"x", place.first}, {"y", place.second}, {"plugin", screen.value("plugin", "")},
                                 {"image", screen.value("image", "")}};
          if (remembered_.is_ours(user["image"].get<std::string>())) user = earlier_at(place);
          user_.emplace(place, user);
          changed = true;
        }
      }
      // This returns before the write script runs, so no screen is changed when one of them has no
      // desktop.
      if (!known) return std::unexpected(fmt::format("Plasma has no desktop on the screen at {},{}", place.first, place.second));
      // Naming the image plugin makes the write script switch a desktop that uses another one,
      // since only that plugin's Image entry is written.
      wanted.push_back({{"x", place.first}, {"y", place.second}, {"plugin", "org.kde.image"},
                        {"image", "file://" + monitor.file.string()}});
    }
    // Screens that no longer show a poster get the user's wallpaper back.
    for (auto it = user_.begin(); it != user_.end();) {
      const bool still = std::ranges::any_of(picture.monitors, [&](const PictureMonitor& monitor) {
        return monitor.frame.x == it->first.first && monitor.frame.y == it->first.second;
      });
      if (still) {
        ++it;
        continue;
      }
      // Put-backs join the posters in one list, so a single script call does both. If `user_`
      // holds 0,0 and 1920,0 but the picture has only 0,0, the list gets a poster for 0,0 and the
      // user's entry for 1920,0. The latter then leaves `user_`, and is read afresh if a poster
      // returns there.
      wanted.push_back(it->second);
      it = user_.erase(it);
      changed = true;
    }
    // The record goes to disk before Plasma is changed, so a run cut off after the write still
    // leaves the user's setting behind.
    if (changed) keep();
    // JSON text is also a valid JavaScript literal, so the list becomes the script's `wanted`
    // variable without further quoting.
    auto written = evaluate(fmt::format("var wanted = {};\n{}", wanted.dump(), write_script));
    if (!written) return std::unexpected(written.error());
    return {};
  }

  void restore() override {
    if (!bus_ || user_.empty()) return;
    nlohmann::json wanted = nlohmann::json::array();
    // Each stored value already has the x, y, plugin and image fields that the write script reads,
    // so it goes in as it is.
    for (const auto& [place, user] : user_) wanted.push_back(user);
    (void)evaluate(fmt::format("var wanted = {};\n{}", wanted.dump(), write_script));
    user_.clear();
    remembered_.forget();
  }

 private:
  // Finds what an earlier run kept for this place, for a screen that still shows that run's
  // poster.
  nlohmann::json earlier_at(std::pair<int, int> place) const {
    for (const auto& user : earlier_) {
      if (user.value("x", -1) == place.first && user.value("y", -1) == place.second) return user;
    }
    // Nothing kept: Plasma's default picture.
    return {{"x", place.first}, {"y", place.second}, {"plugin", "org.kde.image"}, {"image", ""}};
  }

  // The map is flattened to an array because its keys are number pairs, which a JSON object cannot
  // have. Each entry carries its own x and y, by which `earlier_at` finds it again.
  void keep() {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& [place, user] : user_) kept.push_back(user);
    remembered_.keep(kept);
  }

  // Blocks until Plasma answers or the time limit passes. The string returned is what the script
  // printed; the write script prints nothing, so its callers look only at success or failure.
  std::expected<std::string, std::string> evaluate(const std::string& script) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, interface, "evaluateScript",
                                                  g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (!reply) return std::unexpected(fmt::format("Plasma's scripting interface: {}", error_text(error)));
    // The pointer refers to memory inside the reply, so the text is copied before the reply is
    // released.
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string out = text ? text : "";
    g_variant_unref(reply);
    return out;
  }

  RememberedSetting remembered_;
  GDBusConnection* bus_ = nullptr;
  std::map<std::pair<int, int>, nlohmann::json> user_;  // by the screen's place
  nlohmann::json earlier_ = nlohmann::json::array();
  bool recalled_ = false;
};

}  // namespace

std::unique_ptr<PictureSetting> make_plasma_wallpaper(std::filesystem::path folder) {
  return std::make_unique<PlasmaWallpaper>(std::move(folder));
}

}  // namespace morvane::gtk
