#include "platform/gtk/wayland_probe.hpp"

#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/gtk/wayland_queue.hpp"

namespace morvane::gtk {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  static_cast<WaylandProbe*>(data)->globals.emplace_back(interface);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener registry_listener{&on_global, &on_global_remove};

struct DisplayCloser {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDestroyer {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};

}  // namespace

std::expected<WaylandProbe, std::string> probe_wayland(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(name.empty() ? nullptr : name.c_str()));
  if (!display) return std::unexpected(fmt::format("cannot connect: {}", std::strerror(errno)));
  WaylandProbe probe;
  {
    WaylandQueue queue(display.get());
    std::unique_ptr<wl_registry, RegistryDestroyer> registry(wl_display_get_registry(queue.proxy()));
    wl_registry_add_listener(registry.get(), &registry_listener, &probe);
    if (auto answered = queue.roundtrip(limit); !answered) return std::unexpected(answered.error());
  }
  return probe;
}

}  // namespace morvane::gtk
