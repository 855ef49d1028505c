#include "platform/gtk/browser_launch.hpp"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "platform/core/wait_limits.hpp"

namespace morvane::gtk {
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
    return;
  }
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  launch->answer(std::unexpected(std::move(text)));
}

}  // namespace

void launch_browser(const std::string& url, const std::optional<std::string>& user_gdk_backend,
                    BrowserOpened opened) {
  // The asynchronous launch: finding and starting the browser may wait on the session bus.
  auto launch = std::make_unique<BrowserLaunch>(std::move(opened));
  launch->timer = g_timeout_add(static_cast<guint>(limits::browser_launch.count()), &browser_launch_timed_out,
                                launch.get());
  GCancellable* cancellable = launch->cancellable;
  GAppLaunchContext* context = g_app_launch_context_new();
  if (user_gdk_backend) {
    g_app_launch_context_setenv(context, "GDK_BACKEND", user_gdk_backend->c_str());
  } else {
    g_app_launch_context_unsetenv(context, "GDK_BACKEND");
  }
  g_app_info_launch_default_for_uri_async(url.c_str(), context, cancellable, &browser_launched, launch.release());
  g_object_unref(context);
}

}  // namespace morvane::gtk
