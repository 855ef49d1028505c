#include "platform/gtk/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/app_config.hpp"
#include "platform/core/tray_image.hpp"
#include "storage/atomic_file.hpp"

namespace morvane::gtk {
namespace {

constexpr const char* icon_name = "morvane-desktop-tray";
static_assert(tray_image_file_name == std::string_view("morvane-desktop-tray.png"), "the icon is looked up by name");

std::expected<void, std::string> write_tray_png(const std::filesystem::path& path) {
  static_assert(tray_image_size * 4 * tray_image_size == std::tuple_size_v<TrayImage>);
  const TrayImage pixels = draw_tray_image();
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
  // The tray host (another process) reads the picture, so it stays readable.
  auto written = write_file_atomically(path, std::string_view(png, png_size), AtomicWriteOptions{.mode = 0644});
  g_free(png);
  if (!written) return std::unexpected(std::move(written.error().system_message));
  return {};
}

// Without a tray host (a StatusNotifierWatcher) the indicator falls back to an XEmbed status
// icon, which only an X11 display can show. Elsewhere the icon simply waits for a host.
void no_status_icon_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = nullptr;
  indicator_class->unfallback = nullptr;
}

GType indicator_type() {
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) return APP_INDICATOR_TYPE;
  static const GType without_fallback = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "MorvaneIndicatorWithoutStatusIcon", sizeof(AppIndicatorClass), &no_status_icon_class_init,
      sizeof(AppIndicator), nullptr, GTypeFlags{});
  return without_fallback;
}

}  // namespace

void MenuState::add(std::string id, GtkWidget* item) {
  std::lock_guard guard(mutex_);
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
  if (auto written = write_tray_png(image_dir / tray_image_file_name); !written) {
    return std::unexpected(written.error());
  }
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
                                                "icon-theme-path", image_dir.c_str(), nullptr));
  if (!tray->indicator_) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_icon_full(tray->indicator_, icon_name, title.c_str());
  app_indicator_set_title(tray->indicator_, title.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::on_activate(GtkWidget* item, void* data) {
  auto* self = static_cast<Tray*>(data);
  if (const auto found = self->ids_.find(item); found != self->ids_.end()) self->handler_(found->second);
}

}  // namespace morvane::gtk
