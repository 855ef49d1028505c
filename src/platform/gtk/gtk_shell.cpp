#include "platform/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/app_config.hpp"
#include "base/json_writer.hpp"
#include "platform/core/asset_origin.hpp"
#include "platform/gtk/browser_launch.hpp"
#include "platform/gtk/control_stacking.hpp"
#include "platform/gtk/displays.hpp"
#include "platform/gtk/page_message.hpp"
#include "platform/gtk/page_rules.hpp"
#include "platform/gtk/page_window.hpp"
#include "platform/gtk/placement/poster_placement.hpp"
#include "platform/gtk/placement/window_manager_watch.hpp"
#include "platform/gtk/quiet_watch.hpp"
#include "platform/gtk/seen_watch.hpp"
#include "platform/gtk/wayland_outputs.hpp"

namespace morvane::gtk {
namespace {

constexpr const char* mmap_threshold_variable = "MALLOC_MMAP_THRESHOLD_";
// glibc's own starting value, held fixed: left to itself, glibc raises the threshold to the
// size of the largest block freed (up to 32 MiB), and blocks below it are kept in the heap
// once freed. A page that once handled a big snapshot then held on to about 90 MiB for good.
constexpr int mmap_threshold_bytes = 128 * 1024;

}  // namespace

void prefer_system_allocator(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool threshold_chosen = std::getenv(mmap_threshold_variable) != nullptr ||
                                (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr);
  // glibc read this process's malloc variables when it started, so mallopt sets it here; the
  // web processes read the variable when they start.
  if (!threshold_chosen && ::setenv(mmap_threshold_variable, fmt::format("{}", mmap_threshold_bytes).c_str(), 0) == 0) {
    ::mallopt(M_MMAP_THRESHOLD, mmap_threshold_bytes);
  }
  if (std::getenv("Malloc") != nullptr) return;  // chosen already: by the user, or before the new start
  // Without the switch set, a new start would start itself again without end.
  if (::setenv("Malloc", "1", 0) != 0) return;
  ::execv("/proc/self/exe", argv);
}

GtkShell::GtkShell(commands::Dispatch dispatch, DesktopSession session)
    : dispatch_(std::move(dispatch)), session_(std::move(session)) {
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context_);

  // Tests drive the control page through WebKit's automation (WebKitWebDriver). It is off
  // unless the process was started for that; WebKit then listens only at the address
  // the driver put in the environment.
  const char* automation = std::getenv("MORVANE_AUTOMATION");
  automation_ = automation && std::string_view(automation) == "1";
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }
  if (session_.backend == DesktopBackend::layer_shell) {
    outputs_ = std::make_unique<WaylandOutputs>(gdk_display_get_default());
  }
  // Which desktop this is, and so how its posters are placed, is read here, with the display
  // open and before any poster exists, and again when another window manager comes up.
  desktop_ = &choose_desktop(read_desktop_facts(session_.backend));
  placement_ = make_placement(*desktop_);
  if (session_.backend != DesktopBackend::layer_shell) {
    window_manager_watch_ = std::make_unique<WindowManagerWatch>([this] { window_manager_changed(); });
  }
}

// Started before the window manager (autostart at login), or with one replaced: where the row
// that fits now places posters otherwise, the posters are made anew by the new placement.
// The old ones count as closed, so that the host's next pass replaces them as it replaces any
// lost window; their placement stays until the last of them is gone, and then puts back
// what it changed (the desktop's own picture, say).
void GtkShell::window_manager_changed() {
  const DesktopFacts facts = read_desktop_facts(session_.backend);
  const DesktopRow* row = rechoose_desktop(*desktop_, facts);
  if (!row) return;
  std::fprintf(stderr, "The window manager is now %s: posters are placed as on %.*s (%.*s).\n",
               facts.window_manager.c_str(), static_cast<int>(row->desktop.size()), row->desktop.data(),
               static_cast<int>(placement_name(row->placement).size()), placement_name(row->placement).data());
  desktop_ = row;
  retired_.push_back(std::move(placement_));
  placement_ = make_placement(*desktop_);
  for (auto& [label, record] : windows_) {
    if (record->placement && record->placement != placement_.get()) record->closed = true;
  }
  retire_unused_placements();
  if (running_) watch_quit_signals();
}

