#include "host/session_activity.hpp"

#include <memory>
#include <vector>

#include "host/host_state.hpp"

namespace morvane::host {

bool SessionActivity::set(QuietCause cause, bool on, Clock::Instant now) {
  const bool was_quiet = quiet();
  const auto bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(cause));
  causes_ = on ? static_cast<std::uint8_t>(causes_ | bit) : static_cast<std::uint8_t>(causes_ & ~bit);
  if (was_quiet && !quiet()) woke_at_ = now;
  return was_quiet != quiet();
}

Clock::Instant SessionActivity::counted_from() const { return quiet() ? Clock::Instant::max() : woke_at_; }

bool SessionActivity::settled(Clock::Instant now) const {
  if (quiet()) return false;
  return woke_at_ == Clock::Instant{} || now - woke_at_ >= wake_settle_time;
}

std::string quiet_script(bool quiet) {
  const char* value = quiet ? "true" : "false";
  return std::string("window.__MORVANE_QUIET__ = ") + value +
         "; window.dispatchEvent(new CustomEvent(\"morvane:quiet\", { detail: { quiet: " + value + " } }));";
}

void follow_quiet(HostState& state, QuietCause cause, bool quiet, std::function<void()> told) {
  const auto now = state.clock().now();
  std::vector<std::string> labels;
  const bool changed = state.with_inner([&](Inner& inner) {
    if (!inner.activity.set(cause, quiet, now)) return false;
    const auto from = inner.activity.counted_from();
    for (auto& [id, entry] : inner.windows) {
      entry.health_from = from;
      labels.push_back(entry.label);
    }
    return true;
  });
  if (!changed || labels.empty()) {
    told();
    if (changed) state.request_pass();
    return;
  }
  // `told` runs once, when the last page answered (a page that fails to take the script
  // is told again by nobody: it keeps drawing, which costs power but no poster).
  struct Waiting {
    std::size_t left;
    std::function<void()> told;
  };
  auto waiting = std::make_shared<Waiting>(Waiting{labels.size(), std::move(told)});
  const std::string script = quiet_script(quiet);
  for (const auto& label : labels) {
    state.shell().evaluate_script(label, script, [waiting](std::expected<void, std::string>) {
      if (--waiting->left == 0 && waiting->told) std::exchange(waiting->told, nullptr)();
    });
  }
  // The windows are matched to the displays again once the settle time has passed.
  if (!quiet) state.request_pass();
}

}  // namespace morvane::host
