#include "host/sync.hpp"

#include <cassert>
#include <fmt/format.h>
#include <map>

#include "base/app_config.hpp"
#include "model/reconcile.hpp"
#include "platform/core/on_ui.hpp"

namespace morvane::host {
namespace {

using Outcome = std::expected<void, std::string>;

std::string problem(const DisplayInfo& display, const std::string& error) {
  return fmt::format("{}: {}", display.name, error);
}

Outcome destroy_on_ui(Shell& shell, const std::string& label) {
  return on_ui(shell, [&shell, label]() -> Outcome {
    if (!shell.window_exists(label)) return {};
    return shell.destroy_window(label);
  });
}

// What one main-thread step sees at the start of a pass: the displays, and for each
// window entry (in the order given) whether its window still exists and is healthy.
struct Sighting {
  std::vector<DisplayInfo> displays;
  std::vector<bool> alive;
};

// One main-thread step for the whole look, however many windows there are: the pass wakes
// the main thread once instead of once per window.
std::expected<Sighting, std::string> look(Shell& shell, const std::map<std::string, Entry>& windows) {
  std::vector<std::string> labels;
  labels.reserve(windows.size());
  for (const auto& [id, entry] : windows) labels.push_back(entry.label);
  return on_ui(shell, [&shell, &labels]() -> std::expected<Sighting, std::string> {
    auto displays = shell.displays();
    if (!displays) return std::unexpected(std::move(displays.error()));
    Sighting seen{std::move(*displays), {}};
    seen.alive.reserve(labels.size());
    for (const auto& label : labels) seen.alive.push_back(shell.window_exists(label) && shell.healthy(label));
    return seen;
  });
}

// Drops windows that lost their native window or whose page timed out, so that the plan
// sees their displays as uncovered and the same pass builds fresh ones. Returns the reason
// each display lost its window.
std::map<std::string, std::string> drop_failed_windows(HostState& state, const std::map<std::string, Entry>& windows,
                                                       const std::vector<bool>& alive,
                                                       std::map<std::string, DisplayInfo>& healthy) {
  std::map<std::string, std::string> failures;
  std::size_t index = 0;
  for (const auto& [id, entry] : windows) {
    const bool window_alive = alive[index++];
    const auto now = state.clock().now();
    if (window_alive && !entry.expired(now)) {
      healthy.emplace(id, entry.display);
      continue;
    }
    failures.emplace(id, entry.render_error(now).value_or(std::string(attachment_lost_message)));
    (void)destroy_on_ui(state.shell(), entry.label);  // it is going away either way
    state.with_inner([&id](Inner& inner) { inner.windows.erase(id); });
  }
  return failures;
}

Outcome close_windows(HostState& state, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto entry = state.with_inner([&id](Inner& inner) -> std::optional<Entry> {
      auto found = inner.windows.extract(id);
      if (found.empty()) return std::nullopt;
      return std::move(found.mapped());
    });
    if (!entry) continue;
    if (auto destroyed = destroy_on_ui(state.shell(), entry->label); !destroyed) return destroyed;
  }
  return {};
}

Outcome reattach_windows(HostState& state, const std::vector<DisplayInfo>& displays) {
  Shell& shell = state.shell();
  for (const auto& display : displays) {
    const auto label = state.with_inner([&display](const Inner& inner) -> std::optional<std::string> {
      const auto found = inner.windows.find(display.id);
      if (found == inner.windows.end()) return std::nullopt;
      return found->second.label;
    });
    if (!label) return std::unexpected(std::string("Window disappeared"));
    auto attached = on_ui(shell, [&shell, &label, &display]() -> Outcome {
      if (!shell.window_exists(*label)) return std::unexpected(std::string("Window disappeared"));
      return shell.attach(*label, display);
    });
    if (!attached) return attached;
    const auto now = state.clock().now();
    state.with_inner([&](Inner& inner) {
      const auto found = inner.windows.find(display.id);
      if (found == inner.windows.end()) return;
      found->second.display = display;
      found->second.restart(now);
    });
  }
  return {};
}

void create_windows(HostState& state, const std::vector<DisplayInfo>& displays,
                    std::map<std::string, std::string>& failures, std::vector<std::string>& problems) {
  Shell& shell = state.shell();
  for (const auto& display : displays) {
    WallpaperWindowSpec spec = state.with_inner([&display](Inner& inner) {
      ++inner.window_counter;
      return WallpaperWindowSpec{window_label(inner.window_counter), display.width, display.height,
                                 initialization_script(std::string_view(*inner.compact_snapshot()), inner.generation)};
    });
    if (auto built = on_ui(shell, [&shell, &spec] { return shell.create_wallpaper_window(spec); }); !built) {
      problems.push_back(problem(display, built.error()));
      continue;
    }
    if (auto attached = on_ui(shell, [&shell, &spec, &display] { return shell.attach(spec.label, display); });
        !attached) {
      (void)destroy_on_ui(shell, spec.label);
      problems.push_back(problem(display, attached.error()));
      continue;
    }
    Entry entry{display, spec.label, std::nullopt, std::nullopt, state.clock().now(), std::nullopt};
    entry.health_from = state.with_inner([](const Inner& inner) { return inner.activity.counted_from(); });
    // The new window carries the reason its predecessor was dropped until its page reports.
    if (auto failure = failures.extract(display.id); !failure.empty()) entry.error = std::move(failure.mapped());
    state.with_inner([&](Inner& inner) { inner.windows.insert_or_assign(display.id, std::move(entry)); });
  }
}

}  // namespace

