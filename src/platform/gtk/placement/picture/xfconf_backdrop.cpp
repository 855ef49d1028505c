// XFCE: xfdesktop draws each monitor's backdrop under its icons from the xfce4-desktop
// channel of xfconf, one picture per monitor and workspace:
// /backdrop/screen0/monitor<output>/workspace<n>/last-image. Set over xfconf's D-Bus
// interface.
#include <gio/gio.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/gtk/placement/picture/remembered.hpp"
#include "platform/gtk/placement/picture_setting.hpp"

namespace morvane::gtk {
namespace {

constexpr const char* bus_name = "org.xfce.Xfconf";
constexpr const char* object_path = "/org/xfce/Xfconf";
constexpr const char* interface = "org.xfce.Xfconf";
constexpr const char* channel = "xfce4-desktop";
constexpr int call_timeout_ms = 2000;
constexpr int stretched = 3;

// Frees the error it is given, so the caller must not use it again; null is accepted.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// `show` notes in `user_` what each property held before writing to it, and `restore` writes those
// values back. A monitor that drops out of the picture is put back earlier, by the next `show`,
// and its entries leave the map.
class XfconfBackdrop : public PictureSetting {
 public:
  explicit XfconfBackdrop(std::filesystem::path folder) : remembered_(std::move(folder), "xfconf-backdrop") {}
  ~XfconfBackdrop() override {
    if (bus_) g_object_unref(bus_);
  }
  // A copy would release the bus connection twice.
  XfconfBackdrop(const XfconfBackdrop&) = delete;
  XfconfBackdrop& operator=(const XfconfBackdrop&) = delete;

  std::string_view name() const override { return "xfconf"; }
  bool drawn_by_desktop_window() const override { return true; }

  std::expected<void, std::string> show(const Picture& picture) override {
    if (!bus_) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) return std::unexpected(error_text(error));
    }
    // One snapshot is taken before anything is set, so `remember` sees the values from before this
    // call's own writes.
    auto present = all_properties();
    if (!present) return std::unexpected(present.error());
    std::set<std::string> wanted;
    for (const auto& monitor : picture.monitors) {
      const std::string base = fmt::format("/backdrop/screen0/monitor{}/", monitor.connector);
      // A monitor with no settings yet still gets a picture on its first workspace; the set
      // absorbs the duplicate when that workspace is listed anyway.
      std::set<std::string> workspaces{"workspace0"};
      for (const auto& [key, value] : *present) {
        if (!key.starts_with(base)) continue;
        // For connector DP-1, the key "/backdrop/screen0/monitorDP-1/workspace2/last-image" leaves
        // "workspace2/last-image", which gives "workspace2". The slash that ends `base` keeps DP-1
        // from matching DP-10, and a key with no further slash names no workspace and is passed
        // over.
        const std::string rest = key.substr(base.size());
        if (const auto slash = rest.find('/'); slash != std::string::npos) workspaces.insert(rest.substr(0, slash));
      }
      for (const auto& workspace : workspaces) {
        const std::string image = base + workspace + "/last-image";
        const std::string style = base + workspace + "/image-style";
        // Both properties are remembered before either is set.
        remember(*present, image);
        remember(*present, style);
        // Only the image is listed as wanted, because the loop below handles each style together
        // with its image.
        wanted.insert(image);
        if (auto set = set_property(image, g_variant_new_string(monitor.file.c_str())); !set) return set;
        if (auto set = set_property(style, g_variant_new_int32(stretched)); !set) return set;
      }
    }
    // Monitors that no longer show a poster get the user's picture back.
    for (auto it = user_.begin(); it != user_.end();) {
      const bool image_key = it->first.ends_with("/last-image");
      // Cuts after the last slash, so ".../workspace0/last-image" becomes ".../workspace0/", to
      // which the style's name is added.
      const std::string stem = it->first.substr(0, it->first.rfind('/') + 1);
      if (!image_key || wanted.contains(it->first)) {
        ++it;
        continue;
      }
      put_back(it->first, it->second);
      changed_ = true;
      const std::string style = stem + "image-style";
      if (const auto found = user_.find(style); found != user_.end()) {
        put_back(style, found->second);
        // Erasing from a std::map leaves iterators to other elements valid, so `it` still points
        // at the image entry.
        user_.erase(found);
      }
      it = user_.erase(it);
    }
    keep();
    return {};
  }

  void restore() override {
    if (!bus_) return;
    for (const auto& [property, value] : user_) put_back(property, value);
    user_.clear();
    remembered_.forget();
  }

