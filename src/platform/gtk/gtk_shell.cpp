#include "platform/gtk/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <X11/extensions/shape.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <wayland-client.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/app_config.hpp"
#include "base/json_writer.hpp"
#include "platform/core/asset_origin.hpp"
#include "platform/gtk/displays.hpp"
#include "platform/gtk/page_message.hpp"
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

struct PageWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool revealed = false;  // wallpaper windows: shaped out until revealed
  bool granting_activity = false;  // the focus-in that only the web view may see is on its way
  bool told_seen = true;  // what the page was last told; a page told nothing counts itself seen
  bool page_ended = false;  // its web process ended; a wallpaper is then replaced, never reloaded
  // Until the page's first load commits, a script evaluated in the view runs in the empty
  // document the load replaces, and is lost with it; such scripts wait here, in order.
  bool committed = false;
  std::vector<std::string> held_scripts;
  bool closed = false;  // the compositor or a window manager closed it; replaced, never reopened
  GdkRectangle frame{};  // wallpapers: the display's frame at the last attachment
};

namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void respond(WebKitURISchemeRequest* request, GBytes* body, std::string_view content_type, guint status,
             const char* reason) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(config::content_security_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The headers replace the response's own, so they carry the type too.
  soup_message_headers_set_content_type(headers, std::string(content_type).c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

GtkShell::GtkShell(commands::Dispatch dispatch, DesktopSession session)
    : dispatch_(std::move(dispatch)), session_(std::move(session)) {
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(config::asset_scheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // Tests drive the control page through WebKit's automation (WebKitWebDriver). It is off
  // unless the process was started for that; WebKit then listens only at the address
  // the driver put in the environment.
  const char* automation = std::getenv("MORVANE_AUTOMATION");
  automation_ = automation && std::string_view(automation) == "1";
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }
  if (on_layer_shell()) outputs_ = std::make_unique<WaylandOutputs>(gdk_display_get_default());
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

void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto key = is_asset_url(uri ? uri : "") ? asset_resource_key(path ? path : "") : std::nullopt;
  GBytes* body = key ? g_resources_lookup_data(key->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr) : nullptr;
  if (!body) {
    GBytes* empty = g_bytes_new_static("", 0);
    respond(request, empty, "text/plain; charset=utf-8", 404, "Not Found");
    g_bytes_unref(empty);
    return;
  }
  respond(request, body, content_type_for(*key), 200, "OK");
  g_bytes_unref(body);
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_asset_url(uri ? uri : "")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* GtkShell::refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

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
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), nullptr);
  g_signal_connect(record->view, "create", G_CALLBACK(&GtkShell::refuse_new_window), nullptr);
  g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated),
                   record.get());

  record->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (label.starts_with(config::wallpaper_label_prefix)) {
    // Connected before the view joins the window, so these run ahead of the view's own
    // focus tracking (see `grant_activity`).
    g_signal_connect(record->window, "focus-in-event", G_CALLBACK(&GtkShell::gate_focus_change), record.get());
    g_signal_connect(record->window, "focus-out-event", G_CALLBACK(&GtkShell::gate_focus_change), record.get());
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

gboolean GtkShell::on_control_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing the control window only hides it; the program lives in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

std::expected<void, std::string> GtkShell::show_control(bool focus) {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  GtkWindow* window = found->second->window;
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
  gtk_window_present(window);
  return {};
}

std::expected<void, std::string> GtkShell::hide_control() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  gtk_widget_hide(GTK_WIDGET(found->second->window));
  return {};
}

std::expected<bool, std::string> GtkShell::control_window_visible() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  return gtk_widget_get_visible(GTK_WIDGET(found->second->window)) != FALSE;
}

namespace {

// One browser launch in flight. GIO calls back exactly once, also after a cancellation, so
// its callback owns the launch; the time limit answers first when GIO is slow and cancels
// what is left of its work.
struct BrowserLaunch {
  explicit BrowserLaunch(BrowserOpened done) : opened(std::move(done)) {}
  ~BrowserLaunch() {
    if (timer != 0) g_source_remove(timer);
    g_object_unref(cancellable);
  }
  BrowserLaunch(const BrowserLaunch&) = delete;
  BrowserLaunch& operator=(const BrowserLaunch&) = delete;

  void answer(std::expected<void, std::string> outcome) {
    if (!opened) return;
    auto once = std::move(opened);
    opened = nullptr;
    once(std::move(outcome));
  }

  BrowserOpened opened;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
};

gboolean browser_launch_timed_out(gpointer data) {
  auto* launch = static_cast<BrowserLaunch*>(data);
  launch->timer = 0;
  g_cancellable_cancel(launch->cancellable);
  launch->answer(std::unexpected(fmt::format("the browser did not start within {} ms", limits::browser_launch.count())));
  return G_SOURCE_REMOVE;
}

void browser_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BrowserLaunch> launch(static_cast<BrowserLaunch*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    launch->answer({});
  } else {
    launch->answer(std::unexpected(error_text(error)));
  }
}

}  // namespace

