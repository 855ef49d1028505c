#pragma once
// An in-memory shell for host tests without a display server. In immediate mode main-thread
// work runs at once on the posting thread; otherwise it waits until a test calls `run_ui`,
// so tests decide when the "main thread" turns.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/core/shell.hpp"

namespace morvane {

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  Instant now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void advance(std::chrono::steady_clock::duration by);

 private:
  mutable std::mutex mutex_;
  Instant now_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}};
};

struct FakeWindow {
  WallpaperWindowSpec spec;
  std::optional<DisplayInfo> attached_to;
  bool revealed = false;
  bool healthy = true;
  std::optional<std::string> presentation_error;
  std::vector<std::string> scripts;  // evaluated scripts, in order
  std::optional<std::string> script_error;  // the next evaluations fail with this
  std::optional<std::string> reveal_error;  // showing the window fails with this
  std::optional<std::string> diagnostic_error;  // asking the native window fails with this
  bool hold_script_answers = false;  // evaluations wait for answer_scripts / drop_script_answers
  std::vector<ScriptDone> held_answers;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(bool immediate = true) : immediate_(immediate) {}

  bool post_to_ui(std::function<void()> task) override;
  std::expected<void, std::string> show_control(bool focus) override;
  std::expected<void, std::string> show_control_aside() override;
  void step_back_control() override;
  std::expected<void, std::string> hide_control() override;
  std::expected<bool, std::string> control_window_visible() override;
  // Records the URL and answers at once, with the failure set by `fail_browser` if any.
  void open_in_browser(const std::string& url, BrowserOpened opened) override;
  void quit(int exit_code) override;
  // The in-memory desktop behaves as an X11 one.
  std::string_view desktop_backend() const override { return "x11"; }
  std::expected<std::vector<DisplayInfo>, std::string> displays() override;
  std::expected<void, std::string> create_wallpaper_window(const WallpaperWindowSpec& spec) override;
  bool window_exists(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> attach(std::string_view label, const DisplayInfo& display) override;
  std::expected<void, std::string> reveal(std::string_view label) override;
  bool healthy(std::string_view label) override;
  std::expected<bool, std::string> visible(std::string_view label) override;
  std::optional<std::string> presentation_error(std::string_view label) override;
  std::expected<nlohmann::json, std::string> diagnostic(std::string_view label) override;
  void evaluate_script(std::string_view label, const std::string& script, ScriptDone done) override;
  void on_page_ended(PageEnded handler) override;
  void on_quiet_changed(QuietChanged handler) override;
  std::chrono::milliseconds page_answer_limit() const override;
  std::chrono::milliseconds main_thread_limit() const override;

  // Shorter waits for tests that let pages or the main thread stay silent.
  void set_wait_limits(std::chrono::milliseconds page_answer, std::chrono::milliseconds main_thread);
  // The window's web process ends: the window is no longer healthy and the handler hears
  // of it (on the calling thread, which plays the main thread).
  void end_page(const std::string& label, const std::string& reason);
  // The system prepares for sleep or resumes, the session locks or unlocks, the displays go
  // dark or light: the handler hears of it on the calling thread, which plays the main thread.
  void change_quiet(QuietCause cause, bool quiet);
  // How many of those changes the host has said the pages were told of.
  std::size_t quiet_changes_told() const;

  // Runs queued main-thread work; returns how many tasks ran.
  std::size_t run_ui();
  // How much main-thread work waits to run.
  std::size_t queued_ui() const;
  // How many main-thread tasks were handed over since the shell was made.
  std::size_t posted_ui() const;
  // The event loop ends: queued work is dropped and later posts are refused.
  void stop_event_loop();

  // Test controls and observations.
  void set_displays(std::vector<DisplayInfo> displays);
  void fail_displays(std::optional<std::string> error);
  void fail_window_creation(std::optional<std::string> error);  // for every later creation
  void fail_window_creation(const std::string& label, std::string error);  // for that label only
  void fail_destroy(std::optional<std::string> error);
  std::map<std::string, FakeWindow> windows() const;  // by label
  void update_window(const std::string& label, const std::function<void(FakeWindow&)>& change);
  // Answers, or drops unanswered, the evaluations a window holds (on the calling thread).
  void answer_scripts(const std::string& label, const std::expected<void, std::string>& outcome);
  void drop_script_answers(const std::string& label);
  bool control_visible() const;
  bool control_focused() const;
  // Whether the control window was last shown aside (for a pairing).
  bool control_aside() const;
  // How often the window shown aside stepped back behind the window the user came from.
  int control_stepped_back() const;
  std::optional<int> exit_code() const;
  std::vector<std::string> opened_urls() const;
  void fail_control(std::optional<std::string> error);
  void fail_browser(std::optional<std::string> error);  // no browser can be started

 private:
  mutable std::mutex mutex_;
  bool immediate_;
  bool loop_running_ = true;
  std::deque<std::function<void()>> queue_;
  std::size_t posted_ = 0;
  bool control_visible_ = false;
  bool control_focused_ = false;
  bool control_aside_ = false;
  int control_stepped_back_ = 0;
  std::optional<std::string> control_error_;
  std::optional<int> exit_code_;
  std::vector<std::string> opened_urls_;
  std::optional<std::string> browser_error_;
  std::vector<DisplayInfo> displays_;
  std::optional<std::string> displays_error_;
  std::optional<std::string> create_error_;
  std::map<std::string, std::string, std::less<>> create_errors_by_label_;
  std::optional<std::string> destroy_error_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  PageEnded page_ended_;
  QuietChanged quiet_changed_;
  std::size_t quiet_changes_told_ = 0;
  std::chrono::milliseconds page_answer_limit_ = limits::page_answer;
  std::chrono::milliseconds main_thread_limit_ = limits::main_thread;
};

}  // namespace morvane
