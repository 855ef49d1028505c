/*
 * Puts posters on the desktop as its background picture: their windows stay unseen, their views
 * are snapshotted, and the drawings are composed into a picture handed to the PictureSetting.
 * Reveals, releases, the minute timer and retries all go through schedule, whose timer starts
 * take_drawings; the last snapshot to return runs show_picture. The numbers `told`,
 * `revealed_told` and `drawn_told` follow a change from the page to its drawing, and a poster is
 * current only when its drawing carries the newest one. Timers and snapshot callbacks refer back
 * to this object, so its end and the release of the last poster must settle them.
 */
#include "platform/gtk/placement/desktop_picture.hpp"

#include <gdk/gdkwayland.h>
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <wayland-client.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "platform/gtk/x11_property.hpp"
#include "storage/atomic_file.hpp"

namespace morvane::gtk {
namespace {

// A drawing is taken this long after its page reported a clean render, so that the frame
// the report describes is on screen in the view too.
constexpr unsigned settle_ms = 150;
// The page's clock turns at the full minute; its drawing is taken this long after.
constexpr gint64 after_minute_us = 1'200'000;
// Distance kept between an unseen window and the desktop's top left corner, which leaves room for
// a shadow.
constexpr int off_screen_gap = 256;
// The longest wait before a failed setting is tried again.
constexpr unsigned retry_bound_ms = 16'000;

// Empties both shapes, so the window neither shows a pixel nor takes a pointer event, though it
// stays mapped and its view goes on drawing.
void set_shaped_out(GdkWindow* native) {
  cairo_region_t* none = cairo_region_create();
  gdk_window_shape_combine_region(native, none, 0, 0);
  gdk_window_input_shape_combine_region(native, none, 0, 0);
  cairo_region_destroy(none);
}

// The size of the picture that spans the monitors. Two outputs of 1920x1080 side by side give
// max(1920, 1920 + 1920) = 3840 by 1080.
GdkRectangle root_bounds() {
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // Wayland has no root window of that size: the outputs' logical places span the desktop.
    GdkRectangle bounds{0, 0, 0, 0};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle frame;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &frame);
      bounds.width = std::max(bounds.width, frame.x + frame.width);
      bounds.height = std::max(bounds.height, frame.y + frame.height);
    }
    return bounds;
  }
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = gdk_screen_get_root_window(screen);
  return GdkRectangle{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
}

// The encoder delivers the file in pieces, which are joined here; write_png takes an empty result
// as a failure.
std::string png_bytes(cairo_surface_t* surface) {
  std::string bytes;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  return bytes;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, cairo_surface_t* surface) {
  const std::string bytes = png_bytes(surface);
  if (bytes.empty()) return std::unexpected(std::string("the picture could not be encoded"));
  // Rewritten every minute and read by the desktop at once: atomic, not durable.
  auto written = write_file_atomically(path, bytes, AtomicWriteOptions{.mode = 0600, .durable = false});
  if (!written) return std::unexpected(fmt::format("{}: {}", path.string(), written.error().system_message));
  return {};
}

// The X window id, or the protocol id of the Wayland surface; 0 when there is neither.
std::uint64_t window_number(GdkWindow* native) {
  if (GDK_IS_X11_WINDOW(native)) return GDK_WINDOW_XID(native);
  if (GDK_IS_WAYLAND_WINDOW(native)) {
    if (wl_surface* surface = gdk_wayland_window_get_wl_surface(native)) {
      return wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface));
    }
  }
  return 0;
}