void GtkShell::retire_unused_placements() {
  std::erase_if(retired_, [this](const std::unique_ptr<PosterPlacement>& placement) {
    return std::ranges::none_of(windows_, [&](const auto& entry) { return entry.second->placement == placement.get(); });
  });
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "morvane-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::automation_view), self);
}

// The automation session drives the control page itself, never a page of its own.
WebKitWebView* GtkShell::automation_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  PageWindow* control = shell->find(config::control_label);
  return control ? control->view : nullptr;
}

GtkShell::~GtkShell() {
  quiet_watch_.reset();
  seen_watch_.reset();
  dispatcher_.close();
  for (auto& [label, window] : windows_) {
    if (window->window) gtk_widget_destroy(GTK_WIDGET(window->window));
  }
  windows_.clear();
  outputs_.reset();
  if (context_) g_object_unref(context_);
}

bool GtkShell::post_to_ui(std::function<void()> task) { return dispatcher_.post(std::move(task)); }

void GtkShell::on_page_ended(PageEnded handler) { page_ended_ = std::move(handler); }

void GtkShell::on_quiet_changed(QuietChanged handler) {
  quiet_changed_ = std::move(handler);
  if (!quiet_watch_) {
    quiet_watch_ = std::make_unique<QuietWatch>([this](QuietCause cause, bool quiet, std::function<void()> told) {
      if (quiet_changed_) quiet_changed_(cause, quiet, std::move(told));
      else told();
    });
  }
}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  std::string why;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: why = "the page's web process crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: why = "the page's web process ran out of memory"; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: why = "the page's web process was ended"; break;
    default: why = "the page's web process ended"; break;
  }
  if (window->label == config::control_label) {
    // The control window must never stay blank: a fresh web process loads the page again.
    webkit_web_view_reload(view);
  } else {
    window->page_ended = true;
  }
  if (window->shell->page_ended_) window->shell->page_ended_(window->label, why);
}

void GtkShell::on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  window->shell->handle_bridge_call(*window, message, reply);
}

void GtkShell::handle_bridge_call(PageWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The reply and the value's context stay alive until the command answers.
  auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  auto answer = [context, reply](commands::Result result) {
    if (result) {
      const std::string text = write_json(*result);
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };

  auto call = read_page_message(message);
  if (!call) return answer(std::unexpected(std::move(call.error())));
  // Async commands answer from a worker thread; WebKit must be answered on this one.
  auto on_main = [this, answer = std::move(answer)](commands::Result result) mutable {
    if (UiDispatcher::on_main_thread()) return answer(std::move(result));
    auto shared = std::make_shared<commands::Result>(std::move(result));
    if (!dispatcher_.post([answer, shared]() mutable { answer(std::move(*shared)); })) {
      // The event loop has ended: nobody can be answered any more.
    }
  };
  dispatch_(window.label, call->command, std::move(call->args), std::move(on_main));
}

PageWindow* GtkShell::find(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

PageWindow* GtkShell::make_page_window(const std::string& label, const std::string& page,
                                       const std::string& init_script) {
  auto record = std::make_unique<PageWindow>();
  record->shell = this;
  record->label = label;
  // One content manager per window: the manager that receives a call names its window.
  record->content = webkit_user_content_manager_new();
  const std::string handler(config::bridge_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(record->content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(record->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&GtkShell::on_bridge_message), record.get());
  const std::string guard = commands::page_call_guard_script(handler);
  WebKitUserScript* guard_script =
      webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(record->content, guard_script);
  webkit_user_script_unref(guard_script);
  if (!init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, script);
    webkit_user_script_unref(script);
  }

  // Under automation the wallpaper pages are reachable too, so tests can read what they were told.
  const bool automated = automation_;
  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              record->content, "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are posters and forms: CPU drawing is plenty, and GL on some X servers
  // (DRI2 without a real GPU) disturbs the shell's own X event stream.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("MORVANE_PAGE_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  apply_navigation_rules(record->view);
  g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated),
                   record.get());

  record->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (label.starts_with(config::wallpaper_label_prefix)) {
    // Connected before the view joins the window, so these run ahead of the view's own
    // focus tracking (see `grant_activity`).
    connect_focus_gate(*record);
  }
  gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
  g_signal_connect(record->view, "load-changed", G_CALLBACK(&GtkShell::on_page_load_changed), record.get());
  webkit_web_view_load_uri(record->view, asset_url(page).c_str());

  auto* raw = record.get();
  windows_.insert_or_assign(label, std::move(record));
  return raw;
}

