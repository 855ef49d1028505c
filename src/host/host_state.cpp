#include "host/host_state.hpp"

#include <unistd.h>

#include <cassert>
#include <future>
#include <thread>

#include "base/app_config.hpp"
#include "base/json_path.hpp"
#include "base/json_writer.hpp"
#include "defaults/default_snapshot.hpp"
#include "host/reports.hpp"
#include "platform/core/on_ui.hpp"
#include "transaction/history.hpp"

namespace morvane::host {
namespace {

using nlohmann::json;

// Must match the text inside publication_template byte for byte, because script_around cuts the
// template where it finds this.
constexpr std::string_view envelope_placeholder = "/*__BRASTEL_ENVELOPE__*/";

// The page's receiving side listens for "brastel:snapshot" and reads the two globals. The
// event goes out from the page's next task: its listener checks the snapshot, which for a
// big picture takes longer than the host's wait for the evaluation should; the host only
// needs to know that the page holds the snapshot, and the page reports when it has drawn it.
constexpr std::string_view publication_template =
    "(function(envelope){"
    "window.__BRASTEL_SNAPSHOT__=envelope.snapshot;"
    "window.__BRASTEL_GENERATION__=envelope.generation;"
    "setTimeout(function(){"
    "window.dispatchEvent(new CustomEvent(\"brastel:snapshot\",{detail:envelope}));"
    "},0);"
    "})(/*__BRASTEL_ENVELOPE__*/);";

// The template around its one placeholder. Placeholders inside the envelope's own text
// stay untouched.
std::string script_around(std::initializer_list<std::string_view> envelope_parts) {
  // The search covers the template alone, before any envelope text is joined in.
  const auto at = publication_template.find(envelope_placeholder);
  // The exact final length is reserved up front, so a snapshot of many megabytes is appended
  // without the string growing and copying itself again.
  std::size_t size = publication_template.size() - envelope_placeholder.size();
  for (const auto part : envelope_parts) size += part.size();
  std::string script;
  script.reserve(size);
  script += publication_template.substr(0, at);
  for (const auto part : envelope_parts) script += part;
  script += publication_template.substr(at + envelope_placeholder.size());
  return script;
}

// Leaves `snapshot` unset, so the result can be written only after a snapshot is filled in or
// together with a separate snapshot text.
storage::SavedState settings_of(const Inner& inner) {
  storage::SavedState state;
  state.paused = inner.paused;
  state.disabled = inner.disabled;
  state.connection = inner.connection;
  state.pending = inner.pending;
  return state;
}

}  // namespace

json snapshot_envelope(const json& snapshot, std::uint64_t generation) {
  return json{{"generation", generation}, {"snapshot", snapshot}};
}

// dump() runs with its strict default here, so a string that is not valid UTF-8 throws instead of
// being replaced.
std::string publication_script(const json& envelope) { return script_around({envelope.dump()}); }

std::string publication_script(std::string_view snapshot_text, std::uint64_t generation) {
  // The envelope's two keys in ascending order, as its dump writes them.
  const std::string generation_text = std::to_string(generation);
  // With generation 7 and the text {"a":1} the parts join to {"generation":7,"snapshot":{"a":1}}.
  // The snapshot text goes in unparsed, so it must already be valid JSON.
  return script_around({R"({"generation":)", generation_text, R"(,"snapshot":)", snapshot_text, "}"});
}

// Call this only under the state lock, since it may fill the cache. The callers' lambdas return
// the pointer by value, so their copy stays alive and unchanged even if a later commit replaces
// the cached one.
const std::shared_ptr<const std::string>& Inner::compact_snapshot() {
  if (!snapshot_text) snapshot_text = std::make_shared<const std::string>(write_json(snapshot));
  return snapshot_text;
}

HostState::HostState(Shell& shell, Clock& clock, std::filesystem::path evidence_directory,
                     std::filesystem::path state_file)
    : shell_(shell),
      clock_(clock),
      evidence_directory_(std::move(evidence_directory)),
      state_file_(std::move(state_file)) {
  // The English sample is there from the start, so memory holds a usable snapshot even when `load`
  // cannot read the file.
  inner_.snapshot = defaults::snapshot("en");
}

std::unique_ptr<HostState> HostState::load(Shell& shell, Clock& clock, std::filesystem::path evidence_directory,
                                           std::filesystem::path state_file) {
  std::unique_ptr<HostState> state(new HostState(shell, clock, std::move(evidence_directory), std::move(state_file)));
  auto saved = storage::read_saved(state->state_file_);
  if (!saved) {
    // Written without the issue lock because no other thread can know this object yet. Generation
    // stays at 1 and the sample stays in memory.
    state->issue_ = saved.error();
    return state;
  }
  // The reader has already rolled back an unfinished delivery, so `pending` stays false.
  state->inner_.snapshot = std::move(saved->snapshot);
  state->inner_.snapshot_text.reset();
  state->inner_.paused = saved->paused;
  state->inner_.disabled = std::move(saved->disabled);
  state->inner_.connection = std::move(saved->connection);
  return state;
}

storage::SavedState HostState::saved() const {
  return with_inner([](const Inner& inner) {
    auto state = settings_of(inner);
    state.snapshot = inner.snapshot;
    return state;
  });
}

storage::SavedState HostState::saved_settings() const { return with_inner(settings_of); }

// The caller must hold the mutation lock. `next` and the snapshot text are read in separate steps,
// and only that lock keeps a commit from changing the snapshot between them.
std::expected<void, std::string> HostState::write_settings(const storage::SavedState& next) {
  const auto snapshot_text = with_inner([](Inner& inner) { return inner.compact_snapshot(); });
  return storage::write_saved(state_file_, next, *snapshot_text);
}

MutationLock HostState::lock_mutation() { return MutationLock(mutation_mutex_); }

// Each round takes the lock and looks again from the start, because another thread may have begun
// a new delivery while this one slept. It returns with the lock held when no delivery is open, or
// after it has aborted a stale one.
std::expected<MutationLock, std::string> HostState::mutation_guard() {
  for (;;) {
    auto lock = lock_mutation();
    const auto open = with_inner([&](const Inner& inner) -> std::optional<std::pair<std::string, bool>> {
      if (!inner.active_delivery) return std::nullopt;
      // The id is copied out because the state lock is gone by the time the abort uses it.
      return std::pair{inner.active_delivery->id, inner.active_delivery->stale(clock_.now())};
    });
    if (!open) return lock;
    if (open->second) {
      // The abort runs under the same lock that is then returned, so no other change can get in
      // between. If it fails, the lock is released on return.
      if (auto aborted = abort_delivery_value(lock, open->first); !aborted) return std::unexpected(aborted.error());
      return lock;
    }
    // Never sleep holding the lock: the finish or abort that ends the delivery needs it.
    lock.unlock();
    std::this_thread::sleep_for(transaction::guard_poll_interval);
  }
}

bool HostState::holds(const MutationLock& lock) const {
  // Comparing the mutex as well as the ownership rejects a lock that was already unlocked and one
  // that belongs to a different HostState.
  return lock.owns_lock() && lock.mutex() == &mutation_mutex_;
}

std::optional<std::string> HostState::issue() const {
  std::lock_guard lock(issue_mutex_);
  return issue_;
}

void HostState::set_issue(std::string message) {
  std::lock_guard lock(issue_mutex_);
  issue_ = std::move(message);
}

void HostState::clear_issue() {
  std::lock_guard lock(issue_mutex_);
  issue_.reset();
}

void HostState::adopt_startup_issue(std::string message) {
  with_inner([](Inner& inner) { inner.paused = true; });
  std::lock_guard lock(issue_mutex_);
  issue_ = std::move(message);
}

std::expected<void, std::string> HostState::commit_snapshot(const MutationLock& lock, json snapshot, bool resume,
                                                            std::optional<json> delivery) {
  // A null text makes `commit` write from the snapshot value itself; the text for the pages is
  // then made on first use by compact_snapshot.
  return commit(lock, std::move(snapshot), nullptr, resume, std::move(delivery));
}

std::expected<void, std::string> HostState::commit_snapshot(const MutationLock& lock, CheckedSnapshot snapshot,
                                                            bool resume, std::optional<json> delivery) {
  // The text must be fetched before take_value moves the content out of `snapshot`.
  auto text = snapshot.compact_text();
  return commit(lock, std::move(snapshot).take_value(), std::move(text), resume, std::move(delivery));
}

std::expected<void, std::string> HostState::commit(const MutationLock& lock, json snapshot,
                                                   std::shared_ptr<const std::string> text, bool resume,
                                                   std::optional<json> delivery) {
  assert(holds(lock));
  (void)lock;
  if (with_inner([](const Inner& inner) { return inner.active_delivery.has_value(); })) {
    return std::unexpected(std::string(transaction::delivery_open_message));
  }
  auto next = saved_settings();
  next.snapshot = std::move(snapshot);
  if (resume) next.paused = false;
  next.pending = false;
  std::optional<transaction::ActiveDelivery> prepared;
  if (delivery) {
    auto begun = transaction::begin_record(next.connection, *delivery, next.snapshot, transaction::now(clock_));
    if (!begun) return std::unexpected(begun.error());
    // The state before the delivery goes aside first: a crash after the next write finds
    // "pending" and rolls back to it. The snapshot in memory was checked when it came in.
    auto previous = saved();
    // The copy is the state shown now, and that state is settled: memory says "pending" only
    // after an abort whose write failed, which left the restored snapshot on show. A copy that
    // said "pending" could never be used to roll back.
    previous.pending = false;
    const auto previous_text = with_inner([](Inner& inner) { return inner.compact_snapshot(); });
    if (auto kept = storage::write_saved(storage::recovery_path(state_file_), previous, *previous_text); !kept) {
      return kept;
    }
    next.pending = true;
    const auto generation = with_inner([](const Inner& inner) { return inner.generation; });
    prepared = transaction::ActiveDelivery{std::move(begun->id), std::move(begun->digest), generation + 1,
                                           std::move(previous), clock_.now()};
  }
  const auto written = text ? storage::write_saved(state_file_, next, *text) : storage::write_saved(state_file_, next);
  if (!written) return written;

  cancel_initial_locale();
  clear_issue();
  const auto now = clock_.now();
  with_inner([&](Inner& inner) {
    inner.snapshot = std::move(next.snapshot);
    inner.snapshot_text = std::move(text);
    inner.paused = next.paused;
    inner.connection = std::move(next.connection);
    inner.pending = next.pending;
    inner.active_delivery = std::move(prepared);
    ++inner.generation;
    inner.publish_needed = true;
    // Every page must draw the new generation; its load timeout starts over.
    for (auto& [id, entry] : inner.windows) entry.restart(now);
  });
  return {};
}

// One guard covers both commit and publication, so no other change can slip in a newer generation
// between them. The type of `snapshot` picks the commit_snapshot overload.
template <typename Snapshot>
std::expected<void, std::string> HostState::update(Snapshot snapshot, bool resume, std::optional<json> delivery) {
  auto guard = mutation_guard();
  if (!guard) return std::unexpected(guard.error());
  if (auto committed = commit_snapshot(*guard, std::move(snapshot), resume, std::move(delivery)); !committed) {
    return committed;
  }
  return publish_snapshot(*guard);
}

std::expected<void, std::string> HostState::update_snapshot(json snapshot, bool resume, std::optional<json> delivery) {
  return update(std::move(snapshot), resume, std::move(delivery));
}

std::expected<void, std::string> HostState::update_snapshot(CheckedSnapshot snapshot, bool resume,
                                                            std::optional<json> delivery) {
  return update(std::move(snapshot), resume, std::move(delivery));
}

std::expected<void, std::string> HostState::publish_snapshot(const MutationLock& lock) {
  assert(holds(lock));
  (void)lock;
  std::vector<std::string> labels;
  std::shared_ptr<const std::string> snapshot_text;
  std::uint64_t generation = 0;
  const bool needed = with_inner([&](Inner& inner) {
    if (!inner.publish_needed) return false;
    // The labels are copied so that the state lock is free during the wait for the pages; the main
    // thread may need that lock in the meantime.
    for (const auto& [id, entry] : inner.windows) labels.push_back(entry.label);
    snapshot_text = inner.compact_snapshot();
    generation = inner.generation;
    return true;
  });
  if (!needed) return {};

  // Every page gets the envelope at once, so one page that fails or stays silent holds
  // up neither the others nor the pass for longer than one page limit.
  const std::string script = publication_script(*snapshot_text, generation);
  const auto outcomes = evaluate_in_pages(shell_, labels, script);
  std::optional<std::string> failure;
  bool rejected = false;
  std::map<std::string, std::string> silent;  // label → why
  for (std::size_t index = 0; index < labels.size(); ++index) {
    const auto& outcome = outcomes[index];
    // A window that closed after its label was copied is no failure. If page A answers, B rejects
    // and C stays silent, the result is B's error, the publication stays needed, and C's entry
    // gets its own error. The next publication then goes to A, B and C alike.
    if (outcome.answer == PageAnswer::answered || outcome.answer == PageAnswer::no_window) continue;
    if (!failure) failure = outcome.error;
    if (outcome.answer == PageAnswer::rejected) rejected = true;
    if (outcome.answer == PageAnswer::silent) silent.emplace(labels[index], outcome.error);
  }
  with_inner([&](Inner& inner) {
    // A silent page still has the script queued and draws it if it wakes up; if it does
    // not, the health rules re-create it with the current snapshot. Only a page that
    // refused the script needs the publication again.
    inner.publish_needed = rejected;
    for (auto& [id, entry] : inner.windows) {
      if (const auto why = silent.find(entry.label); why != silent.end()) entry.error = why->second;
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, std::string> HostState::set_preferences(std::optional<bool> paused,
                                                            std::optional<std::set<std::string>> disabled) {
  auto guard = mutation_guard();
  if (!guard) return std::unexpected(guard.error());
  // After a failed load memory holds only the sample, and writing settings would put that sample
  // over the damaged file.
  if (issue()) return std::unexpected(std::string(preferences_blocked_message));
  auto next = saved_settings();
  if (paused) next.paused = *paused;
  if (disabled) next.disabled = std::move(*disabled);
  if (auto written = write_settings(next); !written) return written;
  with_inner([&](Inner& inner) {
    inner.paused = next.paused;
    inner.disabled = std::move(next.disabled);
  });
  return {};
}

std::expected<void, std::string> HostState::toggle_preferences() { return toggle_saved_pause(); }

// The flag is read, flipped and written under one mutation lock, so two toggles at once cancel out
// instead of both writing the same value.
std::expected<void, std::string> HostState::toggle_saved_pause() {
  auto guard = mutation_guard();
  if (!guard) return std::unexpected(guard.error());
  if (issue()) return std::unexpected(std::string(pause_toggle_blocked_message));
  auto next = saved_settings();
  next.paused = !next.paused;
  if (auto written = write_settings(next); !written) return written;
  with_inner([&](Inner& inner) { inner.paused = next.paused; });
  return {};
}

void HostState::set_startup_status(std::function<json()> provider) {
  std::lock_guard lock(startup_mutex_);
  startup_status_ = std::move(provider);
}

std::expected<json, std::string> HostState::status() {
  return on_ui(shell_, [this] { return status_on_ui(); });
}

std::expected<json, std::string> HostState::status_on_ui() {
  auto displays = shell_.displays();
  if (!displays) return std::unexpected(displays.error());
  json startup = nullptr;
  {
    std::lock_guard lock(startup_mutex_);
    if (startup_status_) startup = startup_status_();
  }

  std::lock_guard lock(state_mutex_);
  json display_objects = json::array();
  for (const auto& display : *displays) {
    const auto entry = inner_.windows.find(display.id);
    display_objects.push_back(display_status(shell_, display, entry == inner_.windows.end() ? nullptr : &entry->second,
                                             inner_.generation, clock_.now()));
  }
  json errors = inner_.errors;
  if (auto text = issue()) errors.push_back(std::move(*text));

  json disabled = json::array();
  for (const auto& id : inner_.disabled) disabled.push_back(id);

  return json{{"connectedOrigin", member_at(inner_.connection, {"connection", "origin"})},
              {"connectionHealth", connection_health_.get()},
              {"desktopBackend", shell_.desktop_backend()},
              {"disabled", std::move(disabled)},
              {"displays", std::move(display_objects)},
              {"errors", std::move(errors)},
              {"evidenceDirectory", evidence_directory_.string()},
              {"generation", inner_.generation},
              {"paused", inner_.paused},
              {"pid", static_cast<std::int64_t>(::getpid())},
              {"platform", status_platform},
              {"snapshotRevision", member_at(inner_.snapshot, {"config", "revision"})},
              {"startup", std::move(startup)},
              {"version", config::status_version}};
}

void HostState::request_pass() {
  std::lock_guard lock(pass_listener_mutex_);
  if (pass_listener_) pass_listener_();
}

void HostState::set_pass_listener(std::function<void()> listener) {
  std::lock_guard lock(pass_listener_mutex_);
  pass_listener_ = std::move(listener);
}

void HostState::defer_initial_locale() { initial_locale_deferred_.store(true, std::memory_order_release); }

void HostState::cancel_initial_locale() { initial_locale_deferred_.store(false, std::memory_order_release); }

bool HostState::initial_locale_deferred() const { return initial_locale_deferred_.load(std::memory_order_acquire); }

std::expected<bool, std::string> HostState::initialize_sample_locale(std::string_view locale) {
  // Directly, not through the guard: the language choice does not wait for a delivery.
  auto lock = lock_mutation();
  if (!initial_locale_deferred()) return false;
  const bool has_better = with_inner([](const Inner& inner) {
    return inner.pending || inner.active_delivery || !inner.connection.is_null() || inner.publish_needed;
  });
  if (has_better) {
    cancel_initial_locale();
    return false;
  }
  auto next = saved();
  next.snapshot = defaults::snapshot(locale);
  // On failure the deferral stays, so a later language report tries again.
  if (auto written = storage::write_saved(state_file_, next); !written) return std::unexpected(written.error());
  with_inner([&](Inner& inner) {
    inner.snapshot = std::move(next.snapshot);
    inner.snapshot_text.reset();
    ++inner.generation;
  });
  cancel_initial_locale();
  clear_issue();
  // The windows waited for this sample; the next pass makes them.
  request_pass();
  return true;
}

}  // namespace morvane::host
