// The delivery transaction's operations on the host state: saving the connection record,
// finishing and aborting the open delivery. Every one writes the state file before it
// changes memory; only the abort installs its rollback even when the write fails, because
// the pages must leave a delivery that is given up.
#include <cassert>

#include "host/host_state.hpp"
#include "transaction/delivery.hpp"
#include "transaction/history.hpp"

namespace morvane::host {

using nlohmann::json;

json HostState::connection_record() const {
  return with_inner([](const Inner& inner) { return inner.connection; });
}

std::expected<void, std::string> HostState::save_connection(json record) {
  auto guard = mutation_guard();
  if (!guard) return std::unexpected(guard.error());
  return save_connection_value(*guard, std::move(record));
}

std::expected<void, std::string> HostState::save_connection_value(const MutationLock& lock, json record) {
  assert(holds(lock));
  (void)lock;
  // A state that failed to load must be restored from a backup before the record can be
  // trusted to it.
  if (issue()) return std::unexpected(std::string(transaction::save_blocked_message));
  auto next = saved_settings();
  transaction::merge_history(record, next.connection, transaction::now(clock_));
  next.connection = std::move(record);
  if (auto written = write_settings(next); !written) return written;
  with_inner([&](Inner& inner) { inner.connection = std::move(next.connection); });
  return {};
}

std::expected<void, std::string> HostState::finish_delivery(std::string_view id, std::uint64_t generation,
                                                            json record) {
  auto lock = lock_mutation();
  auto shown = status();
  if (!shown) return std::unexpected(shown.error());
  return finish_delivery_value(lock, id, generation, std::move(record), *shown);
}

std::expected<void, std::string> HostState::finish_delivery_value(const MutationLock& lock, std::string_view id,
                                                                  std::uint64_t generation, json record,
                                                                  const json& status) {
  assert(holds(lock));
  (void)lock;
  auto [active, current_generation] = with_inner([](const Inner& inner) {
    return std::pair{inner.active_delivery, inner.generation};
  });
  if (!active) return std::unexpected(std::string(transaction::interrupted_message));
  auto next = saved();
  if (auto checked = transaction::check_finish({id, generation, record}, {*active, current_generation, next, status});
      !checked) {
    return checked;
  }
  transaction::merge_history(record, next.connection, transaction::now(clock_));
  next.connection = std::move(record);
  next.pending = false;
  // A failed write leaves the delivery open, to be aborted by the page or to turn stale.
  if (auto written = write_settings(next); !written) return written;
  with_inner([&](Inner& inner) {
    inner.connection = std::move(next.connection);
    inner.pending = false;
    inner.active_delivery.reset();
  });
  return {};
}

// An abort that fails has still ended the delivery here: the rollback is installed in memory
// before the write's or the publication's outcome is known, so no delivery is open afterwards
// and the same abort asked again succeeds (that is how the page learns the host has settled
// before it signs its "failed" receipt). What each failure leaves behind:
// - the publication failed: the file and memory hold the state before the delivery with
//   "pending" false. A page that refused the script gets it again from the next pass; a page
//   that stayed silent is left to the health rules, which re-create it with the restored
//   snapshot. A later delivery begins as usual; a restart shows the restored snapshot.
// - the write failed: memory shows the state before the delivery, but the file still holds
//   the delivered snapshot with "pending", so memory keeps "pending" and the write's message
//   as the issue (record saves and preference changes are refused until a commit succeeds).
//   A restart rolls back through the recovery copy, keeping the processed entry. A later
//   delivery begins from what is shown: its recovery copy is that state, settled, and its
//   successful commit clears the issue.
std::expected<void, std::string> HostState::abort_delivery(std::string_view id) {
  auto lock = lock_mutation();
  auto aborted = abort_delivery_value(lock, id);
  if (auto published = publish_snapshot(lock); !published) return published;
  return aborted;
}

std::expected<void, std::string> HostState::abort_delivery_value(const MutationLock& lock, std::string_view id) {
  assert(holds(lock));
  (void)lock;
  auto active = with_inner([](const Inner& inner) { return inner.active_delivery; });
  if (!active) return {};
  if (active->id != id) return std::unexpected(std::string(transaction::other_delivery_message));

  // The record keeps the delivery as processed and as the last one, so it can never be
  // applied again; the display selection is not rolled back either.
  auto next = saved();
  next.snapshot = std::move(active->previous.snapshot);
  next.paused = active->previous.paused;
  next.pending = false;
  const auto written = storage::write_saved(state_file_, next);

  const auto now = clock_.now();
  with_inner([&](Inner& inner) {
    inner.snapshot = std::move(next.snapshot);
    inner.snapshot_text.reset();
    inner.paused = next.paused;
    // The file still says "pending" when the write failed, so memory says so too.
    inner.pending = !written;
    inner.active_delivery.reset();
    ++inner.generation;
    inner.publish_needed = true;
    for (auto& [label, entry] : inner.windows) entry.restart(now);
    if (!written) set_issue(written.error());
  });
  return written;
}

std::expected<void, std::string> HostState::abort_stale_delivery(const MutationLock& lock) {
  const auto stale = with_inner([&](const Inner& inner) -> std::optional<std::string> {
    if (!inner.active_delivery || !inner.active_delivery->stale(clock_.now())) return std::nullopt;
    return inner.active_delivery->id;
  });
  if (!stale) return {};
  return abort_delivery_value(lock, *stale);
}

}  // namespace morvane::host