std::expected<void, std::string> GtkShell::create_control_window() {
  const std::string label(config::control_label);
  if (windows_.contains(label)) return std::unexpected(std::string("the control window exists already"));
  PageWindow* control = make_page_window(label, std::string(config::control_page), "");
  GtkWindow* window = control->window;
  gtk_window_set_title(window, std::string(config::control_title).c_str());
  gtk_window_set_default_size(window, config::control_size.width, config::control_size.height);
  GdkGeometry limits{};
  limits.min_width = config::control_min_size.width;
  limits.min_height = config::control_min_size.height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  gtk_widget_show(GTK_WIDGET(control->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_control_delete), this);
  return {};
}

gboolean GtkShell::on_control_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  // Closing the control window only hides it; the program lives in the tray.
  static_cast<GtkShell*>(self)->control_aside_ = false;
  gtk_widget_hide(widget);
  return TRUE;
}

std::expected<void, std::string> GtkShell::show_control(bool focus) {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  GtkWindow* window = found->second->window;
  control_aside_ = false;
  if (focus) {
    gtk_window_present(window);
  } else {
    gtk_widget_show(GTK_WIDGET(window));
  }
  return {};
}

std::expected<void, std::string> GtkShell::show_control_aside() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  GtkWindow* window = found->second->window;
  // The editor shows its code in the right-hand half of its page; the window goes to the
  // bottom-left corner of the screen so that both codes can be read side by side.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    constexpr int margin = 16;
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, area.x + margin, std::max(area.y, area.y + area.height - height - margin));
  }
  // Noted before the window takes the front, and kept from the first of several requests
  // that come while it stands there.
  if (!control_aside_) control_came_from_ = active_window_other_than(window);
  control_aside_ = true;
  gtk_window_present(window);
  return {};
}

void GtkShell::step_back_control() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end() || !control_aside_) return;
  control_aside_ = false;
  GtkWindow* window = found->second->window;
  if (gtk_widget_get_visible(GTK_WIDGET(window))) step_back_behind(window, control_came_from_);
  control_came_from_ = 0;
}

std::expected<void, std::string> GtkShell::hide_control() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  control_aside_ = false;
  gtk_widget_hide(GTK_WIDGET(found->second->window));
  return {};
}

std::expected<bool, std::string> GtkShell::control_window_visible() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  return gtk_widget_get_visible(GTK_WIDGET(found->second->window)) != FALSE;
}

void GtkShell::open_in_browser(const std::string& url, BrowserOpened opened) {
  launch_browser(url, session_.user_gdk_backend, std::move(opened));
}

void GtkShell::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  if (running_) gtk_main_quit();
}

std::string_view GtkShell::desktop_backend() const { return backend_name(session_.backend); }

std::expected<std::vector<DisplayInfo>, std::string> GtkShell::displays() {
  std::vector<DisplayInfo> list;
  for (auto& monitor : list_monitors(outputs_.get())) list.push_back(std::move(monitor.info));
  return list;
}

