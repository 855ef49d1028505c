#include "host/entry.hpp"

#include <algorithm>
#include <cmath>

namespace morvane::host {
namespace {

// The monotonic clock never runs backwards, but an instant taken before another thread
// stored a later one can still look "in the future"; that counts as no time at all.
Clock::Instant::duration elapsed(Clock::Instant since, Clock::Instant now) {
  return now > since ? now - since : Clock::Instant::duration::zero();
}

bool heartbeat_lost(const Entry& entry, Clock::Instant now) {
  return entry.last_report_at &&
         elapsed(std::max(*entry.last_report_at, entry.health_from), now) > heartbeat_timeout;
}

bool load_stuck(const Entry& entry, Clock::Instant now) {
  return (!entry.report || entry.report->loading()) &&
         elapsed(std::max(entry.created_at, entry.health_from), now) > load_timeout;
}

// The page lays out at the size it is given; one drawn for another size (its window not yet
// resized after the display changed, or held at an old size by the compositor) shows a
// cropped or shrunk poster. A pixel is allowed for rounding: the page reports whole CSS
// pixels.
bool fills(const SceneReport& report, const DisplayInfo& display) {
  constexpr double rounding = 1.0;
  return std::abs(report.width - display.width) <= rounding && std::abs(report.height - display.height) <= rounding;
}

}  // namespace

std::optional<std::string> Entry::render_error(Clock::Instant now) const {
  if (heartbeat_lost(*this, now)) return std::string(heartbeat_timeout_message);
  if (load_stuck(*this, now)) return std::string(load_timeout_message);
  if (error) return error;
  if (report && report->error) return report->error;
  if (report && !report->loading() && report->overflow) return std::string(overflow_message);
  return std::nullopt;
}

bool Entry::expired(Clock::Instant now) const { return heartbeat_lost(*this, now) || load_stuck(*this, now); }

bool Entry::ready(Clock::Instant now, std::uint64_t generation) const {
  if (render_error(now) || !report) return false;
  return report->generation == generation && report->width > 0 && report->height > 0 && !report->overflow &&
         !report->error && !report->loading() && fills(*report, display);
}

void Entry::restart(Clock::Instant now) {
  report.reset();
  error.reset();
  last_report_at.reset();
  created_at = now;
}

}  // namespace morvane::host
