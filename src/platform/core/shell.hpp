#pragma once
// Everything the host logic needs from the desktop environment. The GTK shell is the
// program's implementation; tests use the in-memory fake shell.
#include <expected>
#include <functional>
#include <string>

namespace morvane {

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues work for the main (user-interface) thread. False when the event loop is gone;
  // the task is then dropped without running.
  virtual bool post_to_ui(std::function<void()> task) = 0;

  // The control window. Main thread only.
  virtual std::expected<void, std::string> show_control(bool focus) = 0;
  virtual std::expected<void, std::string> hide_control() = 0;

  // Opens a URL in the user's browser. Main thread only.
  virtual std::expected<void, std::string> open_in_browser(const std::string& url) = 0;

  // Ends the event loop; the program then exits with this status.
  virtual void quit(int exit_code) = 0;
};

}  // namespace morvane
