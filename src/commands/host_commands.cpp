/*
 * Turns decoded calls into changes of the host state and answers with the status that results.
 * Commands that change something go in one order: check the input, save, bring the windows in
 * line, read the status; the first step that fails gives the error and the rest are skipped. The
 * routes hold the state by reference, so it must outlive every call the bridge can still make.
 */
#include "commands/host_commands.hpp"

#include <functional>
#include <memory>

#include "host/reports.hpp"
#include "host/sync.hpp"
#include "model/report.hpp"
#include "model/snapshot_validator.hpp"
#include "platform/core/on_ui.hpp"

namespace morvane::host {

using commands::Arguments;
using commands::Call;
using commands::Result;

namespace {

Result synced_status(HostState& state) {
  // By now the change itself has been accepted; if the windows cannot follow, the caller gets that
  // error and none of the commands here takes the change back.
  if (auto synced = sync_windows(state); !synced) return std::unexpected(synced.error());
  return state.status();
}

// Runs `step` as one main-thread task and answers from there, so the call holds no worker
// thread while the main thread is busy. If the event loop ends first, nobody is left to
// answer.
void answer_on_ui(Shell& shell, std::function<Result()> step, commands::Reply reply) {
  // Shared between the task and the refusal below, so that a failed post can still be answered.
  auto shared = std::make_shared<commands::Reply>(std::move(reply));
  if (!shell.post_to_ui([step = std::move(step), shared] { (*shared)(step()); })) {
    (*shared)(std::unexpected(std::string(event_loop_gone_error)));
  }
}

}  // namespace


Result set_paused(HostState& state, const Arguments& args) {
  // The nullopt stands in the place of the disabled displays, which this command does not supply.
  if (auto saved = state.set_preferences(args.boolean("paused"), std::nullopt); !saved) {
    return std::unexpected(saved.error());
  }
  return synced_status(state);
}

Result set_disabled_displays(HostState& state, const Arguments& args) {
  const auto& list = args.at("disabled");
  // The limit applies to the list as sent, before the set drops duplicates: a list one entry too
  // long is refused even if two of its ids are the same.
  if (list.size() > storage::max_disabled_displays) return std::unexpected(std::string(invalid_display_selection));
  std::set<std::string> disabled;
  for (const auto& id : list) {
    auto text = id.get<std::string>();
    // The size is in bytes, not characters, and an id exactly at the limit passes. One id that is
    // too long refuses the whole list, as nothing is saved until the loop has ended.
    if (text.size() > storage::max_display_id_bytes) return std::unexpected(std::string(invalid_display_selection));
    disabled.insert(std::move(text));
  }
  if (auto saved = state.set_preferences(std::nullopt, std::move(disabled)); !saved) {
    return std::unexpected(saved.error());
  }
  return synced_status(state);
}

Result apply_snapshot(HostState& state, const Arguments& args) {
  auto snapshot = check_native_snapshot(args.text("json"));
  if (!snapshot) return std::unexpected(snapshot.error());
  // `has` must come first, since `boolean` throws on a missing key. Leaving the argument out means
  // false.
  const bool resume = args.has("resume") && args.boolean("resume");
  std::optional<nlohmann::json> delivery;
  // The bridge has removed a null delivery, so whatever is found here is an object.
  if (args.has("delivery")) delivery = args.at("delivery");
  if (auto updated = state.update_snapshot(std::move(*snapshot), resume, std::move(delivery)); !updated) {
    return std::unexpected(updated.error());
  }
  return synced_status(state);
}

// With no delivery pending, the answer comes from memory. Otherwise it is read from the state
// file, and a file that cannot be read gives an error rather than the pending snapshot.
Result snapshot_current(HostState& state) {
  if (!state.with_inner([](const Inner& inner) { return inner.pending; })) {
    return state.with_inner([](const Inner& inner) { return inner.snapshot; });
  }
  auto saved = storage::read_saved(state.state_file());
  if (!saved) return std::unexpected(saved.error());
  return std::move(saved->snapshot);
}

void route_host_commands(commands::Bridge& bridge, HostState& state) {
  // The two frequent commands (every page reports every two seconds, the control page
  // polls the status) are one main-thread step each: they wait for the main thread
  // without holding a worker.
  bridge.route_deferred("desktop_status", [&state](const Call&, commands::Reply reply) {
    answer_on_ui(state.shell(), [&state]() -> Result { return state.status_on_ui(); }, std::move(reply));
  });
  bridge.route_deferred("wallpaper_report", [&state](const Call& call, commands::Reply reply) {
    // Parsing before the hand-over means a malformed report is answered at once and costs the main
    // thread no task.
    auto report = parse_scene_report(call.args.at("report"));
    if (!report) return reply(std::unexpected(report.error()));
    // The step takes its own label and report because `call` belongs to dispatch and may be gone
    // before the main thread gets to it.
    answer_on_ui(
        state.shell(),
        [&state, label = call.caller_label, report = std::move(*report)]() -> Result {
          if (auto received = receive_report_on_ui(state, label, report); !received) {
            return std::unexpected(received.error());
          }
          return nullptr;
        },
        std::move(reply));
  });
  bridge.route("set_paused", [&state](const Call& call) { return set_paused(state, call.args); });
  bridge.route("set_disabled_displays", [&state](const Call& call) { return set_disabled_displays(state, call.args); });
  bridge.route("apply_snapshot", [&state](const Call& call) { return apply_snapshot(state, call.args); });
  bridge.route("snapshot_current", [&state](const Call&) { return snapshot_current(state); });
  bridge.route("connection_pending", [&state](const Call&) -> Result {
    // Null tells the page that no offer is waiting; it is not an error.
    if (auto offer = state.pending_pairing().get()) return offer->to_json();
    return nullptr;
  });
  bridge.route("connection_clear", [&state](const Call& call) -> Result {
    state.pending_pairing().clear(call.args.string("id"));
    // The window brought forward for the offer stops standing over the browser it came from.
    if (call.args.has("decided") && call.args.boolean("decided")) state.shell().step_back_control();
    return nullptr;
  });
}

// There is no page to answer here, so a failed save goes to the stream and the result of the
// window sync is dropped.
void toggle_pause_from_tray(HostState& state, std::ostream& errors) {
  if (auto toggled = state.toggle_preferences(); !toggled) {
    errors << "Preference save failed: " << toggled.error() << '\n' << std::flush;
    return;
  }
  (void)sync_windows(state);
}

}  // namespace morvane::host
