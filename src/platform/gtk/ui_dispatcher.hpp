#pragma once
// Main-thread hand-off for the GTK event loop. Work posted from any thread runs on the
// main loop in order; once the loop has ended, queued work is dropped (so anybody waiting
// on it learns that nobody will answer) and new work is refused.
#include <deque>
#include <functional>
#include <mutex>

namespace morvane::gtk {

class UiDispatcher {
 public:
  UiDispatcher() = default;
  ~UiDispatcher();
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  bool post(std::function<void()> task);
  void close();
  static bool on_main_thread();

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool open_ = true;
  unsigned source_ = 0;
};

}  // namespace morvane::gtk