// Paints `drawing` over `frame` of `target`, whose origin is at `origin`.
void paint_at(cairo_t* cr, cairo_surface_t* drawing, const GdkRectangle& frame, const GdkRectangle& origin) {
  const int width = cairo_image_surface_get_width(drawing);
  const int height = cairo_image_surface_get_height(drawing);
  if (width <= 0 || height <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, frame.x - origin.x, frame.y - origin.y);
  cairo_rectangle(cr, 0, 0, frame.width, frame.height);
  cairo_clip(cr);
  // A drawing in device pixels (a scaled display) is brought back to the frame's size.
  cairo_scale(cr, static_cast<double>(frame.width) / width, static_cast<double>(frame.height) / height);
  cairo_set_source_surface(cr, drawing, 0, 0);
  // The filter belongs to the source pattern, so it can only be set once the drawing has become
  // the source.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The frames, in root coordinates, of the window manager's viewable desktop-type clients
// that are not this program's.
std::vector<ScreenRect> desktop_clients(Display* display) {
  std::vector<ScreenRect> found;
  GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(display);
  const Window root = DefaultRootWindow(display);
  const Atom list_atom = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom desktop_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  // A listed client may close before it is asked about. Without the trap, the X error for its dead
  // window would end the program.
  gdk_x11_display_error_trap_push(gdk_display);
  for (const Window client : read_x11_longs(display, root, list_atom, XA_WINDOW).value_or(std::vector<unsigned long>{})) {
    if (gdk_x11_window_lookup_for_display(gdk_display, client) != nullptr) continue;
    XWindowAttributes attributes{};
    if (!has_window_type(display, client, desktop_atom) || !XGetWindowAttributes(display, client, &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame. Translating the client's own corner gives its place on the root.
    if (!XTranslateCoordinates(display, client, root, 0, 0, &x, &y, &child)) continue;
    found.push_back(ScreenRect{x, y, attributes.width, attributes.height});
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return found;
}

}  // namespace

// Travels with a snapshot request until WebKit answers. By then the picture or the window may be
// gone: `alive` is tested before `self` is used, and `window` serves only as a key into posters_.
// `serial` tells a new poster at a reused address from the one that was asked.
struct DesktopPicture::Snapshot {
  std::weak_ptr<int> alive;
  DesktopPicture* self;
  PageWindow* window;
  std::uint64_t serial;
  std::uint64_t told;
};

DesktopPicture::DesktopPicture(std::unique_ptr<PictureSetting> setting, std::filesystem::path folder)
    : setting_(std::move(setting)), folder_(std::move(folder)) {
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    // A desktop surface for KWin, as the shown posters there: in no Overview, no switcher.
    surfaces_ = std::make_unique<LayerSurface>(PlacementKind::desktop_layer_surface);
  } else {
    needs_desktop_window_ = setting_->drawn_by_desktop_window();
  }
  if (const std::string service(setting_->service()); !service.empty()) {
    // A service already on the bus is reported as well; on_service_appeared ignores that unless a
    // retry is waiting.
    service_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, service.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      &DesktopPicture::on_service_appeared, nullptr, this, nullptr);
  }
  // Errors are passed over here: a folder that cannot be used shows itself when a picture is
  // written to it.
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
  // Pictures of an earlier run are nobody's now.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("poster-") && entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

// The timers hold a bare pointer to this object, so they are removed first. Snapshots still out
// are not cancelled; they find `alive` expired and free what they carry. The setting is restored
// before the files go, so the desktop is not left pointing at a deleted picture.
DesktopPicture::~DesktopPicture() {
  if (service_watch_ != 0) g_bus_unwatch_name(service_watch_);
  if (timer_ != 0) g_source_remove(timer_);
  if (minute_timer_ != 0) g_source_remove(minute_timer_);
  if (retry_timer_ != 0) g_source_remove(retry_timer_);
  for (auto& [window, poster] : posters_) {
    if (poster.drawn) cairo_surface_destroy(poster.drawn);
  }
  if (showing_) setting_->restore();
  forget_old_files();
}

void DesktopPicture::prepare(PageWindow& poster) {
  Poster record;
  // A serial is not used twice, so a late snapshot for an earlier record of this window cannot be
  // taken for the new one.
  record.serial = next_serial_++;
  posters_[&poster] = record;
  if (minute_timer_ == 0) arm_minute();
  // Mapped at its first attachment, which names its output; painted never.
  if (surfaces_) return surfaces_->prepare(poster);
  GtkWindow* window = poster.window;
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  // Realizing creates the native window without mapping it. Override-redirect has to be set in
  // between, because a window manager decides at mapping whether to manage the window.
  gtk_widget_realize(GTK_WIDGET(window));
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    // No window manager places, frames, lists or stacks it: it is never meant to be seen.
    gdk_window_set_override_redirect(native, TRUE);
    set_shaped_out(native);
  }
  gtk_widget_show(GTK_WIDGET(window));
  grant_activity(poster);
}

std::expected<void, std::string> DesktopPicture::attach(PageWindow& poster, const Monitor& monitor) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  const GdkRectangle& frame = monitor.frame;
  if (surfaces_) {
    if (auto attached = surfaces_->attach(poster, monitor); !attached) return attached;
  } else {
    poster.frame = frame;
    gtk_widget_set_size_request(GTK_WIDGET(poster.view), frame.width, frame.height);
    // Off every monitor as well: compositors still draw a shadow around an unmanaged window,
    // shaped or not.
    gdk_window_move_resize(native, -frame.width - off_screen_gap, -frame.height - off_screen_gap, frame.width,
                           frame.height);
  }
  auto& record = posters_[&poster];
  record.monitor = monitor;
  // A drawing taken before the page has laid out at its new size is no poster of this
  // display: the desktop has it once the page reports it and the host reveals it again.
  record.current = false;
  // The new number also outdates a snapshot already on its way: it returns with an older one and
  // cannot make the poster current.
  record.told = ++tells_;
  return {};
}

