/*
 * Answers page requests from resources built into the program and decides what a web view may
 * open. A request passes from serve_asset, which turns the URL into a resource key, to respond,
 * which builds the reply and its headers. Navigations in a view are judged by decide_policy with
 * the same is_asset_url test that serve_asset applies, so the two agree on what belongs to the
 * program. Nothing is remembered between calls: the handlers are connected without user data.
 */
#include "platform/gtk/page_rules.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/app_config.hpp"
#include "platform/core/asset_origin.hpp"

namespace morvane::gtk {
namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Found and missing assets are both answered here, so a 404 carries the same policy headers as a
// page. The stream takes its own reference to `body`; the caller still has to drop the one it
// holds.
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

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The whole URL is tested before its path is looked at, and a null string is read as empty.
  const auto key = is_asset_url(uri ? uri : "") ? asset_resource_key(path ? path : "") : std::nullopt;
  // The lookup gives a new reference, or null for an unknown key. A refused URL and a missing
  // resource therefore end in the same 404.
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

// TRUE tells WebKit that the decision has been made here; FALSE leaves other kinds, such as
// responses, to its default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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

// A null view is the answer that makes WebKit open nothing.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(config::asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Without this the pages would not count as a secure context, and web features limited to such
  // contexts would be missing.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void apply_navigation_rules(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&refuse_new_window), nullptr);
}

}  // namespace morvane::gtk
