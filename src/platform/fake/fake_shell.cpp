/*
 * An in-memory shell and a hand-driven clock: state that a desktop would hold sits in plain
 * members behind one mutex, and setters inject failures that the matching operations then return.
 * Posted work either runs at once or queues until run_ui is called. Scripts are recorded per
 * window, and their answers come at once or are held until they are answered, dropped or failed
 * with the page. Tasks, script callbacks and event handlers are called after the mutex is
 * released, because they may call back into the shell.
 */
#include "platform/fake/fake_shell.hpp"

#include <algorithm>

namespace morvane {

Clock::Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

// Moves both clocks under one lock by the same amount, so elapsed time and wall time stay in step.
// The cast is needed because the two clocks may tick in different units.
void FakeClock::advance(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

// In immediate mode the task runs on the calling thread before this returns, so on_ui finds its
// result ready when it starts to wait. Otherwise the task stays queued until run_ui, and an on_ui
// caller blocks meanwhile. Work refused after the loop has stopped is not counted in posted_.
bool FakeShell::post_to_ui(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!loop_running_) return false;
    ++posted_;
    if (!immediate_) {
      queue_.push_back(std::move(task));
      return true;
    }
  }
  task();
  return true;
}

// Takes one task at a time and unlocks before running it, so a task may post more work. Work
// queued that way runs in the same call and is included in the returned count.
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

std::size_t FakeShell::posted_ui() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::size_t FakeShell::queued_ui() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeShell::stop_event_loop() {
  // Declared outside the locked block so that the tasks are destroyed after the mutex is released.
  // Destroying an on_ui task runs its DropNotice, which wakes the waiting thread with the
  // closed-channel error.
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
  // Focus is sticky: showing with focus false does not take it from a window that already has it.
  control_focused_ = control_focused_ || focus;
  control_aside_ = false;
  return {};
}

std::expected<void, std::string> FakeShell::show_control_aside() {
  // show_control takes the mutex itself, so it runs before the lock here. It also clears the aside
  // flag, which is why the flag is set afterwards and only on success.
  auto shown = show_control(true);
  std::lock_guard lock(mutex_);
  if (shown) control_aside_ = true;
  return shown;
}

void FakeShell::step_back_control() {
  std::lock_guard lock(mutex_);
  // A later plain show_control clears the flag, so stepping back then changes nothing and is not
  // counted. A second call in a row is ignored for the same reason.
  if (!control_aside_) return;
  control_aside_ = false;
  control_focused_ = false;
  ++control_stepped_back_;
}

std::expected<void, std::string> FakeShell::hide_control() {
  std::lock_guard lock(mutex_);
  if (control_error_) return std::unexpected(*control_error_);
  control_visible_ = false;
  control_focused_ = false;
  return {};
}

std::expected<bool, std::string> FakeShell::control_window_visible() {
  std::lock_guard lock(mutex_);
  if (control_error_) return std::unexpected(*control_error_);
  return control_visible_;
}

void FakeShell::open_in_browser(const std::string& url, BrowserOpened opened) {
  std::expected<void, std::string> outcome;
  {
    std::lock_guard lock(mutex_);
    if (browser_error_) {
      outcome = std::unexpected(*browser_error_);
    } else {
      opened_urls_.push_back(url);
    }
  }
  // Runs before open_in_browser returns, on the caller's thread. A failed launch leaves no entry
  // in opened_urls_.
  opened(std::move(outcome));
}

void FakeShell::fail_browser(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  browser_error_ = std::move(error);
}

// Only records the status, the last call winning; the loop goes on taking work until
// stop_event_loop.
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

int FakeShell::control_stepped_back() const {
  std::lock_guard lock(mutex_);
  return control_stepped_back_;
}