void GtkShell::open_in_browser(const std::string& url, BrowserOpened opened) {
  // The asynchronous launch: finding and starting the browser may wait on the session bus.
  auto launch = std::make_unique<BrowserLaunch>(std::move(opened));
  launch->timer = g_timeout_add(static_cast<guint>(limits::browser_launch.count()), &browser_launch_timed_out,
                                launch.get());
  GCancellable* cancellable = launch->cancellable;
  // The browser is the user's program: it gets the user's display backend, not the wallpapers'.
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  if (session_.user_gdk_backend) {
    g_app_launch_context_setenv(context.get(), "GDK_BACKEND", session_.user_gdk_backend->c_str());
  } else {
    g_app_launch_context_unsetenv(context.get(), "GDK_BACKEND");
  }
  g_app_info_launch_default_for_uri_async(url.c_str(), context.get(), cancellable, &browser_launched,
                                          launch.release());
}

void GtkShell::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  if (running_) gtk_main_quit();
}

namespace {

cairo_region_t* empty_region() { return cairo_region_create(); }

void set_empty_input_shape(GtkWindow* window) {
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    cairo_region_t* none = empty_region();
    gdk_window_input_shape_combine_region(native, none, 0, 0);
    cairo_region_destroy(none);
  }
}

// Hidden wallpaper windows stay mapped with an empty shape: a WebKit view in a window
// that was never shown has no size and no animation frames, so a page could never draw
// and report before being revealed.
void set_shaped_out(GtkWindow* window, bool out) {
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (out) {
      cairo_region_t* none = empty_region();
      gdk_window_shape_combine_region(native, none, 0, 0);
      cairo_region_destroy(none);
    } else {
      gdk_window_shape_combine_region(native, nullptr, 0, 0);
    }
  }
}

constexpr const char* wallpaper_namespace = "morvane-wallpaper";

// A wallpaper on its own output, covering it whole, under every window, taking no keyboard
// and pushing nothing aside. It goes on the bottom layer: the desktop picture (swaybg,
// hyprpaper, swww, Plasma's own desktop) is a surface on the background layer, and a
// compositor may stack a later surface of that layer under an earlier one (sway does), where
// the poster would never be seen. The bottom layer is above the desktop picture everywhere
// and still below every window.
std::string_view layer_name(GtkLayerShellLayer layer) {
  switch (layer) {
    case GTK_LAYER_SHELL_LAYER_BACKGROUND: return "background";
    case GTK_LAYER_SHELL_LAYER_BOTTOM: return "bottom";
    case GTK_LAYER_SHELL_LAYER_TOP: return "top";
    case GTK_LAYER_SHELL_LAYER_OVERLAY: return "overlay";
    default: return "unknown";
  }
}

void place_on_layer(GtkWindow* window) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, wallpaper_namespace);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_BOTTOM);
  for (const auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                          GTK_LAYER_SHELL_EDGE_BOTTOM}) {
    gtk_layer_set_anchor(window, edge, TRUE);
  }
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

// Wayland has no shapes that hide a surface and no place off every output: a hidden layer
// wallpaper is mapped and drawn like a shown one, painted with no opacity. Its page lays out,
// gets animation frames and reports; the output shows what lies below until the reveal.
void make_see_through(GtkWindow* window) {
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(window))) {
    gtk_widget_set_visual(GTK_WIDGET(window), rgba);
  }
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  gtk_widget_set_opacity(GTK_WIDGET(window), 0.0);
}

}  // namespace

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
  if (on_layer_shell()) {
    place_on_layer(window);
    make_see_through(window);
    gtk_widget_realize(GTK_WIDGET(window));
    set_empty_input_shape(window);
    return {};  // mapped by its first attachment, which names its output
  }
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DESKTOP);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_keep_below(window, TRUE);
  gtk_window_stick(window);
  gtk_widget_realize(GTK_WIDGET(window));
  set_shaped_out(window, true);
  set_empty_input_shape(window);
  gtk_widget_show(GTK_WIDGET(window));
  grant_activity(*record);
  if (!seen_watch_) seen_watch_ = std::make_unique<SeenWatch>([this] { update_seen(); });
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
  std::optional<Stacking> stacking;
  for (auto& [label, record] : windows_) {
    if (!label.starts_with(config::wallpaper_label_prefix) || !record->window || record->page_ended) continue;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record->window));
    if (!native) continue;
    bool covered = false;
    if (wallpaper_seen(false, screen)) {
      if (!stacking) stacking = seen_watch_->stacking();
      if (const auto index = stacking->index_of_toplevel(seen_watch_->display(), GDK_WINDOW_XID(native))) {
        const std::span<const StackedWindow> above(stacking->windows.begin() + static_cast<std::ptrdiff_t>(*index) + 1,
                                                   stacking->windows.end());
        covered = fully_covered(stacking->windows[*index].frame, above);
      }
    }
    const bool seen = wallpaper_seen(covered, screen);
    if (seen != record->told_seen) tell_seen(*record, seen);
  }
}