std::expected<void, std::string> GtkShell::create_wallpaper_window(const WallpaperWindowSpec& spec) {
  if (!spec.label.starts_with(config::wallpaper_label_prefix)) {
    return std::unexpected(fmt::format("not a wallpaper label: {}", spec.label));
  }
  if (windows_.contains(spec.label)) return std::unexpected(fmt::format("a window labelled {} exists", spec.label));
  if (spec.width < 1 || spec.height < 1) return std::unexpected(std::string("a wallpaper needs a size"));
  PageWindow* record = make_page_window(spec.label, std::string(config::wallpaper_page), spec.init_script);
  GtkWindow* window = record->window;
  const int width = static_cast<int>(spec.width);
  const int height = static_cast<int>(spec.height);
  gtk_window_set_title(window, std::string(config::wallpaper_title).c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_default_size(window, width, height);
  gtk_widget_set_size_request(GTK_WIDGET(record->view), width, height);
  gtk_widget_show(GTK_WIDGET(record->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_wallpaper_delete), record);
  g_signal_connect(record->view, "load-changed", G_CALLBACK(&GtkShell::on_wallpaper_load_changed), record);
  record->placement = placement_.get();
  placement_->prepare(*record);
  if (session_.backend != DesktopBackend::layer_shell && !seen_watch_) {
    seen_watch_ = std::make_unique<SeenWatch>([this] { update_seen(); });
  }
  return {};
}

// The page's document is the one scripts must reach from now on: what was held for it runs.
void GtkShell::on_page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  auto* record = static_cast<PageWindow*>(window);
  if (event != WEBKIT_LOAD_COMMITTED || record->committed) return;
  record->committed = true;
  auto held = std::move(record->held_scripts);
  record->held_scripts.clear();
  for (const auto& script : held) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Closing is the host's to decide: a wallpaper whose surface the compositor closed (its
// output went away) or that a window manager asked to close stays until the next pass
// replaces it, so no window ever disappears behind the host's back.
gboolean GtkShell::on_wallpaper_delete(GtkWidget*, GdkEvent*, gpointer window) {
  static_cast<PageWindow*>(window)->closed = true;
  return TRUE;
}

// A page (re)loaded has lost what it was told and counts itself seen until told otherwise.
void GtkShell::on_wallpaper_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  auto* record = static_cast<PageWindow*>(window);
  if (event != WEBKIT_LOAD_FINISHED || record->told_seen) return;
  record->shell->tell_seen(*record, false);
}

void GtkShell::tell_seen(PageWindow& record, bool seen) {
  record.told_seen = seen;
  const std::string script = seen_script(seen);
  webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Tells every wallpaper page that is seen now and was told otherwise, and the other way round.
void GtkShell::update_seen() {
  if (!seen_watch_ || !seen_watch_->display()) return;
  const ScreenState screen = seen_watch_->screen_state();
  // Displays switched off (DPMS) quiet the whole session, not only what the pages draw.
  if (screen.display_off != displays_off_) {
    displays_off_ = screen.display_off;
    if (quiet_changed_) quiet_changed_(QuietCause::displays_off, displays_off_, [] {});
  }
  placement_->stacking_changed(*seen_watch_);
  for (const auto& placement : retired_) placement->stacking_changed(*seen_watch_);
  std::optional<Stacking> stacking;
  for (auto& [label, record] : windows_) {
    if (!label.starts_with(config::wallpaper_label_prefix) || !record->window || record->page_ended) continue;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record->window));
    if (!native || !record->placement) continue;
    PosterPlacement& placement = *record->placement;
    bool covered = false;
    if (placement.watches_x_stacking() && wallpaper_seen(false, screen)) {
      if (!stacking) stacking = seen_watch_->stacking();
      covered = placement.covered(*record, *seen_watch_, *stacking);
    }
    const bool seen = wallpaper_seen(covered, screen);
    if (seen != record->told_seen) tell_seen(*record, seen);
  }
}

bool GtkShell::window_exists(std::string_view label) { return find(label) != nullptr; }

std::expected<void, std::string> GtkShell::destroy_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return {};
  if (found->first == config::control_label) return std::unexpected(std::string("the control window stays"));
  auto record = std::move(found->second);
  windows_.erase(found);
  if (record->placement) record->placement->release(*record);
  if (record->window) gtk_widget_destroy(GTK_WIDGET(record->window));
  g_object_unref(record->content);
  if (!retired_.empty()) retire_unused_placements();
  return {};
}

std::expected<void, std::string> GtkShell::attach(std::string_view label, const DisplayInfo& display) {
  PageWindow* record = find(label);
  if (!record || !record->window || !record->placement) return std::unexpected(std::string("Window disappeared"));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record->window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  // The frame comes from the live monitor; the DisplayInfo only names it.
  const auto monitor = find_monitor(display.id, outputs_.get());
  if (!monitor) return std::unexpected(std::string("Display disconnected"));
  return record->placement->attach(*record, *monitor);
}