bool FakeShell::control_aside() const {
  std::lock_guard lock(mutex_);
  return control_aside_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

// One error covers showing, hiding and asking for visibility; nullopt makes them work again.
void FakeShell::fail_control(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  control_error_ = std::move(error);
}

std::expected<std::vector<DisplayInfo>, std::string> FakeShell::displays() {
  std::lock_guard lock(mutex_);
  if (displays_error_) return std::unexpected(*displays_error_);
  return displays_;
}

std::expected<void, std::string> FakeShell::create_wallpaper_window(const WallpaperWindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // The general error wins over one set for the label. Either way nothing is stored, and a window
  // already under that label is left as it was.
  if (create_error_) return std::unexpected(*create_error_);
  if (const auto failure = create_errors_by_label_.find(spec.label); failure != create_errors_by_label_.end()) {
    return std::unexpected(failure->second);
  }
  FakeWindow window;
  window.spec = spec;
  // Reusing a label replaces the old window together with its recorded scripts and held answers.
  windows_.insert_or_assign(spec.label, std::move(window));
  return {};
}

bool FakeShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> FakeShell::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (destroy_error_) return std::unexpected(*destroy_error_);
  // An unknown label still counts as success, so destroying twice is harmless. Erasing a window
  // also destroys its held answers, which settles pages waiting in evaluate_in_pages as rejected.
  if (const auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
  return {};
}

std::expected<void, std::string> FakeShell::attach(std::string_view label, const DisplayInfo& display) {
  std::lock_guard lock(mutex_);
  const auto window = windows_.find(label);
  if (window == windows_.end()) return std::unexpected(std::string("Window disappeared"));
  // Only the id of the caller's display is used. The stored copy comes from the current list, so a
  // stale size or position in the argument is ignored.
  const auto live = std::ranges::find(displays_, display.id, &DisplayInfo::id);
  if (live == displays_.end()) return std::unexpected(std::string("Display disconnected"));
  window->second.attached_to = *live;
  return {};
}

std::expected<void, std::string> FakeShell::reveal(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto window = windows_.find(label);
  if (window == windows_.end()) return std::unexpected(std::string("Window disappeared"));
  if (window->second.reveal_error) return std::unexpected(*window->second.reveal_error);
  window->second.revealed = true;
  return {};
}

bool FakeShell::healthy(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto window = windows_.find(label);
  return window != windows_.end() && window->second.healthy;
}

std::optional<std::string> FakeShell::presentation_error(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto window = windows_.find(label);
  // An unknown window gives the same nullopt as a properly presented one; callers need
  // window_exists or healthy to tell them apart.
  if (window == windows_.end()) return std::nullopt;
  return window->second.presentation_error;
}

std::expected<bool, std::string> FakeShell::visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto window = windows_.find(label);
  if (window == windows_.end()) return std::unexpected(std::string("Window disappeared"));
  if (window->second.diagnostic_error) return std::unexpected(*window->second.diagnostic_error);
  return window->second.revealed;
}

std::expected<nlohmann::json, std::string> FakeShell::diagnostic(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto window = windows_.find(label);
  if (window == windows_.end()) return std::unexpected(std::string("Window disappeared"));
  if (window->second.diagnostic_error) return std::unexpected(*window->second.diagnostic_error);
  return nlohmann::json{{"label", window->first}, {"visible", window->second.revealed}};
}

void FakeShell::evaluate_script(std::string_view label, const std::string& script, ScriptDone done) {
  std::expected<void, std::string> outcome;
  {
    std::lock_guard lock(mutex_);
    const auto window = windows_.find(label);
    if (window == windows_.end()) {
      outcome = std::unexpected(std::string("Window disappeared"));
    } else if (window->second.script_error) {
      outcome = std::unexpected(*window->second.script_error);
    } else {
      window->second.scripts.push_back(script);
      // The script counts as delivered although its answer is held back. Returning here leaves the
      // callback unanswered, which lets a caller run into its page limit.
      if (window->second.hold_script_answers) {
        window->second.held_answers.push_back(std::move(done));
        return;
      }
    }
  }
  done(std::move(outcome));
}

