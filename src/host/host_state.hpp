#pragma once
// The host's one shared state: the schedule on the desktop and its generation, the
// user's display choices, the wallpaper windows, and the rules that keep memory and
// "state-v1.json" in step. Every change writes the file first and touches memory only
// after the write succeeded, so a failed write changes nothing.
//
// Locks, always taken in this order: the mutation lock (held by worker threads across
// whole operations, including file writes and waits for the main thread; the main thread
// never takes it), then the state lock (short steps only, never across `on_ui`; the main
// thread may hold it for one whole task), then the `issue` and connection-health locks.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "connection/pending_pairing.hpp"
#include "host/connection_health.hpp"
#include "host/entry.hpp"
#include "host/session_activity.hpp"
#include "model/snapshot_validator.hpp"
#include "platform/core/shell.hpp"
#include "storage/saved_state.hpp"
#include "transaction/delivery.hpp"

namespace morvane::host {

inline constexpr std::string_view status_platform = "linux";
inline constexpr std::string_view preferences_blocked_message = "请先导入备份恢复损坏的配置，原文件已保留。";
inline constexpr std::string_view pause_toggle_blocked_message = "请先恢复损坏的配置。";

// Proof of holding the mutation lock, for operations that must run under it.
using MutationLock = std::unique_lock<std::mutex>;

struct Inner {
  nlohmann::json snapshot;  // always one that passed the native check
  // The compact text of `snapshot`, made at most once per snapshot and shared by the saved
  // file and every page's copy; null until needed. Reset whenever `snapshot` changes.
  std::shared_ptr<const std::string> snapshot_text;
  std::uint64_t generation = 1;
  bool paused = false;
  std::set<std::string> disabled;
  nlohmann::json connection = nullptr;
  bool pending = false;  // mirrors the file's "pending"
  std::optional<transaction::ActiveDelivery> active_delivery;
  bool publish_needed = false;  // the snapshot has not reached every existing page yet
  std::map<std::string, Entry> windows;  // by display identity
  std::uint64_t window_counter = 0;
  std::vector<std::string> errors;  // outcome of the last synchronisation pass
  SessionActivity activity;  // asleep, locked or dark: no page draws, none is expected to report

  // `snapshot_text`, made now if nobody needed it yet.
  const std::shared_ptr<const std::string>& compact_snapshot();

  // Records a pass's outcome in `errors`; a stopped pass leaves its one error there.
  std::expected<void, std::string> complete_sync(std::expected<std::vector<std::string>, std::string> outcome);
};

class HostState {
 public:
  // Reads the saved state; a file that cannot be read leaves the defaults in memory and
  // its message in `issue`. Never fails.
  static std::unique_ptr<HostState> load(Shell& shell, Clock& clock, std::filesystem::path evidence_directory,
                                         std::filesystem::path state_file);

  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  Shell& shell() const { return shell_; }
  Clock& clock() const { return clock_; }
  const std::filesystem::path& evidence_directory() const { return evidence_directory_; }
  const std::filesystem::path& state_file() const { return state_file_; }
  ConnectionHealth& connection_health() { return connection_health_; }
  connection::PendingSlot& pending_pairing() { return pending_pairing_; }

  // The saved form of what is in memory.
  storage::SavedState saved() const;
  // The same without the snapshot (left null), for a change that replaces the snapshot or
  // is written by `write_settings`: a snapshot of many megabytes is not copied for nothing.
  storage::SavedState saved_settings() const;

  // Runs `f` on the inner record under the state lock. Never call `on_ui` inside.
  template <typename F>
  decltype(auto) with_inner(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(inner_);
  }
  template <typename F>
  decltype(auto) with_inner(F&& f) const {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(std::as_const(inner_));
  }

  // The mutation lock itself, for the operations that must not wait for a delivery.
  MutationLock lock_mutation();
  // The mutation lock for ordinary changes: waits, polling without holding the lock, while
  // a delivery is open, and aborts one that has been open for 60 seconds. So the wait is
  // bounded by the staleness of the delivery (plus the holders' own bounded operations).
  std::expected<MutationLock, std::string> mutation_guard();
  bool holds(const MutationLock& lock) const;

  std::optional<std::string> issue() const;
  // A start-up issue: the saved state cannot be trusted, so the desktop stays paused (in
  // memory only) until a good snapshot is committed.
  void adopt_startup_issue(std::string message);

  // Installs a checked snapshot: write, then memory, generation + 1, pages marked for
  // publication, every window's health restarted. With a delivery descriptor the commit
  // begins that delivery: the state before it goes to the recovery copy and the file
  // says "pending" until the delivery is finished or aborted.
  std::expected<void, std::string> commit_snapshot(const MutationLock& lock, nlohmann::json snapshot, bool resume,
                                                   std::optional<nlohmann::json> delivery = std::nullopt);
  // The same for a snapshot the caller has just checked: its text is written and
  // published as it is, without a second check or encoding.
  std::expected<void, std::string> commit_snapshot(const MutationLock& lock, CheckedSnapshot snapshot, bool resume,
                                                   std::optional<nlohmann::json> delivery = std::nullopt);
  // commit_snapshot then publish_snapshot under the mutation guard. A publication failure
  // is returned although the commit stands; the next pass publishes again.
  std::expected<void, std::string> update_snapshot(nlohmann::json snapshot, bool resume,
                                                   std::optional<nlohmann::json> delivery = std::nullopt);
  std::expected<void, std::string> update_snapshot(CheckedSnapshot snapshot, bool resume,
                                                   std::optional<nlohmann::json> delivery = std::nullopt);
  // Hands the current snapshot to every existing wallpaper page and waits, at most one
  // page limit, for their answers. The first failure is the result; a page that refused
  // the script leaves the publication pending, a page that stayed silent is marked with
  // why and left to the health rules.
  std::expected<void, std::string> publish_snapshot(const MutationLock& lock);

