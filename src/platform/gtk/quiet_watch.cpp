#include "platform/gtk/quiet_watch.hpp"

#include <gio/gunixfdlist.h>

#include <chrono>
#include <memory>
#include <utility>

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
// While locked the screen savers are asked again this often: a lost ActiveChanged(false)
// would otherwise keep the session quiet for good.
constexpr milliseconds lock_recheck_interval{10000};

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
  if (lock_recheck_timer_ != 0) g_source_remove(lock_recheck_timer_);
  for (const guint watch : {login_watch_, freedesktop_saver_watch_, gnome_saver_watch_}) {
    if (watch != 0) g_bus_unwatch_name(watch);
  }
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
  // logind appearing (at once, when it runs) takes the inhibitor; logind leaving the bus
  // ends a sleep it announced, since nobody is left to announce the wake.
  watch->login_watch_ = g_bus_watch_name_on_connection(connection, login_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       &QuietWatch::on_login_appeared, &QuietWatch::on_login_vanished,
                                                       watch, nullptr);
}

void QuietWatch::on_login_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
  static_cast<QuietWatch*>(self)->take_inhibitor();
}

void QuietWatch::on_login_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* watch = static_cast<QuietWatch*>(self);
  watch->inhibitor_.reset();  // the inhibitor belonged to the logind that left
  if (!watch->asleep_) return;
  watch->end_sleep();
}

void QuietWatch::end_sleep() {
  asleep_ = false;
  ++sleep_number_;
  release_inhibitor();
  changed_(QuietCause::sleep, false, [] {});
  take_inhibitor();  // for the next sleep
}

void QuietWatch::take_inhibitor() {
  if (!system_ || inhibitor_.valid() || inhibit_pending_) return;
  inhibit_pending_ = true;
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
  if (cancelled(error.get())) return;
  auto* watch = static_cast<QuietWatch*>(self);
  watch->inhibit_pending_ = false;
  if (!reply || !fds) return;  // no logind: sleep comes unannounced
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  const int fd = g_unix_fd_list_get(fds.get(), index, nullptr);
  UniqueFd inhibitor(fd);
  // Held only while awake: one that arrives during a sleep would hold that sleep back.
  if (!inhibitor.valid() || watch->asleep_ || watch->inhibitor_.valid()) return;
  watch->inhibitor_ = std::move(inhibitor);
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
    watch->asleep_ = true;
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
    watch->end_sleep();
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
  // A screen saver taking its name (at once, when it runs) is asked whether it is active: the
  // session may be locked already. One leaving the bus ends its lock, since nobody is left to
  // end it: a screen saver that crashed while locked must not keep the posters still for good.
  watch->freedesktop_saver_watch_ = g_bus_watch_name_on_connection(
      connection, freedesktop_saver, G_BUS_NAME_WATCHER_FLAGS_NONE, &QuietWatch::on_saver_appeared,
      &QuietWatch::on_saver_vanished, watch, nullptr);
  watch->gnome_saver_watch_ = g_bus_watch_name_on_connection(connection, gnome_saver, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                             &QuietWatch::on_saver_appeared,
                                                             &QuietWatch::on_saver_vanished, watch, nullptr);
}

void QuietWatch::on_saver_appeared(GDBusConnection*, const char* name, const char*, gpointer self) {
  static_cast<QuietWatch*>(self)->ask_saver(g_strcmp0(name, gnome_saver) == 0);
}

void QuietWatch::on_saver_vanished(GDBusConnection*, const char* name, gpointer self) {
  auto* watch = static_cast<QuietWatch*>(self);
  const bool gnome = g_strcmp0(name, gnome_saver) == 0;
  ++watch->saver_news_[gnome];  // an answer still under way is from the one that left
  watch->saver_active(gnome, false);
}

void QuietWatch::ask_saver(bool gnome) {
  if (!session_) return;
  const auto* path = gnome ? "/org/gnome/ScreenSaver" : "/org/freedesktop/ScreenSaver";
  const auto* name = gnome ? gnome_saver : freedesktop_saver;
  g_dbus_connection_call(session_, name, path, name, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(call_limit.count()), cancellable_,
                         gnome ? &QuietWatch::gnome_saver_answered : &QuietWatch::freedesktop_saver_answered,
                         new SaverQuestion{this, saver_news_[gnome]});
}

gboolean QuietWatch::lock_recheck_due(gpointer self) {
  auto* watch = static_cast<QuietWatch*>(self);
  if (watch->freedesktop_saver_active_) watch->ask_saver(false);
  if (watch->gnome_saver_active_) watch->ask_saver(true);
  return G_SOURCE_CONTINUE;
}

void QuietWatch::freedesktop_saver_answered(GObject* connection, GAsyncResult* result, gpointer question) {
  saver_answered(connection, result, std::unique_ptr<SaverQuestion>(static_cast<SaverQuestion*>(question)), false);
}

void QuietWatch::gnome_saver_answered(GObject* connection, GAsyncResult* result, gpointer question) {
  saver_answered(connection, result, std::unique_ptr<SaverQuestion>(static_cast<SaverQuestion*>(question)), true);
}

void QuietWatch::saver_answered(GObject* connection, GAsyncResult* result, std::unique_ptr<SaverQuestion> question,
                                bool gnome) {
  GError* raw_error = nullptr;
  const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &raw_error));
  const ErrorPtr error(raw_error);
  if (cancelled(error.get())) return;
  auto* watch = question->watch;
  // A signal or a change of owner heard meanwhile is newer than this answer.
  if (question->news != watch->saver_news_[gnome]) return;
  // A screen saver that cannot say (no such method, no answer within the limit) is taken
  // for unlocked: a lock nobody vouches for must not keep the posters still.
  gboolean active = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &active);
  watch->saver_active(gnome, active);
}

void QuietWatch::on_saver_active_changed(GDBusConnection*, const char*, const char*, const char* interface,
                                         const char*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  auto* watch = static_cast<QuietWatch*>(self);
  const bool gnome = g_strcmp0(interface, gnome_saver) == 0;
  ++watch->saver_news_[gnome];
  watch->saver_active(gnome, active);
}

void QuietWatch::saver_active(bool gnome, bool active) {
  (gnome ? gnome_saver_active_ : freedesktop_saver_active_) = active;
  const bool locked = gnome_saver_active_ || freedesktop_saver_active_;
  if (locked == locked_) return;
  locked_ = locked;
  if (locked) {
    lock_recheck_timer_ =
        g_timeout_add(static_cast<guint>(lock_recheck_interval.count()), &QuietWatch::lock_recheck_due, this);
  } else if (lock_recheck_timer_ != 0) {
    g_source_remove(lock_recheck_timer_);
    lock_recheck_timer_ = 0;
  }
  changed_(QuietCause::lock, locked, [] {});
}

}  // namespace morvane::gtk