void FakeShell::on_page_ended(PageEnded handler) {
  std::lock_guard lock(mutex_);
  page_ended_ = std::move(handler);
}

void FakeShell::on_quiet_changed(QuietChanged handler) {
  std::lock_guard lock(mutex_);
  quiet_changed_ = std::move(handler);
}

void FakeShell::change_quiet(QuietCause cause, bool quiet) {
  QuietChanged handler;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the handler can run unlocked; the callback it receives locks the same mutex
    // to count the acknowledgement. That callback keeps a pointer to this shell and must not
    // outlive it.
    handler = quiet_changed_;
  }
  if (!handler) return;
  handler(cause, quiet, [this] {
    std::lock_guard lock(mutex_);
    ++quiet_changes_told_;
  });
}

std::size_t FakeShell::quiet_changes_told() const {
  std::lock_guard lock(mutex_);
  return quiet_changes_told_;
}

std::chrono::milliseconds FakeShell::page_answer_limit() const {
  std::lock_guard lock(mutex_);
  return page_answer_limit_;
}

std::chrono::milliseconds FakeShell::main_thread_limit() const {
  std::lock_guard lock(mutex_);
  return main_thread_limit_;
}

// A wait reads its limit when it begins, so new values do not shorten or extend one already under
// way.
void FakeShell::set_wait_limits(std::chrono::milliseconds page_answer, std::chrono::milliseconds main_thread) {
  std::lock_guard lock(mutex_);
  page_answer_limit_ = page_answer;
  main_thread_limit_ = main_thread;
}

void FakeShell::end_page(const std::string& label, const std::string& reason) {
  PageEnded handler;
  std::vector<ScriptDone> held;
  {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end()) return;
    // The window stays in the map, so it still exists but is no longer healthy.
    found->second.healthy = false;
    held.swap(found->second.held_answers);
    handler = page_ended_;
  }
  // Evaluations the page still owed fail with it.
  for (auto& done : held) done(std::unexpected(reason));
  // Held evaluations have failed by now, so the handler sees none of them still pending.
  if (handler) handler(label, reason);
}

void FakeShell::answer_scripts(const std::string& label, const std::expected<void, std::string>& outcome) {
  std::vector<ScriptDone> held;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the window's list first, so each held callback is answered once, and
    // scripts started by a callback are not caught up in this round.
    if (const auto found = windows_.find(label); found != windows_.end()) held.swap(found->second.held_answers);
  }
  for (auto& done : held) done(outcome);
}

void FakeShell::drop_script_answers(const std::string& label) {
  // Declared before the lock so that it is destroyed after it: the callbacks vanish unanswered
  // with the mutex already free. For evaluate_in_pages this settles the page as rejected with the
  // closed-channel error.
  std::vector<ScriptDone> held;
  std::lock_guard lock(mutex_);
  if (const auto found = windows_.find(label); found != windows_.end()) held.swap(found->second.held_answers);
}

void FakeShell::set_displays(std::vector<DisplayInfo> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeShell::fail_displays(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  displays_error_ = std::move(error);
}

void FakeShell::fail_window_creation(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}

// Applies to each later creation under this label, and setting it again replaces the text.
void FakeShell::fail_window_creation(const std::string& label, std::string error) {
  std::lock_guard lock(mutex_);
  create_errors_by_label_.insert_or_assign(label, std::move(error));
}

void FakeShell::fail_destroy(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  destroy_error_ = std::move(error);
}

// The snapshot copies held answers too, so while it lives, dropping them from the shell does not
// release their pages.
std::map<std::string, FakeWindow> FakeShell::windows() const {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

// The change runs with the mutex held and should touch only the window it is given. It is not
// called for an unknown label.
void FakeShell::update_window(const std::string& label, const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  if (const auto found = windows_.find(label); found != windows_.end()) change(found->second);
}

}  // namespace morvane