 private:
  struct Value {
    std::string text;    // as GVariant text, which `put_back` parses again
    std::string string;  // the string it holds, if it is one
  };

  std::expected<std::map<std::string, Value>, std::string> all_properties() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, interface, "GetAllProperties",
                                                  g_variant_new("(ss)", channel, "/backdrop"),
                                                  G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                                  nullptr, &error);
    std::map<std::string, Value> found;
    if (!reply) {
      // A channel with nothing under /backdrop yet answers with an error.
      if (error && g_dbus_error_is_remote_error(error)) {
        // This counts as success with an empty map: `show` then uses workspace0 for every monitor,
        // and `remember` notes the properties as unset.
        g_error_free(error);
        return found;
      }
      return std::unexpected(fmt::format("xfconf does not answer: {}", error_text(error)));
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{sv})", &iter);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key points into the reply and is copied by `emplace`, while each value comes with its
    // own reference, released at the end of the round.
    while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
      // TRUE adds type annotations where the text alone would be ambiguous, so an unsigned 5
      // prints as "uint32 5" and parses back to the same type. An empty string prints as two
      // quotes, which keeps it distinct from "" for unset.
      gchar* text = g_variant_print(value, TRUE);
      Value held{text, g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : ""};
      found.emplace(key, std::move(held));
      g_free(text);
      g_variant_unref(value);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }

  // The first time a property is changed, what it held (or that it was unset: "") is kept.
  void remember(const std::map<std::string, Value>& present, const std::string& property) {
    // Later calls find our own values in the snapshot, so the first one noted must stand.
    if (user_.contains(property)) return;
    if (!recalled_) {
      // Read once and before `keep` can overwrite the file with this run's values.
      recalled_ = true;
      earlier_ = remembered_.recall();
      if (!earlier_.is_object()) earlier_ = nlohmann::json::object();
    }
    const auto found = present.find(property);
    std::string value = found == present.end() ? "" : found->second.text;
    // A picture of an earlier run: what that run kept is the user's.
    if (found != present.end() && remembered_.is_ours(found->second.string)) {
      // When the earlier run kept nothing for this property, "" makes `put_back` reset it instead
      // of bringing an old poster back.
      value = earlier_.contains(property) && earlier_[property].is_string() ? earlier_[property].get<std::string>() : "";
    }
    user_.emplace(property, value);
    changed_ = true;
  }

  void keep() {
    // The map becomes a JSON object keyed by property, the form in which `remember` looks up
    // `earlier_` in the next run.
    if (changed_) remembered_.keep(nlohmann::json(user_));
    changed_ = false;
  }

  // The callers pass a newly made, floating value, which the argument tuple takes over, so neither
  // side releases it.
  std::expected<void, std::string> set_property(const std::string& property, GVariant* value) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, interface, "SetProperty",
                                                  g_variant_new("(ssv)", channel, property.c_str(), value), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (!reply) return std::unexpected(fmt::format("xfconf refused {}: {}", property, error_text(error)));
    g_variant_unref(reply);
    return {};
  }

  // Sets the property when the text parses and resets it when the text is empty or does not. No
  // expected type is given to the parser, as the text carries its own annotations. Errors are
  // ignored so that one refused property does not stop the rest.
  void put_back(const std::string& property, const std::string& value) {
    GVariant* parsed = value.empty() ? nullptr : g_variant_parse(nullptr, value.c_str(), nullptr, nullptr, nullptr);
    GVariant* reply = nullptr;
    if (parsed) {
      reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, interface, "SetProperty",
                                          g_variant_new("(ssv)", channel, property.c_str(), parsed), nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    } else {
      // FALSE limits the reset to this one property, leaving what lies beneath it alone.
      reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, interface, "ResetProperty",
                                          g_variant_new("(ssb)", channel, property.c_str(), FALSE), nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    }
    if (reply) g_variant_unref(reply);
  }

  RememberedSetting remembered_;
  GDBusConnection* bus_ = nullptr;
  std::map<std::string, std::string> user_;  // property -> its value as GVariant text, "" for unset
  nlohmann::json earlier_ = nlohmann::json::object();
  bool recalled_ = false;
  // Set when `user_` gains or loses an entry, so that repeated pictures on the same monitors do
  // not rewrite the file.
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<PictureSetting> make_xfconf_backdrop(std::filesystem::path folder) {
  return std::make_unique<XfconfBackdrop>(std::move(folder));
}

}  // namespace morvane::gtk
