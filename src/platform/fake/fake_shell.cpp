#include "platform/fake/fake_shell.hpp"

namespace morvane {

bool FakeShell::post_to_ui(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!loop_running_) return false;
    if (!immediate_) {
      queue_.push_back(std::move(task));
      return true;
    }
  }
  task();
  return true;
}

std::size_t FakeShell::run_ui() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

void FakeShell::stop_event_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    loop_running_ = false;
    dropped.swap(queue_);
  }
}

std::expected<void, std::string> FakeShell::show_control(bool focus) {
  std::lock_guard lock(mutex_);
  if (control_error_) return std::unexpected(*control_error_);
  control_visible_ = true;
  control_focused_ = control_focused_ || focus;
  return {};
}

std::expected<void, std::string> FakeShell::hide_control() {
  std::lock_guard lock(mutex_);
  if (control_error_) return std::unexpected(*control_error_);
  control_visible_ = false;
  control_focused_ = false;
  return {};
}

std::expected<void, std::string> FakeShell::open_in_browser(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

void FakeShell::quit(int exit_code) {
  std::lock_guard lock(mutex_);
  exit_code_ = exit_code;
}

bool FakeShell::control_visible() const {
  std::lock_guard lock(mutex_);
  return control_visible_;
}

bool FakeShell::control_focused() const {
  std::lock_guard lock(mutex_);
  return control_focused_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void FakeShell::fail_control(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  control_error_ = std::move(error);
}

}  // namespace morvane