  // The delivery transaction (host/delivery_operations.cpp). The plain operations
  // take the locks; the `_value` ones run under a mutation lock the caller holds.
  nlohmann::json connection_record() const;
  std::expected<void, std::string> save_connection(nlohmann::json record);
  std::expected<void, std::string> save_connection_value(const MutationLock& lock, nlohmann::json record);
  // Finishing is what the guard waits for, so it takes the mutation lock directly.
  std::expected<void, std::string> finish_delivery(std::string_view id, std::uint64_t generation,
                                                   nlohmann::json record);
  std::expected<void, std::string> finish_delivery_value(const MutationLock& lock, std::string_view id,
                                                         std::uint64_t generation, nlohmann::json record,
                                                         const nlohmann::json& status);
  // Abort, then publication of the restored snapshot; a publication failure replaces the result.
  std::expected<void, std::string> abort_delivery(std::string_view id);
  // Restores the state before the delivery in memory whatever the write's outcome; a failed
  // write leaves "pending" set and its message as the issue.
  std::expected<void, std::string> abort_delivery_value(const MutationLock& lock, std::string_view id);
  // Aborts the open delivery if it has been open for 60 seconds.
  std::expected<void, std::string> abort_stale_delivery(const MutationLock& lock);

  std::expected<void, std::string> set_preferences(std::optional<bool> paused,
                                                   std::optional<std::set<std::string>> disabled);
  std::expected<void, std::string> toggle_preferences();
  std::expected<void, std::string> toggle_saved_pause();

  // The desktop status, computed as one task on the main thread. Worker threads only.
  std::expected<nlohmann::json, std::string> status();
  // The same computation for code already on the main thread.
  std::expected<nlohmann::json, std::string> status_on_ui();
  // The launch-at-login status object shown under "startup"; null until one is provided.
  // Called on the main thread.
  void set_startup_status(std::function<nlohmann::json()> provider);

  // Asks the maintenance loop for a pass now rather than at its next turn: something a pass
  // acts on or shows in the evidence has just changed (a first run's sample is in place, so
  // its windows can be made; a window was shown for the first time). Never waits.
  void request_pass();
  // Who hears request_pass: the maintenance loop, while it runs.
  void set_pass_listener(std::function<void()> listener);

  void defer_initial_locale();
  void cancel_initial_locale();
  bool initial_locale_deferred() const;
  // On a first run, swaps the English sample for the sample in `locale` once. True when
  // it did, false when there was nothing to do.
  std::expected<bool, std::string> initialize_sample_locale(std::string_view locale);

 private:
  HostState(Shell& shell, Clock& clock, std::filesystem::path evidence_directory, std::filesystem::path state_file);
  // `text`, when given, is the checked compact text of `snapshot`.
  std::expected<void, std::string> commit(const MutationLock& lock, nlohmann::json snapshot,
                                          std::shared_ptr<const std::string> text, bool resume,
                                          std::optional<nlohmann::json> delivery);
  template <typename Snapshot>
  std::expected<void, std::string> update(Snapshot snapshot, bool resume, std::optional<nlohmann::json> delivery);
  // Writes `next`'s settings with the snapshot in memory, whatever `next` holds as its
  // snapshot: a change of settings neither copies nor checks and encodes it again.
  std::expected<void, std::string> write_settings(const storage::SavedState& next);
  void clear_issue();
  void set_issue(std::string message);

  Shell& shell_;
  Clock& clock_;
  const std::filesystem::path evidence_directory_;
  const std::filesystem::path state_file_;

  std::mutex mutation_mutex_;
  mutable std::mutex state_mutex_;
  Inner inner_;
  mutable std::mutex issue_mutex_;
  std::optional<std::string> issue_;
  ConnectionHealth connection_health_;
  connection::PendingSlot pending_pairing_;
  std::atomic<bool> initial_locale_deferred_{false};
  std::mutex startup_mutex_;
  std::function<nlohmann::json()> startup_status_;
  std::mutex pass_listener_mutex_;
  std::function<void()> pass_listener_;
};

// The script that hands a new envelope to a page that is already running.
std::string publication_script(const nlohmann::json& envelope);
// The same script built from the snapshot's compact text, byte for byte what
// publication_script(snapshot_envelope(snapshot, generation)) gives.
std::string publication_script(std::string_view snapshot_text, std::uint64_t generation);
// {"generation", "snapshot"}, compact.
nlohmann::json snapshot_envelope(const nlohmann::json& snapshot, std::uint64_t generation);

}  // namespace morvane::host
