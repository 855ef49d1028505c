#pragma once
// Listens on D-Bus for the session falling quiet: logind's PrepareForSleep on the system bus
// (holding a delay inhibitor, so the pages hear of the sleep before it happens) and the
// screen saver's ActiveChanged on the session bus (the freedesktop and the GNOME one). A quiet
// spell also ends when the service that began it leaves the bus, and a lock is asked after
// again while it lasts. Every call is asynchronous with a time limit; a bus or service that is
// missing leaves the program as it is without them. Main thread only.
#include <gio/gio.h>

#include <array>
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
  // A GetActive under way: which watch asked, and the screen saver's news count at the time.
  struct SaverQuestion {
    QuietWatch* watch;
    std::uint64_t news;
  };
  static void on_login_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_login_vanished(GDBusConnection*, const char* name, gpointer self);
  static void on_saver_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_saver_vanished(GDBusConnection*, const char* name, gpointer self);
  static void freedesktop_saver_answered(GObject* connection, GAsyncResult* result, gpointer question);
  static void gnome_saver_answered(GObject* connection, GAsyncResult* result, gpointer question);
  static void saver_answered(GObject* connection, GAsyncResult* result, std::unique_ptr<SaverQuestion> question,
                             bool gnome);
  static void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* parameters, gpointer self);
  static void on_saver_active_changed(GDBusConnection*, const char*, const char*, const char* interface,
                                      const char*, GVariant* parameters, gpointer self);
  static gboolean sleep_hold_expired(gpointer self);
  static gboolean lock_recheck_due(gpointer self);
  void ask_saver(bool gnome);
  void end_sleep();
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
  guint login_watch_ = 0;
  guint freedesktop_saver_watch_ = 0;
  guint gnome_saver_watch_ = 0;
  UniqueFd inhibitor_;           // held while awake; closed lets the sleep go ahead
  bool inhibit_pending_ = false;
  bool asleep_ = false;
  std::uint64_t sleep_number_ = 0;  // which sleep a page answer belongs to
  guint sleep_hold_timer_ = 0;
  guint lock_recheck_timer_ = 0;
  // Signals and owner changes heard per screen saver (freedesktop, GNOME): an answer asked
  // for before the latest of them is stale.
  std::array<std::uint64_t, 2> saver_news_{};
  bool freedesktop_saver_active_ = false;
  bool gnome_saver_active_ = false;
  bool locked_ = false;
  std::shared_ptr<QuietWatch*> alive_;  // what late answers ask whether this watch still exists
};

}  // namespace morvane::gtk
