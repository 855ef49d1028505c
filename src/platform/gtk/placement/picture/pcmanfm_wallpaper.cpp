// LXDE: pcmanfm's desktop, one window per monitor, draws the wallpaper under its icons from
// that monitor's own setting (~/.config/pcmanfm/<profile>/desktop-items-<n>.conf), which it
// reads only when it makes the window. From outside only the first monitor's picture can be
// changed: a second pcmanfm started with --set-wallpaper hands it to the running one. In
// "screen" mode that monitor shows its place in one picture spanning the X screen, and
// pcmanfm makes the same picture the root window's, which shows wherever pcmanfm has no
// desktop window (pcmanfm 1.3 makes none for a monitor that comes back after it started).
// The other monitors keep what pcmanfm draws there, and `shows_on` says so.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "platform/gtk/placement/picture/command_line.hpp"
#include "platform/gtk/placement/picture/remembered.hpp"
#include "platform/gtk/placement/picture_setting.hpp"
#include "platform/gtk/x11_property.hpp"

namespace morvane::gtk {
namespace {

// pcmanfm's second start only hands its arguments over and ends; one that hangs is killed.
constexpr std::chrono::milliseconds run_limit{3000};
// pcmanfm's wallpaper modes, as its settings write them by number.
constexpr std::array<std::string_view, 7> mode_names{"color", "stretch", "fit", "center", "tile", "crop", "screen"};

struct PcmanfmDesktop {
  Window id = 0;
  GdkRectangle frame{};
  long pid = 0;
};

std::optional<unsigned long> cardinal(Display* display, Window window, Atom property) {
  return read_x11_long(display, window, property, XA_CARDINAL);
}

bool is_desktop_type(Display* display, Window window) {
  return has_window_type(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False));
}

// pcmanfm's mapped desktop windows, found in the window tree (a window manager frames them).
void find_desktops(Display* display, Window root, Window window, int depth, std::vector<PcmanfmDesktop>& found) {
  Window parent = 0, top = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &top, &parent, &children, &count) == 0) return;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned i = 0; i < count; ++i) {
    const Window child = children[i];
    XClassHint hint{nullptr, nullptr};
    bool ours = false;
    if (XGetClassHint(display, child, &hint) != 0) {
      ours = hint.res_name && g_ascii_strcasecmp(hint.res_name, "pcmanfm") == 0;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    XWindowAttributes attributes{};
    if (ours && XGetWindowAttributes(display, child, &attributes) != 0 && attributes.map_state == IsViewable &&
        is_desktop_type(display, child)) {
      int x = 0, y = 0;
      Window ignored = 0;
      XTranslateCoordinates(display, child, root, 0, 0, &x, &y, &ignored);
      const Atom pid = XInternAtom(display, "_NET_WM_PID", False);
      found.push_back({child, GdkRectangle{x, y, attributes.width, attributes.height},
                       static_cast<long>(cardinal(display, child, pid).value_or(0))});
      continue;
    }
    if (depth < 2) find_desktops(display, root, child, depth + 1, found);
  }
}

bool overlap(const GdkRectangle& a, const GdkRectangle& b) {
  GdkRectangle both;
  return gdk_rectangle_intersect(&a, &b, &both) && both.width > 0 && both.height > 0;
}