// WebKit keeps the drawn page of a view whose window is inactive only about ten seconds,
// so every later change of the poster would repaint the whole display. A wallpaper never
// takes keyboard focus; instead its view alone is told once that its window became active,
// and real focus changes of the window are dropped so that nothing takes that back. The
// window itself stays inactive: GTK's own focus handling never sees either event.
void GtkShell::grant_activity(PageWindow& record) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record.window));
  if (!native) return;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(native));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  // Handlers run in the order they were connected: the gate, then the view's tracking, then
  // this stop, which keeps the event from GtkWindow's own handler.
  const gulong stop = g_signal_connect(record.window, "focus-in-event", G_CALLBACK(&GtkShell::stop_focus_change),
                                       nullptr);
  record.granting_activity = true;
  gboolean handled = FALSE;
  g_signal_emit_by_name(record.window, "focus-in-event", &event->focus_change, &handled);
  record.granting_activity = false;
  g_signal_handler_disconnect(record.window, stop);
  gdk_event_free(event);
}

gboolean GtkShell::gate_focus_change(GtkWidget*, GdkEventFocus*, gpointer window) {
  return static_cast<PageWindow*>(window)->granting_activity ? FALSE : TRUE;
}

gboolean GtkShell::stop_focus_change(GtkWidget*, GdkEventFocus*, gpointer) { return TRUE; }

bool GtkShell::window_exists(std::string_view label) { return find(label) != nullptr; }

std::expected<void, std::string> GtkShell::destroy_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return {};
  if (found->first == config::control_label) return std::unexpected(std::string("the control window stays"));
  auto record = std::move(found->second);
  windows_.erase(found);
  if (record->window) gtk_widget_destroy(GTK_WIDGET(record->window));
  g_object_unref(record->content);
  return {};
}

std::expected<void, std::string> GtkShell::attach(std::string_view label, const DisplayInfo& display) {
  PageWindow* record = find(label);
  if (!record || !record->window) return std::unexpected(std::string("Window disappeared"));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record->window));
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  if (on_layer_shell()) return attach_to_layer(*record, display);
  // The frame comes from the live monitor; the DisplayInfo only names it.
  const auto monitor = find_monitor(display.id, outputs_.get());
  if (!monitor) return std::unexpected(std::string("Display disconnected"));
  const GdkRectangle* frame = &monitor->frame;
  record->frame = *frame;
  GtkWindow* window = record->window;
  gtk_window_set_keep_below(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  set_empty_input_shape(window);
  gtk_widget_set_size_request(GTK_WIDGET(record->view), frame->width, frame->height);
  gtk_window_resize(window, frame->width, frame->height);
  gtk_window_move(window, frame->x, frame->y);
  gdk_window_move_resize(native, frame->x, frame->y, frame->width, frame->height);
  return {};
}

std::expected<void, std::string> GtkShell::attach_to_layer(PageWindow& record, const DisplayInfo& display) {
  const auto monitor = find_monitor(display.id, outputs_.get());
  if (!monitor || !monitor->monitor) return std::unexpected(std::string("Display disconnected"));
  GtkWindow* window = record.window;
  // A mapped surface moves to another output by being mapped again; gtk-layer-shell does it.
  gtk_layer_set_monitor(window, monitor->monitor);
  const GdkRectangle& frame = monitor->frame;
  record.frame = frame;
  gtk_widget_set_size_request(GTK_WIDGET(record.view), frame.width, frame.height);
  gtk_window_resize(window, frame.width, frame.height);
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
    gtk_widget_show(GTK_WIDGET(window));
    grant_activity(record);
  }
  set_empty_input_shape(window);
  return {};
}

std::expected<void, std::string> GtkShell::reveal(std::string_view label) {
  PageWindow* record = find(label);
  if (!record || !record->window) return std::unexpected(std::string("Window disappeared"));
  gtk_widget_show(GTK_WIDGET(record->window));
  if (on_layer_shell()) {
    gtk_widget_set_opacity(GTK_WIDGET(record->window), 1.0);
  } else {
    set_shaped_out(record->window, false);
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record->window))) gdk_window_lower(native);
  }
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
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  return record->revealed && gdk_window_is_viewable(native);
}

