#include "platform/gtk/quiet_watch.hpp"

#include <gio/gunixfdlist.h>

#include <chrono>
#include <memory>

namespace morvane::gtk {
namespace {

using std::chrono::milliseconds;

constexpr const char* login_name = "org.freedesktop.login1";
constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* login_manager = "org.freedesktop.login1.Manager";
constexpr const char* freedesktop_saver = "org.freedesktop.ScreenSaver";
constexpr const char* gnome_saver = "org.gnome.ScreenSaver";

// Every call on either bus gives up after this; an answer that never comes changes nothing.
constexpr milliseconds call_limit{3000};
// How long a sleep is held back for the pages at most: below logind's own delay limit (5 s
// by default), so the system never waits for us beyond what it allows.
constexpr milliseconds sleep_hold_limit{3000};

bool cancelled(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace

QuietWatch::QuietWatch(QuietChanged changed)
    : changed_(std::move(changed)), cancellable_(g_cancellable_new()), alive_(std::make_shared<QuietWatch*>(this)) {
  // Both are asynchronous: opening a bus that does not answer never holds up the main loop.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &QuietWatch::system_bus_ready, this);
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &QuietWatch::session_bus_ready, this);
}

QuietWatch::~QuietWatch() {
  // Callbacks still under way see the cancellation and leave `this` alone; so do the pages'
  // late answers to a sleep.
  alive_.reset();
  g_cancellable_cancel(cancellable_);
  if (sleep_hold_timer_ != 0) g_source_remove(sleep_hold_timer_);
  if (system_ && sleep_subscription_ != 0) g_dbus_connection_signal_unsubscribe(system_, sleep_subscription_);
  if (session_) {
    if (freedesktop_saver_subscription_ != 0) {
      g_dbus_connection_signal_unsubscribe(session_, freedesktop_saver_subscription_);
    }
    if (gnome_saver_subscription_ != 0) g_dbus_connection_signal_unsubscribe(session_, gnome_saver_subscription_);
  }
  if (system_) g_object_unref(system_);
  if (session_) g_object_unref(session_);
  g_object_unref(cancellable_);
}

void QuietWatch::system_bus_ready(GObject*, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &raw_error);
  const ErrorPtr error(raw_error);
  if (!connection) return;  // no system bus: no sleep to hear of
  if (cancelled(error.get())) {
    g_object_unref(connection);
    return;
  }
  auto* watch = static_cast<QuietWatch*>(self);
  watch->system_ = connection;
  watch->sleep_subscription_ = g_dbus_connection_signal_subscribe(
      connection, login_name, login_manager, "PrepareForSleep", login_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &QuietWatch::on_prepare_for_sleep, watch, nullptr);
  watch->take_inhibitor();
}

void QuietWatch::take_inhibitor() {
  if (!system_ || inhibitor_.valid()) return;
  g_dbus_connection_call_with_unix_fd_list(
      system_, login_name, login_path, login_manager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "Morvane Desktop", "Stopping the wallpaper posters before sleep", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(call_limit.count()), nullptr,
      cancellable_, &QuietWatch::inhibited, this);
}

void QuietWatch::inhibited(GObject* connection, GAsyncResult* result, gpointer self) {
  GUnixFDList* raw_fds = nullptr;
  GError* raw_error = nullptr;
  const VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(connection), &raw_fds,
                                                                         result, &raw_error));
  const ErrorPtr error(raw_error);
  std::unique_ptr<GUnixFDList, decltype(&g_object_unref)> fds(raw_fds, &g_object_unref);
  if (cancelled(error.get()) || !reply || !fds) return;  // no logind: sleep comes unannounced
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  const int fd = g_unix_fd_list_get(fds.get(), index, nullptr);
  if (fd < 0) return;
  auto* watch = static_cast<QuietWatch*>(self);
  watch->inhibitor_ = UniqueFd(fd);
}

void QuietWatch::release_inhibitor() {
  if (sleep_hold_timer_ != 0) {
    g_source_remove(sleep_hold_timer_);
    sleep_hold_timer_ = 0;
  }
  inhibitor_.reset();
}

gboolean QuietWatch::sleep_hold_expired(gpointer self) {
  auto* watch = static_cast<QuietWatch*>(self);
  watch->sleep_hold_timer_ = 0;
  watch->release_inhibitor();
  return G_SOURCE_REMOVE;
}

