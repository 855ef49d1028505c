#include "platform/gtk/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <cstdlib>

#include "lib/core/app_config.hpp"
#include "lib/core/asset_origin.hpp"

namespace morvane::gtk {

struct PageWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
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
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

GtkShell::GtkShell(commands::Bridge& bridge) : bridge_(bridge) {
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(config::asset_scheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GtkShell::~GtkShell() {
  dispatcher_.close();
  for (auto& [label, window] : windows_) {
    if (window->window) gtk_widget_destroy(GTK_WIDGET(window->window));
  }
  windows_.clear();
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
      const std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };

  char* json_text = jsc_value_to_json(message, 0);
  const auto call = nlohmann::json::parse(json_text ? json_text : "", nullptr, false);
  g_free(json_text);
  if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
    return answer(std::unexpected(std::string("malformed command call")));
  }
  const auto args = call.contains("args") ? call["args"] : nlohmann::json(nullptr);
  // Async commands answer from a worker thread; WebKit must be answered on this one.
  auto on_main = [this, answer = std::move(answer)](commands::Result result) mutable {
    if (UiDispatcher::on_main_thread()) return answer(std::move(result));
    auto shared = std::make_shared<commands::Result>(std::move(result));
    if (!dispatcher_.post([answer, shared]() mutable { answer(std::move(*shared)); })) {
      // The event loop has ended: nobody can be answered any more.
    }
  };
  bridge_.dispatch(window.label, call["command"].get<std::string>(), args, std::move(on_main));
}

PageWindow* GtkShell::make_page_window(const std::string& label, const std::string& page) {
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

  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              record->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are posters and forms: CPU drawing is plenty, and GL on some X servers
  // (DRI2 without a real GPU) disturbs the shell's own X event stream.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("MORVANE_PAGE_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), nullptr);
  g_signal_connect(record->view, "create", G_CALLBACK(&GtkShell::refuse_new_window), nullptr);

  record->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
  webkit_web_view_load_uri(record->view, asset_url(page).c_str());

  auto* raw = record.get();
  windows_.insert_or_assign(label, std::move(record));
  return raw;
}

std::expected<void, std::string> GtkShell::create_control_window() {
  const std::string label(config::control_label);
  if (windows_.contains(label)) return std::unexpected(std::string("the control window exists already"));
  PageWindow* control = make_page_window(label, std::string(config::control_page));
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

std::expected<void, std::string> GtkShell::hide_control() {
  const auto found = windows_.find(config::control_label);
  if (found == windows_.end()) return std::unexpected(std::string("the control window does not exist"));
  gtk_widget_hide(GTK_WIDGET(found->second->window));
  return {};
}

std::expected<void, std::string> GtkShell::open_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::unexpected(error_text(error));
  return {};
}

void GtkShell::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  if (running_) gtk_main_quit();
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
