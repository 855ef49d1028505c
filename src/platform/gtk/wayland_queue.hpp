#pragma once
// A private event queue on a Wayland connection, and a roundtrip on it with a deadline:
// wl_display_roundtrip would wait for ever on a compositor that stopped answering.
#include <chrono>
#include <expected>
#include <string>

struct wl_display;
struct wl_event_queue;

namespace morvane::gtk {

class WaylandQueue {
 public:
  explicit WaylandQueue(wl_display* display);
  ~WaylandQueue();
  WaylandQueue(const WaylandQueue&) = delete;
  WaylandQueue& operator=(const WaylandQueue&) = delete;

  // The display as a proxy whose new objects (a registry, a sync) belong to this queue.
  wl_display* proxy() const { return wrapper_; }
  // Runs what has arrived for this queue, without waiting.
  void dispatch_pending();
  // Sends what was asked and runs this queue's events until the compositor has answered
  // all of it, or `limit` has passed. Events for other queues read meanwhile stay queued
  // for their owner (GDK dispatches its own on its next turn).
  std::expected<void, std::string> roundtrip(std::chrono::milliseconds limit);

 private:
  wl_display* display_;
  wl_event_queue* queue_;
  wl_display* wrapper_;
};

}  // namespace morvane::gtk
