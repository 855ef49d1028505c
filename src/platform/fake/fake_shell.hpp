#pragma once
// An in-memory shell for host tests without a display server. Main-thread work runs on
// the calling thread of `run_ui` (or at once, in immediate mode), so tests decide when the
// "main thread" turns.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/shell.hpp"

namespace morvane {

class FakeShell : public Shell {
 public:
  // Immediate mode runs posted work at once on the posting thread.
  explicit FakeShell(bool immediate = true) : immediate_(immediate) {}

  bool post_to_ui(std::function<void()> task) override;
  std::expected<void, std::string> show_control(bool focus) override;
  std::expected<void, std::string> hide_control() override;
  std::expected<void, std::string> open_in_browser(const std::string& url) override;
  void quit(int exit_code) override;

  // Runs queued main-thread work; returns how many tasks ran.
  std::size_t run_ui();
  // The event loop ends: queued work is dropped and later posts are refused.
  void stop_event_loop();

  bool control_visible() const;
  bool control_focused() const;
  std::optional<int> exit_code() const;
  std::vector<std::string> opened_urls() const;
  void fail_control(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  bool immediate_;
  bool loop_running_ = true;
  std::deque<std::function<void()>> queue_;
  bool control_visible_ = false;
  bool control_focused_ = false;
  std::optional<std::string> control_error_;
  std::optional<int> exit_code_;
  std::vector<std::string> opened_urls_;
};

}  // namespace morvane