bool same(const GdkRectangle& a, const GdkRectangle& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string mode_name(const std::string& value) {
  if (value.size() == 1 && value[0] >= '0' && value[0] < static_cast<char>('0' + mode_names.size())) {
    return std::string(mode_names[static_cast<std::size_t>(value[0] - '0')]);
  }
  return std::ranges::find(mode_names, value) != mode_names.end() ? value : "color";
}

class PcmanfmWallpaper : public PictureSetting {
 public:
  explicit PcmanfmWallpaper(std::filesystem::path folder) : remembered_(std::move(folder), "pcmanfm-wallpaper") {
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
      gdk_display_ = display;
      display_ = GDK_DISPLAY_XDISPLAY(display);
    }
  }

  std::string_view name() const override { return "pcmanfm"; }

  std::expected<void, std::string> show(const Picture& picture) override {
    if (!display_) return std::unexpected(std::string("not an X11 display"));
    const auto desktops = desktops_now();
    if (desktops.empty()) return std::unexpected(std::string("pcmanfm shows no desktop here (pcmanfm --desktop)"));
    // pcmanfm makes its desktop windows monitor by monitor: its first one, which the
    // second start's picture goes to, is the oldest.
    const auto first = std::ranges::min_element(desktops, {}, &PcmanfmDesktop::id);
    if (!user_) {
      auto user = read_user_setting(profile_of(first->pid, "default"));
      if (remembered_.is_ours(user.value("wallpaper", ""))) {
        // A picture of an earlier run: what that run kept is the user's.
        const auto kept = remembered_.recall();
        user = kept.is_object() ? kept : nlohmann::json{{"wallpaper", ""}, {"mode", "color"}};
      }
      user_ = user;
      remembered_.keep(*user_);
      user_root_ = root_pixmap();
    }
    if (auto ran = run_pcmanfm({"--set-wallpaper", picture.whole_file.string(), "--wallpaper-mode", "screen"}); !ran) {
      return ran;
    }
    // With a picture per workspace pcmanfm takes ours for the current one only: another
    // workspace shows the user's until the next picture.
    shown_workspace_.reset();
    if (!user_->value("common", true)) shown_workspace_ = current_workspace();
    shown_on_.clear();
    for (const auto& monitor : picture.monitors) {
      const bool under_first = overlap(first->frame, monitor.frame);
      const bool under_none = std::ranges::none_of(
          desktops, [&](const PcmanfmDesktop& desktop) { return overlap(desktop.frame, monitor.frame); });
      if (under_first || under_none) shown_on_.push_back(monitor.frame);
    }
    return {};
  }

  void restore() override {
    if (!user_) return;
    shown_on_.clear();
    // Without pcmanfm's desktop a second start would become pcmanfm itself: the user's
    // setting stays kept for a later run, which finds our picture in pcmanfm's settings.
    if (!display_ || desktops_now().empty()) return;
    std::vector<std::string> args;
    const std::string wallpaper = user_->value("wallpaper", "");
    if (!wallpaper.empty()) args.insert(args.end(), {"--set-wallpaper", wallpaper});
    args.insert(args.end(), {"--wallpaper-mode", mode_name(user_->value("mode", "color"))});
    if (auto ran = run_pcmanfm(args); !ran) {
      std::fprintf(stderr, "Desktop picture failed: the user's wallpaper could not be put back: %s\n",
                   ran.error().c_str());
      return;
    }
    // A plain colour is drawn in pcmanfm's windows only: the root, which shows where pcmanfm
    // has no desktop window, would keep the poster pcmanfm last put there.
    if (mode_name(user_->value("mode", "color")) == "color") clear_root(user_->value("colour", "#000000"));
    remembered_.forget();
    user_.reset();
  }

  bool shows_on(const GdkRectangle& frame) const override {
    if (shown_workspace_ && current_workspace() != *shown_workspace_) return false;
    return std::ranges::any_of(shown_on_, [&](const GdkRectangle& shown) { return same(shown, frame); });
  }

 private:
  unsigned long current_workspace() const {
    const Atom current = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
    return cardinal(display_, DefaultRootWindow(display_), current).value_or(0);
  }

  Pixmap root_pixmap() {
    const Atom property = XInternAtom(display_, "_XROOTPMAP_ID", False);
    return static_cast<Pixmap>(read_x11_long(display_, DefaultRootWindow(display_), property, XA_PIXMAP).value_or(None));
  }

  // The root back to the user's colour once pcmanfm has put a picture of ours there.
  void clear_root(const std::string& colour) {
    if (root_pixmap() == user_root_) return;
    GdkRGBA parsed{0, 0, 0, 1};
    if (!gdk_rgba_parse(&parsed, colour.c_str())) parsed = GdkRGBA{0, 0, 0, 1};
    const Window root = DefaultRootWindow(display_);
    const auto channel = [](double value, int shift) {
      return static_cast<unsigned long>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5) << shift;
    };
    gdk_x11_display_error_trap_push(gdk_display_);
    // A TrueColor root, as every X server today has.
    XSetWindowBackground(display_, root, channel(parsed.red, 16) | channel(parsed.green, 8) | channel(parsed.blue, 0));
    XDeleteProperty(display_, root, XInternAtom(display_, "_XROOTPMAP_ID", False));
    XDeleteProperty(display_, root, XInternAtom(display_, "ESETROOT_PMAP_ID", False));
    XClearWindow(display_, root);
    XSync(display_, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

  std::vector<PcmanfmDesktop> desktops_now() {
    std::vector<PcmanfmDesktop> found;
    gdk_x11_display_error_trap_push(gdk_display_);
    const Window root = DefaultRootWindow(display_);
    find_desktops(display_, root, root, 0, found);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    return found;
  }

  // What the first monitor's desktop shows now: its own settings, else the profile's
  // defaults for every monitor, the user's before the system's.
  nlohmann::json read_user_setting(const std::string& profile) {
    std::vector<std::pair<std::filesystem::path, const char*>> sources;
    const std::filesystem::path own = std::filesystem::path(g_get_user_config_dir()) / "pcmanfm" / profile;
    sources.emplace_back(own / "desktop-items-0.conf", "*");
    sources.emplace_back(own / "pcmanfm.conf", "desktop");
    for (const gchar* const* dir = g_get_system_config_dirs(); dir && *dir; ++dir) {
      sources.emplace_back(std::filesystem::path(*dir) / "pcmanfm" / profile / "pcmanfm.conf", "desktop");
    }
    for (const auto& [path, group] : sources) {
      GKeyFile* file = g_key_file_new();
      const bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                          g_key_file_has_key(file, group, "wallpaper_mode", nullptr);
      if (!loaded) {
        g_key_file_free(file);
        continue;
      }
      const auto text = [&](const std::string& key) {
        gchar* value = g_key_file_get_string(file, group, key.c_str(), nullptr);
        std::string out = value ? value : "";
        g_free(value);
        return out;
      };
      GError* missing = nullptr;
      const bool common = g_key_file_get_boolean(file, group, "wallpaper_common", &missing) || missing;
      if (missing) g_error_free(missing);
      // With a picture per workspace, the current workspace's.
      std::string wallpaper = text("wallpaper");
      if (!common) wallpaper = text(fmt::format("wallpaper{}", current_workspace()));
      const std::string colour = text("desktop_bg");
      nlohmann::json setting{{"wallpaper", wallpaper},
                             {"mode", mode_name(text("wallpaper_mode"))},
                             {"common", common},
                             {"colour", colour.empty() ? "#000000" : colour}};
      g_key_file_free(file);
      return setting;
    }
    return {{"wallpaper", ""}, {"mode", "color"}};
  }

  std::expected<void, std::string> run_pcmanfm(const std::vector<std::string>& args) {
    gchar* found = g_find_program_in_path("pcmanfm");
    if (!found) return std::unexpected(std::string("pcmanfm is not installed"));
    const std::filesystem::path program(found);
    g_free(found);
    auto ran = run_child(program, args, run_limit);
    if (!ran) return std::unexpected(fmt::format("pcmanfm: {}", ran.error()));
    if (ran->exit_status != 0) return std::unexpected(fmt::format("pcmanfm ended with status {}", ran->exit_status));
    return {};
  }

  RememberedSetting remembered_;
  GdkDisplay* gdk_display_ = nullptr;
  Display* display_ = nullptr;
  // {"wallpaper": path or "", "mode": pcmanfm's mode name, "common": one picture for every
  // workspace, "colour": the desktop's background}
  std::optional<nlohmann::json> user_;
  std::vector<GdkRectangle> shown_on_;  // the monitors the last picture reaches
  Pixmap user_root_ = None;             // the root's picture before ours
  std::optional<unsigned long> shown_workspace_;  // with a picture per workspace, where ours went
};

}  // namespace

std::unique_ptr<PictureSetting> make_pcmanfm_wallpaper(std::filesystem::path folder) {
  return std::make_unique<PcmanfmWallpaper>(std::move(folder));
}

}  // namespace morvane::gtk
