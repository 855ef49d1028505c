#pragma once
// One synchronisation pass: compare the wallpaper windows with the displays and close,
// re-attach and create windows to match. Windows are never managed one at a time; every
// change of the desktop ends up here.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_state.hpp"

namespace morvane::host {

// "wallpaper-<counter>"; a label is never used twice in a run.
std::string window_label(std::uint64_t counter);

// What a new wallpaper page starts from, before its own scripts run.
std::string initialization_script(const nlohmann::json& snapshot, std::uint64_t generation);
// The same from the snapshot's compact text.
std::string initialization_script(std::string_view snapshot_text, std::uint64_t generation);

// Publishes a pending snapshot, then reconciles, under the mutation lock. Does nothing
// while the first-run language choice is outstanding. Worker threads only.
std::expected<void, std::string> sync_windows(HostState& state);

// The per-display problems of a pass that ran to its end, or the error that stopped it.
std::expected<std::vector<std::string>, std::string> reconcile_windows(HostState& state, const MutationLock& lock);

}  // namespace morvane::host
