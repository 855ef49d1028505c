/*
 * Turns reports from wallpaper pages into window state, and that state into status JSON. A report
 * is handed to the main thread, dropped if its generation is not the current one, and otherwise
 * stored in the entry with that label, where it may also reveal the window. display_status later
 * combines the stored entry with what the shell says about the native window at that moment.
 */
#include "host/reports.hpp"

#include <chrono>

#include "host/host_state.hpp"
#include "platform/core/on_ui.hpp"

namespace morvane::host {

using nlohmann::json;

std::expected<void, std::string> receive_report_on_ui(HostState& state, std::string_view label,
                                                      const SceneReport& report) {
  Shell& shell = state.shell();
  return state.with_inner([&](Inner& inner) -> std::expected<void, std::string> {
    // A report about any other snapshot is no heartbeat of this one.
    if (report.generation != inner.generation) return {};
    Entry* entry = nullptr;
    // The map is keyed by display id, so finding a label takes a scan.
    for (auto& [id, candidate] : inner.windows) {
      if (candidate.label == label) entry = &candidate;
    }
    if (!entry) return std::unexpected(std::string(unregistered_window_message));

    // Stored before the checks below, so the report counts as a heartbeat even when the window
    // cannot be shown.
    entry->report = report;
    entry->last_report_at = state.clock().now();
    entry->error.reset();

    if (!entry->ready(state.clock().now(), report.generation) || !shell.window_exists(label)) return {};
    if (!shell.healthy(label)) {
      entry->error = std::string(attachment_lost_message);
      return {};
    }
    // A window hidden behind our back is shown again by its next clean report.
    auto visible = shell.visible(label);
    if (!visible) return std::unexpected(visible.error());
    if (*visible) {
      entry->error = shell.presentation_error(label);
    } else if (auto revealed = shell.reveal(label); revealed) {
      entry->error = shell.presentation_error(label);
      // The evidence shows the poster on this display from the next pass, not three seconds on.
      state.request_pass();
    } else {
      entry->error = revealed.error();
    }
    return {};
  });
}

std::expected<void, std::string> receive_report(HostState& state, std::string_view label, const SceneReport& report) {
  // The task holds its own copies of the label text and the report.
  return on_ui(state.shell(), [&state, label = std::string(label), report] {
    return receive_report_on_ui(state, label, report);
  });
}

void page_ended(HostState& state, std::string_view label) {
  state.with_inner([label](Inner& inner) {
    for (auto& [id, entry] : inner.windows) {
      // The next report of the current generation from this label clears this again.
      if (entry.label == label) entry.error = std::string(page_ended_message);
    }
  });
}

json display_status(Shell& shell, const DisplayInfo& display, const Entry* entry, std::uint64_t generation,
                    Clock::Instant now) {
  json object = to_json(display);
  object["label"] = nullptr;
  object["ready"] = false;
  object["report"] = nullptr;
  object["native"] = nullptr;
  object["error"] = nullptr;
  object["lastReportAgeMs"] = nullptr;
  if (!entry) return object;

  object["label"] = entry->label;
  const bool exists = shell.window_exists(entry->label);
  const auto presentation = exists ? shell.presentation_error(entry->label) : std::nullopt;
  const bool ready = entry->ready(now, generation);
  object["ready"] = ready && exists && !presentation;
  if (entry->report) object["report"] = to_json(*entry->report);
  if (exists) {
    if (auto native = shell.diagnostic(entry->label)) object["native"] = std::move(*native);
  }
  // The first match wins: the entry's own error, then a missing window, then a presentation error.
  // The last two need an entry that is itself ready.
  if (auto error = entry->render_error(now)) {
    object["error"] = std::move(*error);
  } else if (ready && !exists) {
    object["error"] = std::string(window_gone_message);
  } else if (ready && presentation) {
    object["error"] = *presentation;
  }
  if (entry->last_report_at) {
    // Clamped so the age is never negative: a report 1200 ms old gives 1200, one stamped later
    // than `now` gives 0.
    const auto age = now > *entry->last_report_at ? now - *entry->last_report_at : Clock::Instant::duration::zero();
    object["lastReportAgeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  }
  return object;
}

}  // namespace morvane::host