void QuietWatch::on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                                      GVariant* parameters, gpointer self) {
  auto* watch = static_cast<QuietWatch*>(self);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean start = FALSE;
  g_variant_get(parameters, "(b)", &start);
  if (start) {
    const auto number = ++watch->sleep_number_;
    if (watch->sleep_hold_timer_ != 0) g_source_remove(watch->sleep_hold_timer_);
    watch->sleep_hold_timer_ =
        g_timeout_add(static_cast<guint>(sleep_hold_limit.count()), &QuietWatch::sleep_hold_expired, watch);
    // The answer may come after this watch is gone, or after a later sleep began.
    std::weak_ptr<QuietWatch*> alive = watch->alive_;
    watch->changed_(QuietCause::sleep, true, [alive, number] {
      const auto owner = alive.lock();
      if (owner && number == (*owner)->sleep_number_) (*owner)->release_inhibitor();
    });
  } else {
    ++watch->sleep_number_;
    watch->release_inhibitor();
    watch->changed_(QuietCause::sleep, false, [] {});
    watch->take_inhibitor();  // for the next sleep
  }
}

void QuietWatch::session_bus_ready(GObject*, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &raw_error);
  const ErrorPtr error(raw_error);
  if (!connection) return;
  if (cancelled(error.get())) {
    g_object_unref(connection);
    return;
  }
  auto* watch = static_cast<QuietWatch*>(self);
  watch->session_ = connection;
  // Only the owner of the screen saver's name is believed, whenever it takes the name: any
  // other client of the session bus could otherwise stop every poster with a forged signal.
  watch->freedesktop_saver_subscription_ =
      g_dbus_connection_signal_subscribe(connection, freedesktop_saver, freedesktop_saver, "ActiveChanged", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &QuietWatch::on_saver_active_changed, watch, nullptr);
  watch->gnome_saver_subscription_ =
      g_dbus_connection_signal_subscribe(connection, gnome_saver, gnome_saver, "ActiveChanged", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &QuietWatch::on_saver_active_changed, watch, nullptr);
  // A session that is locked already when we start.
  g_dbus_connection_call(connection, freedesktop_saver, "/org/freedesktop/ScreenSaver", freedesktop_saver,
                         "GetActive", nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         static_cast<int>(call_limit.count()), watch->cancellable_,
                         &QuietWatch::freedesktop_saver_answered, watch);
  g_dbus_connection_call(connection, gnome_saver, "/org/gnome/ScreenSaver", gnome_saver, "GetActive", nullptr,
                         G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         static_cast<int>(call_limit.count()), watch->cancellable_, &QuietWatch::gnome_saver_answered,
                         watch);
}

void QuietWatch::freedesktop_saver_answered(GObject* connection, GAsyncResult* result, gpointer self) {
  saver_answered(connection, result, static_cast<QuietWatch*>(self), false);
}

void QuietWatch::gnome_saver_answered(GObject* connection, GAsyncResult* result, gpointer self) {
  saver_answered(connection, result, static_cast<QuietWatch*>(self), true);
}

void QuietWatch::saver_answered(GObject* connection, GAsyncResult* result, QuietWatch* watch, bool gnome) {
  GError* raw_error = nullptr;
  const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &raw_error));
  const ErrorPtr error(raw_error);
  if (cancelled(error.get()) || !reply) return;  // no such screen saver
  gboolean active = FALSE;
  g_variant_get(reply.get(), "(b)", &active);
  // A signal heard meanwhile is newer than this answer, and only ever turns the lock on here.
  if (active) watch->saver_active(gnome, true);
}

void QuietWatch::on_saver_active_changed(GDBusConnection*, const char*, const char*, const char* interface,
                                         const char*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  static_cast<QuietWatch*>(self)->saver_active(g_strcmp0(interface, gnome_saver) == 0, active);
}

void QuietWatch::saver_active(bool gnome, bool active) {
  (gnome ? gnome_saver_active_ : freedesktop_saver_active_) = active;
  const bool locked = gnome_saver_active_ || freedesktop_saver_active_;
  if (locked == locked_) return;
  locked_ = locked;
  changed_(QuietCause::lock, locked, [] {});
}

}  // namespace morvane::gtk
