#include "platform/gtk/wayland_queue.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace morvane::gtk {
namespace {

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener sync_listener{&on_sync_done};

}  // namespace

WaylandQueue::WaylandQueue(wl_display* display)
    : display_(display),
      queue_(wl_display_create_queue(display)),
      wrapper_(static_cast<wl_display*>(wl_proxy_create_wrapper(display))) {
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
}

WaylandQueue::~WaylandQueue() {
  wl_proxy_wrapper_destroy(wrapper_);
  wl_event_queue_destroy(queue_);
}

void WaylandQueue::dispatch_pending() { wl_display_dispatch_queue_pending(display_, queue_); }

std::expected<void, std::string> WaylandQueue::roundtrip(std::chrono::milliseconds limit) {
  bool answered = false;
  wl_callback* sync = wl_display_sync(wrapper_);
  wl_callback_add_listener(sync, &sync_listener, &answered);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::expected<void, std::string> outcome;
  while (!answered) {
    if (wl_display_prepare_read_queue(display_, queue_) != 0) {
      // Events wait on this queue already: run them first.
      if (wl_display_dispatch_queue_pending(display_, queue_) < 0) {
        outcome = std::unexpected(fmt::format("the Wayland connection failed: {}", std::strerror(errno)));
        break;
      }
      continue;
    }
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      outcome = std::unexpected(fmt::format("cannot write to the Wayland display: {}", std::strerror(errno)));
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      wl_display_cancel_read(display_);
      outcome = std::unexpected(fmt::format("the Wayland display did not answer within {} ms", limit.count()));
      break;
    }
    pollfd watch{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) {
      wl_display_cancel_read(display_);
      continue;
    }
    if (wl_display_read_events(display_) < 0 || wl_display_dispatch_queue_pending(display_, queue_) < 0) {
      outcome = std::unexpected(fmt::format("the Wayland connection failed: {}", std::strerror(errno)));
      break;
    }
  }
  wl_callback_destroy(sync);
  return outcome;
}

}  // namespace morvane::gtk