void DesktopPicture::reveal(PageWindow& poster) {
  auto& record = posters_[&poster];
  record.revealed = true;
  // Fixes which state the page has reported drawing. If attach set `told` to 5, the reveal copies
  // 5 and the snapshot carries 5. Should page_told raise it to 6 meanwhile, 5 no longer matches
  // and the poster waits for its next reveal.
  record.revealed_told = record.told;
  schedule(settle_ms);
}

// Judges the picture, not the window. Besides this poster's own state it needs a setting in force
// without an error, so one failed round makes every poster count as not shown. The cast only
// serves the map's key type; nothing is changed through it.
bool DesktopPicture::shown(const PageWindow& poster) const {
  const auto found = posters_.find(const_cast<PageWindow*>(&poster));
  if (found == posters_.end()) return false;
  const auto& record = found->second;
  return poster.revealed && record.current && showing_ && !error_ && record.monitor &&
         setting_->shows_on(record.monitor->frame) && (!needs_desktop_window_ || record.drawn_over);
}

void DesktopPicture::stacking_changed(const SeenWatch& watch) {
  // Where the desktop draws the picture without a window of its own, `drawn_over` is not consulted
  // by shown and need not be kept.
  if (!needs_desktop_window_ || !watch.display()) return;
  const Stacking stacking = watch.stacking();
  GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(watch.display());
  // The desktop's own windows (caja's, xfdesktop's, plasmashell's) draw the picture whole,
  // whatever their visual: counted as opaque. Unframed ones are the root's children; a
  // window manager's frame may hold one a few levels down (KWin's does), so its clients
  // are read too.
  std::vector<StackedWindow> desktops;
  for (std::size_t i = 0; i < stacking.ids.size(); ++i) {
    StackedWindow window = stacking.windows[i];
    if (!window.viewable || !window.desktop_type || window.input_only) continue;
    if (gdk_x11_window_lookup_for_display(gdk_display, stacking.ids[i]) != nullptr) continue;  // ours
    window.desktop_type = window.translucent = window.shaped = false;
    desktops.push_back(window);
  }
  for (const ScreenRect& frame : desktop_clients(watch.display())) {
    StackedWindow window;
    window.frame = frame;
    window.viewable = true;
    desktops.push_back(window);
  }
  for (auto& [window, poster] : posters_) {
    if (!poster.monitor) continue;
    const GdkRectangle& frame = poster.monitor->frame;
    poster.drawn_over = fully_covered(ScreenRect{frame.x, frame.y, frame.width, frame.height}, desktops);
  }
}

void DesktopPicture::page_told(PageWindow& poster) {
  const auto found = posters_.find(&poster);
  if (found == posters_.end()) return;
  // What the desktop shows is old until the page has reported drawing what it was told,
  // and the host reveals it again.
  found->second.told = ++tells_;
  found->second.current = false;
}

void DesktopPicture::release(PageWindow& poster) {
  const auto found = posters_.find(&poster);
  if (found == posters_.end()) return;
  if (found->second.drawn) cairo_surface_destroy(found->second.drawn);
  posters_.erase(found);
  if (posters_.empty()) {
    // With no poster left, nothing may start another round. A snapshot still out finds no record,
    // and show_picture then hands nothing to the setting.
    if (timer_ != 0) g_source_remove(timer_);
    if (minute_timer_ != 0) g_source_remove(minute_timer_);
    if (retry_timer_ != 0) g_source_remove(retry_timer_);
    timer_ = minute_timer_ = retry_timer_ = 0;
    failures_ = 0;
    if (showing_) setting_->restore();
    showing_ = false;
    error_.reset();
    forget_old_files();
    return;
  }
  schedule(0);  // the display it showed on goes back to what it showed before
}

// Asks for a new round of drawings, one round at a time. While snapshots are out the wish is only
// noted, and on_snapshot schedules again after the last. A waiting timer is replaced, so requests
// close together share a round: reveals at 0 and 100 ms lead to one at 250 ms.
void DesktopPicture::schedule(unsigned delay_ms) {
  if (snapshots_out_ > 0) {
    again_ = true;
    return;
  }
  // The setting failed: the next try waits its turn, and takes whatever is new by then.
  if (retry_timer_ != 0) return;
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = g_timeout_add(delay_ms, &DesktopPicture::on_timer, this);
}

