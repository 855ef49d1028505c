#include "platform/gtk/wayland_outputs.hpp"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/gtk/wayland_queue.hpp"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace morvane::gtk {

struct WaylandOutputs::Described {
  ~Described() {
    if (xdg) zxdg_output_v1_destroy(xdg);
  }
  zxdg_output_v1* xdg = nullptr;
  OutputNames names;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

namespace {

// The compositor is on this machine and answers at once; the limit only guards a hung one.
constexpr std::chrono::milliseconds answer_limit{1000};

void on_global(void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
  auto** manager = static_cast<zxdg_output_manager_v1**>(data);
  // Names arrive from version 2 on.
  if (*manager == nullptr && std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
    *manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener registry_listener{&on_global, &on_global_remove};

using Described = WaylandOutputs::Described;
void on_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  static_cast<Described*>(data)->position.emplace(x, y);
}
void on_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  static_cast<Described*>(data)->size.emplace(width, height);
}
void on_done(void*, zxdg_output_v1*) {}
void on_name(void* data, zxdg_output_v1*, const char* name) { static_cast<Described*>(data)->names.connector = name; }
void on_description(void* data, zxdg_output_v1*, const char* text) {
  static_cast<Described*>(data)->names.description = text;
}
constexpr zxdg_output_v1_listener output_listener{&on_position, &on_size, &on_done, &on_name, &on_description};

}  // namespace

WaylandOutputs::WaylandOutputs(GdkDisplay* display) : gdk_display_(display) {
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  queue_ = std::make_unique<WaylandQueue>(gdk_wayland_display_get_wl_display(display));
  registry_ = wl_display_get_registry(queue_->proxy());
  wl_registry_add_listener(registry_, &registry_listener, &manager_);
  (void)queue_->roundtrip(answer_limit);  // without an answer, outputs go by GDK's facts alone
  removed_handler_ = g_signal_connect(display, "monitor-removed", G_CALLBACK(&WaylandOutputs::on_monitor_removed), this);
}

WaylandOutputs::~WaylandOutputs() {
  if (removed_handler_ != 0) g_signal_handler_disconnect(gdk_display_, removed_handler_);
  outputs_.clear();
  if (manager_) zxdg_output_manager_v1_destroy(manager_);
  if (registry_) wl_registry_destroy(registry_);
}

// GDK drops its wl_output with the monitor; a later output may be given the same address.
void WaylandOutputs::on_monitor_removed(GdkDisplay*, GdkMonitor* monitor, gpointer self) {
  if (!GDK_IS_WAYLAND_MONITOR(monitor)) return;
  static_cast<WaylandOutputs*>(self)->outputs_.erase(gdk_wayland_monitor_get_wl_output(monitor));
}

OutputNames WaylandOutputs::names(GdkMonitor* monitor) {
  if (!manager_ || !GDK_IS_WAYLAND_MONITOR(monitor)) return {};
  wl_output* output = gdk_wayland_monitor_get_wl_output(monitor);
  if (!output) return {};
  auto found = outputs_.find(output);
  if (found == outputs_.end()) {
    auto described = std::make_unique<Described>();
    // Made by a manager on the private queue, the xdg-output answers there too.
    described->xdg = zxdg_output_manager_v1_get_xdg_output(manager_, output);
    zxdg_output_v1_add_listener(described->xdg, &output_listener, described.get());
    found = outputs_.emplace(output, std::move(described)).first;
    (void)queue_->roundtrip(answer_limit);
  } else {
    queue_->dispatch_pending();  // changes that GDK's reading brought in
  }
  const Described& described = *found->second;
  OutputNames names = described.names;
  if (described.position && described.size && described.size->first > 0 && described.size->second > 0) {
    names.area = GdkRectangle{described.position->first, described.position->second, described.size->first,
                              described.size->second};
  }
  return names;
}

}  // namespace morvane::gtk
