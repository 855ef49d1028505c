#pragma once
// Everything the host logic needs from the desktop environment. The GTK shell is the
// program's implementation; tests use the in-memory fake shell.
//
// Threads: `post_to_ui` may be called from any thread. Every other operation runs on the
// main (user-interface) thread only; host code on other threads reaches them through
// `on_ui`.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/display.hpp"
#include "platform/core/wait_limits.hpp"

namespace morvane {

// What a new wallpaper window is built with.
struct WallpaperWindowSpec {
  std::string label;        // "wallpaper-<n>"
  double width = 0;         // the display's size in logical pixels
  double height = 0;
  std::string init_script;  // runs before the page's own scripts
};

using ScriptDone = std::function<void(std::expected<void, std::string>)>;
using BrowserOpened = std::function<void(std::expected<void, std::string>)>;
// A page's web process ended (crashed or was killed); `reason` says how.
using PageEnded = std::function<void(std::string_view label, const std::string& reason)>;

// Why the whole session may fall quiet for a while: nobody can see a wallpaper, so no page
// should draw or be expected to report.
enum class QuietCause { sleep, lock, displays_off };
// A cause began (`quiet` true) or ended. `told` is to be called once the pages have heard;
// before sleep the shell holds the system back until then, within its own limit.
using QuietChanged = std::function<void(QuietCause cause, bool quiet, std::function<void()> told)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues work for the main thread. False when the event loop is gone; the task is then
  // dropped without running.
  virtual bool post_to_ui(std::function<void()> task) = 0;

  // The control window.
  virtual std::expected<void, std::string> show_control(bool focus) = 0;
  // Shows and focuses the control window at the side of the screen, away from the middle
  // where the browser that asked for a pairing shows the code the window asks to compare.
  // Shells that cannot place windows show it as `show_control(true)` does.
  virtual std::expected<void, std::string> show_control_aside() { return show_control(true); }
  // The pairing the window was shown aside for is decided: it stays shown, but stops
  // standing over the window the user came from, which comes back in front. Nothing happens
  // when the window was shown otherwise since, or where windows cannot be restacked.
  virtual void step_back_control() {}
  virtual std::expected<void, std::string> hide_control() = 0;
  // Whether the control window exists and is shown; an error when it cannot be asked.
  virtual std::expected<bool, std::string> control_window_visible() = 0;

  // Starts opening a URL in the user's default browser; `opened` runs once on the main
  // thread with the outcome, at the latest when `limits::browser_launch` has passed.
  virtual void open_in_browser(const std::string& url, BrowserOpened opened) = 0;

  // Ends the event loop; the program then exits with this status.
  virtual void quit(int exit_code) = 0;

  // What places the wallpapers at desktop level: "x11", "xwayland" or "wayland-layer-shell".
  virtual std::string_view desktop_backend() const = 0;

  // The attached displays, in the system's order (mirrored displays both appear).
  virtual std::expected<std::vector<DisplayInfo>, std::string> displays() = 0;

  // Wallpaper windows, by label. A new window is built hidden, yet its page lays out and
  // draws at the given size so that it can report before it is revealed.
  virtual std::expected<void, std::string> create_wallpaper_window(const WallpaperWindowSpec& spec) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
  // Puts the window at desktop level on every workspace, ignoring the mouse, over the live
  // frame of the display with `display.id` ("Display disconnected" when it is gone).
  virtual std::expected<void, std::string> attach(std::string_view label, const DisplayInfo& display) = 0;
  virtual std::expected<void, std::string> reveal(std::string_view label) = 0;
  // The window still has its native window.
  virtual bool healthy(std::string_view label) = 0;
  // Whether the window is shown on screen; an error when its native window cannot be asked.
  virtual std::expected<bool, std::string> visible(std::string_view label) = 0;
  // Why a revealed window is not actually presented, if it is not.
  virtual std::optional<std::string> presentation_error(std::string_view label) = 0;
  // A JSON description of the native window, keys ascending.
  virtual std::expected<nlohmann::json, std::string> diagnostic(std::string_view label) = 0;
  // Starts evaluating script in the window's page; `done` runs on the main thread with the
  // outcome (the error text of a failed evaluation).
  virtual void evaluate_script(std::string_view label, const std::string& script, ScriptDone done) = 0;

  // Called on the main thread whenever a page's web process ends. The shell reloads the
  // control page by itself; a wallpaper window whose page ended is no longer `healthy`.
  virtual void on_page_ended(PageEnded handler) = 0;

  // Called on the main thread when the system prepares for sleep or resumes, the session is
  // locked or unlocked, or the displays are switched off or on. A session without the
  // system's or the screen saver's bus simply never calls it.
  virtual void on_quiet_changed(QuietChanged handler) = 0;

  // How long a page may take to answer a script and the main thread to take up work
  // (the in-memory shell lets tests shorten them).
  virtual std::chrono::milliseconds page_answer_limit() const { return limits::page_answer; }
  virtual std::chrono::milliseconds main_thread_limit() const { return limits::main_thread; }
};

}  // namespace morvane