std::expected<void, std::string> GtkShell::reveal(std::string_view label) {
  PageWindow* record = find(label);
  if (!record || !record->window || !record->placement) return std::unexpected(std::string("Window disappeared"));
  record->placement->reveal(*record);
  record->revealed = true;
  return {};
}

bool GtkShell::healthy(std::string_view label) {
  PageWindow* record = find(label);
  return record && record->window && !record->page_ended && !record->closed &&
         gtk_widget_get_window(GTK_WIDGET(record->window)) != nullptr;
}

std::expected<bool, std::string> GtkShell::visible(std::string_view label) {
  PageWindow* record = find(label);
  GdkWindow* native = record && record->window ? gtk_widget_get_window(GTK_WIDGET(record->window)) : nullptr;
  if (!native || !record->placement) return std::unexpected(std::string("the wallpaper window has no native window"));
  return record->placement->shown(*record);
}

std::optional<std::string> GtkShell::presentation_error(std::string_view label) {
  PageWindow* record = find(label);
  GdkWindow* native = record && record->window ? gtk_widget_get_window(GTK_WIDGET(record->window)) : nullptr;
  if (native && record->placement && !record->page_ended && !record->closed && record->placement->shown(*record)) {
    return std::nullopt;
  }
  return std::string("桌面海报尚未显示。");
}

std::expected<nlohmann::json, std::string> GtkShell::diagnostic(std::string_view label) {
  PageWindow* record = find(label);
  if (!record || !record->window || !record->placement || !gtk_widget_get_window(GTK_WIDGET(record->window))) {
    return std::unexpected(std::string("the wallpaper window has no native window"));
  }
  auto facts = record->placement->diagnostic(*record);
  if (facts && facts->is_object()) (*facts)["placement"] = placement_name(record->placement->kind());
  // A poster on its way out (closed, or made by a placement the session has left) is not
  // the one the display shows, whatever its window still looks like.
  if (facts && record->closed && facts->is_object()) {
    (*facts)["visible"] = false;
    (*facts)["presented"] = false;
  }
  return facts;
}

namespace {

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct PendingScript {
  ScriptDone done;
};

void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) return pending->done(std::unexpected(error_text(error)));
  pending->done({});
}

}  // namespace

void GtkShell::evaluate_script(std::string_view label, const std::string& script, ScriptDone done) {
  PageWindow* record = find(label);
  if (!record || !record->view) return done(std::unexpected(std::string("Window disappeared")));
  if (!record->committed) {
    // A page still loading (a display just plugged in, or a start) takes the script as soon
    // as its document exists: it holds it, as far as the caller is concerned, and its reports
    // tell what it drew. Evaluated now, the script would be lost with the empty document.
    record->held_scripts.push_back(script);
    if (record->placement) record->placement->page_told(*record);
    return done({});
  }
  if (record->placement) record->placement->page_told(*record);
  auto* pending = new PendingScript{std::move(done)};
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, &script_finished, pending);
}

// Ends the event loop as the tray's quit does, so that the desktop gets its own wallpaper back;
// the status is the one a death by that signal would give.
gboolean GtkShell::on_quit_signal(gpointer self) {
  static_cast<GtkShell*>(self)->quit(128 + SIGTERM);
  return G_SOURCE_CONTINUE;
}

// A placement that changed the user's desktop puts it back also when a signal ends the
// program; the signals are taken once such a placement is in use.
void GtkShell::watch_quit_signals() {
  if (!quit_signals_.empty() || !placement_->restores_on_quit()) return;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    quit_signals_.push_back(g_unix_signal_add(number, &GtkShell::on_quit_signal, this));
  }
}

int GtkShell::run() {
  if (quit_requested_) {
    dispatcher_.close();
    return exit_code_;
  }
  running_ = true;
  watch_quit_signals();
  gtk_main();
  for (const guint source : quit_signals_) g_source_remove(source);
  quit_signals_.clear();
  running_ = false;
  dispatcher_.close();
  return exit_code_;
}

}  // namespace morvane::gtk
