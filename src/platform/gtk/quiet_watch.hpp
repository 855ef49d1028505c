#pragma once
// Listens on D-Bus for the session falling quiet: logind's PrepareForSleep on the system bus
// (holding a delay inhibitor, so the pages hear of the sleep before it happens) and the
// screen saver's ActiveChanged on the session bus (the freedesktop and the GNOME one). Every
// call is asynchronous with a time limit; a bus or service that is missing leaves the
// program as it is without them. Main thread only.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/unique_fd.hpp"
#include "platform/core/shell.hpp"

namespace morvane::gtk {

class QuietWatch {
 public:
  explicit QuietWatch(QuietChanged changed);
  ~QuietWatch();
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

 private:
  static void system_bus_ready(GObject*, GAsyncResult* result, gpointer self);
  static void session_bus_ready(GObject*, GAsyncResult* result, gpointer self);
  static void inhibited(GObject* connection, GAsyncResult* result, gpointer self);
  static void freedesktop_saver_answered(GObject* connection, GAsyncResult* result, gpointer self);
  static void gnome_saver_answered(GObject* connection, GAsyncResult* result, gpointer self);
  static void saver_answered(GObject* connection, GAsyncResult* result, QuietWatch* watch, bool gnome);
  static void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* parameters, gpointer self);
  static void on_saver_active_changed(GDBusConnection*, const char*, const char*, const char* interface,
                                      const char*, GVariant* parameters, gpointer self);
  static gboolean sleep_hold_expired(gpointer self);
  void take_inhibitor();
  void release_inhibitor();
  void saver_active(bool gnome, bool active);

  QuietChanged changed_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  guint sleep_subscription_ = 0;
  guint freedesktop_saver_subscription_ = 0;
  guint gnome_saver_subscription_ = 0;
  UniqueFd inhibitor_;           // held while awake; closed lets the sleep go ahead
  std::uint64_t sleep_number_ = 0;  // which sleep a page answer belongs to
  guint sleep_hold_timer_ = 0;
  bool freedesktop_saver_active_ = false;
  bool gnome_saver_active_ = false;
  bool locked_ = false;
  std::shared_ptr<QuietWatch*> alive_;  // what late answers ask whether this watch still exists
};

}  // namespace morvane::gtk
