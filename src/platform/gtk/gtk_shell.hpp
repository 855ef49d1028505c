#pragma once
// The program's shell on GTK 3 and WebKitGTK: the event loop, labelled windows with web
// views, the page assets, the hook that hands page calls to the dispatch it is given, and
// the navigation rules.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/desktop_table.hpp"
#include "platform/core/page_call.hpp"
#include "platform/core/shell.hpp"
#include "platform/gtk/desktop_display.hpp"
#include "platform/gtk/ui_dispatcher.hpp"

namespace morvane::gtk {

// Asks WebKit, in this process and in the web processes it starts, to allocate with the C
// library's malloc instead of its own allocator, unless the environment already says
// otherwise. WebKit's allocator returns free pages to the system within moments and its
// scavenger wakes on its own: with it, a poster at rest cost its web process about twice
// the CPU, live or still, and the host process about 1.5 times. WebKit reads the switch
// while its libraries load, before main(), so this process starts itself again with the
// switch set (same pid, same arguments); should that fail, it goes on and the web
// processes still get the switch. Called first in main(), before any thread or file exists.
// It also holds malloc's mmap threshold at glibc's starting 128 KiB in this process and (by
// MALLOC_MMAP_THRESHOLD_) in the web processes, unless the environment sets one, so that big
// blocks go back to the system when freed; the poster's CPU is the same either way.
void prefer_system_allocator(char** argv);

struct PageWindow;
class PosterPlacement;
class QuietWatch;
class SeenWatch;
class WindowManagerWatch;
class WaylandOutputs;

class GtkShell : public Shell {
 public:
  // Every page call goes to `dispatch`.
  GtkShell(commands::Dispatch dispatch, DesktopSession session);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  bool post_to_ui(std::function<void()> task) override;
  std::expected<void, std::string> show_control(bool focus) override;
  std::expected<void, std::string> show_control_aside() override;
  void step_back_control() override;
  std::expected<void, std::string> hide_control() override;
  std::expected<bool, std::string> control_window_visible() override;
  void open_in_browser(const std::string& url, BrowserOpened opened) override;
  void quit(int exit_code) override;
  std::string_view desktop_backend() const override;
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

  // Builds the control window, hidden. Set-up calls this once.
  std::expected<void, std::string> create_control_window();

  // Runs the event loop until `quit`; returns the exit status.
  int run();

  UiDispatcher& dispatcher() { return dispatcher_; }

 private:
  PageWindow* make_page_window(const std::string& label, const std::string& page, const std::string& init_script);
  PageWindow* find(std::string_view label);
  void handle_bridge_call(PageWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void update_seen();
  void window_manager_changed();
  void retire_unused_placements();
  void watch_quit_signals();
  static void tell_seen(PageWindow& record, bool seen);
  static void on_wallpaper_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
  static void on_page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
  static gboolean on_wallpaper_delete(GtkWidget*, GdkEvent*, gpointer window);
  static gboolean on_control_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer window);
  static gboolean on_quit_signal(gpointer self);
  static void on_bridge_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer window);

  commands::Dispatch dispatch_;
  DesktopSession session_;
  const DesktopRow* desktop_ = nullptr;         // this session's row of the desktop table
  std::unique_ptr<PosterPlacement> placement_;  // how its posters are placed and kept
  // Placements of an earlier row whose posters are still on their way out: each puts back
  // what it changed once its last poster is gone.
  std::vector<std::unique_ptr<PosterPlacement>> retired_;
  std::unique_ptr<WindowManagerWatch> window_manager_watch_;  // X11: a window manager coming up
  std::vector<guint> quit_signals_;  // while running, where a placement restores on quit
  UiDispatcher dispatcher_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows_;
  PageEnded page_ended_;
  std::unique_ptr<SeenWatch> seen_watch_;  // made with the first wallpaper window (X11)
  QuietChanged quiet_changed_;
  std::unique_ptr<QuietWatch> quiet_watch_;  // sleep and lock, from D-Bus
  bool displays_off_ = false;  // display power, as the seen watch last read it (X11)
  std::unique_ptr<WaylandOutputs> outputs_;  // names the outputs (layer-shell)
  int exit_code_ = 0;
  bool running_ = false;
  bool quit_requested_ = false;
  bool automation_ = false;
  // Shown aside for a pairing, and the window the user was in then (0: not known).
  bool control_aside_ = false;
  std::uint64_t control_came_from_ = 0;
};

}  // namespace morvane::gtk