gboolean DesktopPicture::on_timer(gpointer data) {
  auto* self = static_cast<DesktopPicture*>(data);
  self->timer_ = 0;
  self->take_drawings();
  return G_SOURCE_REMOVE;
}

void DesktopPicture::retry_later() {
  if (retry_timer_ != 0) return;
  // The waits are 500, 1000, 2000, 4000, 8000 and 16000 ms, then 16000 each time. Capping the
  // shift at 5 keeps it in range however often the setting fails.
  const unsigned shift = std::min(failures_, 5U);
  ++failures_;
  const unsigned wait_ms = std::min(retry_bound_ms, 500U << shift);
  retry_timer_ = g_timeout_add(wait_ms, &DesktopPicture::on_retry, this);
}

gboolean DesktopPicture::on_retry(gpointer data) {
  auto* self = static_cast<DesktopPicture*>(data);
  // Must be cleared before the call below, since schedule does nothing while a retry is pending.
  self->retry_timer_ = 0;
  self->schedule(0);
  return G_SOURCE_REMOVE;
}

// Cuts the wait short when the service the setting depends on comes up, and starts the waits from
// the shortest again.
void DesktopPicture::on_service_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<DesktopPicture*>(data);
  if (self->retry_timer_ == 0) return;  // nothing is waiting for it
  g_source_remove(self->retry_timer_);
  self->retry_timer_ = 0;
  self->failures_ = 0;
  self->schedule(settle_ms);
}

void DesktopPicture::arm_minute() {
  const gint64 now = g_get_real_time();
  const gint64 minute = 60'000'000;
  // At 20 s past the minute this gives 40 + 1.2 = 41.2 s. Each wait is worked out anew from the
  // wall clock, so late timers do not add up.
  const gint64 wait_us = minute - now % minute + after_minute_us;
  minute_timer_ = g_timeout_add(static_cast<guint>(wait_us / 1000), &DesktopPicture::on_minute, this);
}

gboolean DesktopPicture::on_minute(gpointer data) {
  auto* self = static_cast<DesktopPicture*>(data);
  self->minute_timer_ = 0;
  self->arm_minute();
  self->schedule(0);
  return G_SOURCE_REMOVE;
}

// Asks each revealed view for its drawing. The answers come later through the main loop, and the
// count of those still out tells on_snapshot which is the last. With nothing revealed, the round
// ends here.
void DesktopPicture::take_drawings() {
  for (auto& [window, poster] : posters_) {
    if (!poster.revealed || !window->view) continue;
    ++snapshots_out_;
    // The request carries `revealed_told`, not `told`: a page told something since its reveal may
    // still show the old state, and its drawing must not pass for the new one.
    auto* request = new Snapshot{alive_, this, window, poster.serial, poster.revealed_told};
    webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &DesktopPicture::on_snapshot, request);
  }
}

void DesktopPicture::on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> request(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* drawing = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Comes before any use of `self`, which may be destroyed. The result has been collected by then,
  // so the drawing or error in hand still has to be freed.
  if (request->alive.expired()) {
    if (drawing) cairo_surface_destroy(drawing);
    if (error) g_error_free(error);
    return;
  }
  DesktopPicture* self = request->self;
  --self->snapshots_out_;
  const auto found = self->posters_.find(request->window);
  if (drawing && found != self->posters_.end() && found->second.serial == request->serial) {
    if (found->second.drawn) cairo_surface_destroy(found->second.drawn);
    found->second.drawn = drawing;
    found->second.drawn_told = request->told;
    // The record owns the drawing now; clearing the pointer keeps the line below from destroying
    // it. A drawing nobody took is freed there.
    drawing = nullptr;
  }
  if (drawing) cairo_surface_destroy(drawing);
  if (error) {
    // The poster keeps its earlier drawing, if it has one, and the round goes on with that.
    self->error_ = fmt::format("the poster's drawing could not be taken: {}", error->message);
    g_error_free(error);
  }
  if (self->snapshots_out_ > 0) return;
  self->show_picture();
  if (self->again_) {
    self->again_ = false;
    self->schedule(settle_ms);
  }
}