std::optional<std::string> GtkShell::presentation_error(std::string_view label) {
  PageWindow* record = find(label);
  GdkWindow* native = record && record->window ? gtk_widget_get_window(GTK_WIDGET(record->window)) : nullptr;
  if (native && record->revealed && !record->page_ended && !record->closed && gdk_window_is_viewable(native)) {
    return std::nullopt;
  }
  return std::string("桌面海报尚未显示。");
}

// The X11 counterparts of the native window facts: the window id; the stacking layer as
// -2 for a keep-below desktop-type window (below the desktop manager's icon window, which
// is -1), 0 otherwise; whether the input shape is empty; focus; whether it is shown
// (mapped, viewable and not shaped out); sticky (1) + desktop type (16) + kept out of
// taskbar and pager (64); and the frame in root coordinates.
std::expected<nlohmann::json, std::string> GtkShell::diagnostic(std::string_view label) {
  PageWindow* record = find(label);
  GdkWindow* native = record && record->window ? gtk_widget_get_window(GTK_WIDGET(record->window)) : nullptr;
  if (!native) return std::unexpected(std::string("the wallpaper window has no native window"));
  if (on_layer_shell()) return layer_diagnostic(*record, native);
  GtkWindow* window = record->window;
  const bool desktop_type = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_DESKTOP;
  const auto state = gdk_window_get_state(native);
  const bool below = (state & GDK_WINDOW_STATE_BELOW) != 0 || desktop_type;
  int input_rectangles = -1;
  int ordering = 0;
  if (!GDK_IS_X11_WINDOW(native)) return std::unexpected(std::string("not an X11 window"));
  if (XRectangle* rectangles = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), ShapeInput,
                                                   &input_rectangles, &ordering)) {
    XFree(rectangles);
  }
  const bool ignores_mouse = input_rectangles == 0;
  const bool shown = record->revealed && gdk_window_is_viewable(native);
  unsigned behaviour = 0;
  if ((state & GDK_WINDOW_STATE_STICKY) != 0 || desktop_type) behaviour += 1;
  if (desktop_type) behaviour += 16;
  if (gtk_window_get_skip_taskbar_hint(window) && gtk_window_get_skip_pager_hint(window)) behaviour += 64;
  int x = 0, y = 0;
  gdk_window_get_origin(native, &x, &y);
  return nlohmann::json{
      {"windowNumber", static_cast<std::uint64_t>(GDK_WINDOW_XID(native))},
      {"level", below && desktop_type ? -2 : 0},
      {"desktopIconLevel", -1},
      {"ignoresMouseEvents", ignores_mouse},
      {"isKeyWindow", gtk_window_is_active(window) != 0},
      {"visible", shown},
      {"presented", shown},
      {"collectionBehavior", behaviour},
      {"frame", {{"x", x}, {"y", y}, {"width", gdk_window_get_width(native)}, {"height", gdk_window_get_height(native)}}},
  };
}

// The layer-shell counterparts: the surface's protocol id, the layer (under every window), the input region the wallpaper was given (empty), no
// keyboard, on every workspace (1) as a desktop surface (16) outside taskbar and pager (64),
// and the frame of the output it covers.
nlohmann::json GtkShell::layer_diagnostic(PageWindow& record, GdkWindow* native) {
  GtkWindow* window = record.window;
  const bool shown = record.revealed && !record.closed && gdk_window_is_viewable(native);
  wl_surface* surface = GDK_IS_WAYLAND_WINDOW(native) ? gdk_wayland_window_get_wl_surface(native) : nullptr;
  const GdkRectangle& frame = record.frame;
  return nlohmann::json{
      {"windowNumber", surface ? wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface)) : 0U},
      {"level", -2},
      {"desktopIconLevel", -1},
      {"layer", layer_name(gtk_layer_get_layer(window))},
      {"exclusiveZone", gtk_layer_get_exclusive_zone(window)},
      {"ignoresMouseEvents", true},
      {"isKeyWindow", gtk_layer_get_keyboard_mode(window) != GTK_LAYER_SHELL_KEYBOARD_MODE_NONE},
      {"visible", shown},
      {"presented", shown},
      {"collectionBehavior", 81},
      {"frame", {{"x", frame.x}, {"y", frame.y}, {"width", gdk_window_get_width(native)},
                 {"height", gdk_window_get_height(native)}}},
  };
}

namespace {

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
    return done({});
  }
  auto* pending = new PendingScript{std::move(done)};
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, &script_finished, pending);
}

int GtkShell::run() {
  if (quit_requested_) {
    dispatcher_.close();
    return exit_code_;
  }
  running_ = true;
  gtk_main();
  running_ = false;
  dispatcher_.close();
  return exit_code_;
}

}  // namespace morvane::gtk
