#pragma once
// Scene reports from the wallpaper pages: they reveal a window once its page has drawn
// the current snapshot cleanly, and they are the heartbeat of the health rules.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/entry.hpp"
#include "model/report.hpp"
#include "platform/core/shell.hpp"

namespace morvane::host {

class HostState;

inline constexpr std::string_view not_presented_message = "桌面海报尚未显示。";

// Records a report from the window labelled `label` and shows the window on its first
// clean report. Runs as one task on the main thread; call it from a worker thread.
std::expected<void, std::string> receive_report(HostState& state, std::string_view label, const SceneReport& report);

// The same task for code already on the main thread.
std::expected<void, std::string> receive_report_on_ui(HostState& state, std::string_view label,
                                                      const SceneReport& report);

// The page of the window labelled `label` lost its web process: its entry fails at once
// with why, and the window, no longer healthy, is re-created by the next pass. Main
// thread only (the shell's page-ended handler).
void page_ended(HostState& state, std::string_view label);

// One display's object in the desktop status: the display's own keys plus "error",
// "label", "lastReportAgeMs", "native", "ready" and "report". `entry` is the display's
// window record, if any. Main thread only.
nlohmann::json display_status(Shell& shell, const DisplayInfo& display, const Entry* entry, std::uint64_t generation,
                              Clock::Instant now);

}  // namespace morvane::host