std::string window_label(std::uint64_t counter) { return fmt::format("{}{}", config::wallpaper_label_prefix, counter); }

std::string initialization_script(std::string_view snapshot_text, std::uint64_t generation) {
  return fmt::format("window.__BRASTEL_SNAPSHOT__={};window.__BRASTEL_GENERATION__={};", snapshot_text, generation);
}

std::string initialization_script(const nlohmann::json& snapshot, std::uint64_t generation) {
  const std::string text = snapshot.dump();
  return initialization_script(std::string_view(text), generation);
}

std::expected<void, std::string> Inner::complete_sync(std::expected<std::vector<std::string>, std::string> outcome) {
  if (outcome) {
    errors = std::move(*outcome);
    return {};
  }
  errors = {outcome.error()};
  return std::unexpected(std::move(outcome.error()));
}

std::expected<std::vector<std::string>, std::string> reconcile_windows(HostState& state, const MutationLock& lock) {
  assert(state.holds(lock));
  (void)lock;
  const auto windows = state.with_inner([](const Inner& inner) { return inner.windows; });
  auto seen = look(state.shell(), windows);
  if (!seen) return std::unexpected(std::move(seen.error()));

  std::map<std::string, DisplayInfo> healthy;
  auto failures = drop_failed_windows(state, windows, seen->alive, healthy);

  const auto plan = state.with_inner(
      [&](const Inner& inner) { return reconcile(seen->displays, healthy, inner.disabled, inner.paused); });
  if (auto closed = close_windows(state, plan.close); !closed) return std::unexpected(closed.error());
  if (auto reattached = reattach_windows(state, plan.reattach); !reattached) {
    return std::unexpected(reattached.error());
  }
  std::vector<std::string> problems;
  create_windows(state, plan.create, failures, problems);
  return problems;
}

std::expected<void, std::string> sync_windows(HostState& state) {
  auto lock = state.lock_mutation();
  if (state.initial_locale_deferred()) return {};
  // A delivery left open for 60 seconds is given up before anything is published.
  if (auto aborted = state.abort_stale_delivery(lock); !aborted) return aborted;
  // A page that refuses or ignores the publication must not keep the pass from the health
  // rules that replace it, nor other displays from their windows: the pass goes on and
  // then fails with the publication's error.
  auto published = state.publish_snapshot(lock);
  // Asleep, locked or dark, the windows stay as they are: silent pages are not failed ones,
  // and displays that flap while waking are matched once they have settled.
  if (!state.with_inner([&state](const Inner& inner) { return inner.activity.settled(state.clock().now()); })) {
    return published;
  }
  auto outcome = reconcile_windows(state, lock);
  if (!published && outcome) outcome->insert(outcome->begin(), published.error());
  auto completed = state.with_inner([&outcome](Inner& inner) { return inner.complete_sync(std::move(outcome)); });
  if (!completed) return completed;
  return published;
}

}  // namespace morvane::host
