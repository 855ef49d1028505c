#include "platform/gtk/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>

#include "base/app_config.hpp"
#include "platform/core/tray_image.hpp"
#include "storage/atomic_file.hpp"

namespace morvane::gtk {
namespace {

// Symbolic first: GTK, GNOME Shell and KDE fall back to the name without "-symbolic" (the
// full-colour picture) where a panel asks for ordinary icons only.
constexpr const char* icon_name = "morvane-desktop-tray-symbolic";
constexpr const char* icons_folder = "icons";

// How long an X11 session may go without a StatusNotifierItem host before the XEmbed icon
// stands in. At login the program often starts before the panel; an XEmbed icon put up at
// once would stay beside the item the panel shows a moment later.
constexpr std::chrono::seconds status_icon_grace{8};

std::expected<void, std::string> write_picture(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // The tray host (another process) reads the picture, so it stays readable.
  auto written = write_file_atomically(path, bytes, AtomicWriteOptions{.mode = 0644});
  if (!written) return std::unexpected(std::move(written.error().system_message));
  return {};
}

std::expected<std::string, std::string> encode_png(const TrayImage& pixels) {
  static_assert(tray_image_size * 4 * tray_image_size == std::tuple_size_v<TrayImage>);
  GdkPixbuf* image = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray_image_size,
                                              tray_image_size, tray_image_size * 4, nullptr, nullptr);
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", &error, nullptr) != 0;
  g_object_unref(image);
  if (!encoded) {
    std::string text = error ? error->message : "cannot encode the tray image";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  std::string bytes(png, png_size);
  g_free(png);
  return bytes;
}

std::expected<void, std::string> write_tray_pictures(const std::filesystem::path& image_dir) {
  const auto files = tray_icon_files();
  if (auto written = write_picture(image_dir / files[0].folder / files[0].name, tray_symbolic_svg()); !written) {
    return written;
  }
  auto colour = encode_png(draw_tray_colour_image());
  if (!colour) return std::unexpected(colour.error());
  return write_picture(image_dir / files[1].folder / files[1].name, *colour);
}

// The indicator never puts up a status icon of its own: the library's fallback timer can fire
// after the item has already registered (a panel that restarts at login), and its icon then
// stays beside the item for good. `Tray` keeps the XEmbed icon itself.
void no_status_icon_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  indicator_class->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
}

GType indicator_type() {
  static const GType without_fallback = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "MorvaneIndicatorWithoutStatusIcon", sizeof(AppIndicatorClass), &no_status_icon_class_init,
      sizeof(AppIndicator), nullptr, GTypeFlags{});
  return without_fallback;
}

}  // namespace

std::vector<TrayIconFile> tray_icon_files() {
  const std::filesystem::path theme = std::filesystem::path(icons_folder) / "hicolor";
  return {{theme / "scalable" / "status", tray_symbolic_file_name}, {theme / "32x32" / "status", tray_colour_file_name}};
}

void MenuState::add(std::string id, GtkWidget* item) {
  std::lock_guard guard(mutex_);
  // A repeated id replaces the earlier widget: relabelling then reaches only the last one, while
  // clicks on both still resolve through ids_.
  items_.insert_or_assign(std::move(id), item);
}

void MenuState::relabel(const std::map<std::string, std::string>& labels) {
  std::lock_guard guard(mutex_);
  for (const auto& [id, label] : labels) {
    if (const auto found = items_.find(id); found != items_.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), label.c_str());
    }
  }
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const std::filesystem::path& image_dir,
                                                               const std::vector<TrayItem>& items,
                                                               Handler handler) {
  if (auto written = write_tray_pictures(image_dir); !written) return std::unexpected(written.error());
  const std::filesystem::path icons = image_dir / icons_folder;
  std::unique_ptr<Tray> tray(new Tray());
  tray->handler_ = std::move(handler);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    gtk_widget_show(widget);
    tray->ids_.emplace(widget, item.id);
    tray->menu_state_.add(item.id, widget);
    g_signal_connect(widget, "activate", G_CALLBACK(&Tray::on_activate), tray.get());
  }

  const std::string title(config::product_name);
  tray->indicator_ = APP_INDICATOR(g_object_new(indicator_type(), "id", "morvane-desktop", "category",
                                                "ApplicationStatus", "icon-name", icon_name,
                                                "icon-theme-path", icons.c_str(), nullptr));
  if (!tray->indicator_) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_icon_full(tray->indicator_, icon_name, title.c_str());
  app_indicator_set_title(tray->indicator_, title.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);

  // Only an X11 display can show an XEmbed icon; elsewhere the item simply waits for a host.
  tray->x11_ = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  if (tray->x11_) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    g_signal_connect(tray->indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&Tray::on_connection_changed), tray.get());
    tray->wait_for_host();
  }
  return tray;
}

Tray::~Tray() {
  if (grace_source_ != 0) g_source_remove(grace_source_);
  drop_status_icon();
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::on_activate(GtkWidget* item, void* data) {
  auto* self = static_cast<Tray*>(data);
  if (const auto found = self->ids_.find(item); found != self->ids_.end()) self->handler_(found->second);
}

void Tray::on_connection_changed(AppIndicator*, int is_connected, void* data) {
  auto* self = static_cast<Tray*>(data);
  self->registered_ = is_connected != 0;
  if (self->registered_) {
    if (self->grace_source_ != 0) g_source_remove(self->grace_source_);
    self->grace_source_ = 0;
    self->drop_status_icon();
  } else {
    // The host went away (a panel restarting): it usually comes back within the grace.
    self->wait_for_host();
  }
}

void Tray::wait_for_host() {
  if (grace_source_ != 0 || status_icon_) return;
  grace_source_ = g_timeout_add_seconds(static_cast<guint>(status_icon_grace.count()), &Tray::on_grace_over, this);
}

int Tray::on_grace_over(void* data) {
  auto* self = static_cast<Tray*>(data);
  self->grace_source_ = 0;
  if (!self->registered_) self->show_status_icon();
  return G_SOURCE_REMOVE;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void Tray::show_status_icon() {
  if (status_icon_) return;
  const std::string title(config::product_name);
  // No gtk_status_icon_set_name: it re-creates the docked window, which a panel shows as a
  // second icon for a moment, and for which GDK's event handling writes a Gdk-CRITICAL
  // (gdk_window_thaw_toplevel_updates) once the tray lets go of it, as i3bar's does on every
  // monitor change. The window's class is the program's name anyway.
  status_icon_ = gtk_status_icon_new_from_icon_name(icon_name);
  gtk_status_icon_set_title(status_icon_, title.c_str());
  gtk_status_icon_set_tooltip_text(status_icon_, title.c_str());
  g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&Tray::on_status_icon_menu), this);
  g_signal_connect(status_icon_, "activate", G_CALLBACK(&Tray::on_status_icon_activate), this);
  gtk_status_icon_set_visible(status_icon_, TRUE);
}

void Tray::drop_status_icon() {
  if (!status_icon_) return;
  g_signal_handlers_disconnect_by_data(status_icon_, this);
  g_object_unref(status_icon_);
  status_icon_ = nullptr;
}

void Tray::on_status_icon_menu(GtkStatusIcon* icon, unsigned button, unsigned time, void* data) {
  auto* self = static_cast<Tray*>(data);
  gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void Tray::on_status_icon_activate(GtkStatusIcon* icon, void* data) {
  on_status_icon_menu(icon, 1, gtk_get_current_event_time(), data);
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace morvane::gtk