// Composes the newest drawings into one picture, writes files if the setting reads them, and hands
// the result over. A failure on the way removes this round's files and leaves the next try to
// retry_later.
void DesktopPicture::show_picture() {
  Picture picture;
  picture.bounds = root_bounds();
  if (picture.bounds.width < 1 || picture.bounds.height < 1) return;
  const std::uint64_t round = ++round_;
  // Each round has names of its own, so the files the desktop may still be reading are not
  // overwritten. Round 3 of process 4711 writes poster-4711-3-0.png for its first monitor and
  // poster-4711-3.png for the whole.
  const std::string stem = fmt::format("poster-{}-{}", getpid(), round);
  cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.bounds.width, picture.bounds.height);
  cairo_t* cr = cairo_create(whole);
  // Black remains wherever no poster is painted: on monitors without one and in gaps between
  // monitors of unequal size.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  std::vector<std::filesystem::path> files;
  std::optional<std::string> failure;
  for (auto& [window, poster] : posters_) {
    if (!poster.revealed || !poster.drawn || !poster.monitor) continue;
    const GdkRectangle& frame = poster.monitor->frame;
    paint_at(cr, poster.drawn, frame, picture.bounds);
    PictureMonitor shown{poster.monitor->connector, frame, {}};
    if (setting_->reads_files()) {
      shown.file = folder_ / fmt::format("{}-{}.png", stem, files.size());
      cairo_surface_t* alone = cairo_image_surface_create(CAIRO_FORMAT_RGB24, frame.width, frame.height);
      cairo_t* own = cairo_create(alone);
      // With the frame as its own origin the shift is zero, so the drawing starts at the corner of
      // this monitor's file.
      paint_at(own, poster.drawn, frame, frame);
      cairo_destroy(own);
      cairo_surface_flush(alone);
      if (auto written = write_png(shown.file, alone); !written) failure = written.error();
      cairo_surface_destroy(alone);
      files.push_back(shown.file);
    }
    picture.monitors.push_back(std::move(shown));
  }
  cairo_destroy(cr);
  cairo_surface_flush(whole);
  // Lent, not given: the surface is destroyed as soon as `show` has returned.
  picture.whole = whole;
  if (setting_->reads_files() && !failure) {
    picture.whole_file = folder_ / (stem + ".png");
    if (auto written = write_png(picture.whole_file, whole); !written) failure = written.error();
    files.push_back(picture.whole_file);
  }
  if (!failure && !picture.monitors.empty()) {
    if (auto outcome = setting_->show(picture); !outcome) failure = outcome.error();
  }
  cairo_surface_destroy(whole);
  // Names are recorded even for a failed round, whose files are deleted below; removing a missing
  // file later does no harm.
  files_.insert(files_.end(), files.begin(), files.end());
  if (failure) {
    // A repeated failure with the same text is printed once, not at every retry.
    if (error_ != failure) std::fprintf(stderr, "Desktop picture failed: %s\n", failure->c_str());
    error_ = failure;
    for (const auto& file : files) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    retry_later();
    return;
  }
  if (picture.monitors.empty()) return;
  failures_ = 0;
  error_.reset();
  showing_ = true;
  for (auto& [window, poster] : posters_) {
    // A drawing older than what the page was last told is on the desktop too, but its poster does
    // not count as current.
    poster.current = poster.revealed && poster.drawn && poster.drawn_told == poster.told;
  }
  // The desktop may still be reading the picture before; older ones go.
  while (files_.size() > 2 * files.size() + 2) {
    std::error_code ignored;
    std::filesystem::remove(files_.front(), ignored);
    files_.erase(files_.begin());
  }
}

void DesktopPicture::forget_old_files() {
  for (const auto& file : files_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  files_.clear();
}

// `visible` and `presented` both come from shown, because the window itself stays out of sight and
// only the picture can be seen. The level and behaviour numbers are constants, not read from the
// window.
std::expected<nlohmann::json, std::string> DesktopPicture::diagnostic(PageWindow& poster) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(poster.window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  const bool is_shown = shown(poster);
  const GdkRectangle& frame = poster.frame;
  return nlohmann::json{
      {"windowNumber", window_number(native)},
      {"level", -2},
      {"desktopIconLevel", -1},
      {"ignoresMouseEvents", true},
      {"isKeyWindow", false},
      {"visible", is_shown},
      {"presented", is_shown},
      {"collectionBehavior", 81},
      {"frame", {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}},
      {"placement", placement_name(kind())},
      {"pictureSetting", setting_->name()},
      {"pictureError", error_ ? nlohmann::json(*error_) : nlohmann::json(nullptr)},
  };
}

}  // namespace morvane::gtk
