#pragma once
// Whether the session is quiet (asleep, locked, or its displays switched off) and since when
// it is awake again. While quiet no page draws or reports, so the window health limits do
// not run; after the spell they count from its end, not from the last report before it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "platform/core/shell.hpp"

namespace morvane::host {

class HostState;

// Displays come and go for a moment while they wake (monitors flap as DPMS switches them
// back on): the windows are matched to the displays only once the session has been awake
// this long.
inline constexpr std::chrono::seconds wake_settle_time{2};

class SessionActivity {
 public:
  // Records that `cause` began or ended at `now`. True when the session as a whole fell
  // quiet or woke up with it.
  bool set(QuietCause cause, bool on, Clock::Instant now);

  bool quiet() const { return causes_ != 0; }
  // The instant from which the health limits count at the earliest: the far future while
  // quiet (nothing expires), the end of the last quiet spell after one.
  Clock::Instant counted_from() const;
  // Whether windows may be created, re-attached and closed at `now`: not while quiet, nor
  // within the settle time after waking.
  bool settled(Clock::Instant now) const;

 private:
  std::uint8_t causes_ = 0;  // one bit per QuietCause
  Clock::Instant woke_at_{};
};

// The script that tells a wallpaper page the session fell quiet or woke: the page keeps the
// state in a global and hears a window event.
std::string quiet_script(bool quiet);

// Takes a change the shell heard of, on the main thread: the health limits stop or restart
// for every window, the pages are told, and `told` runs once all of them answered. After
// waking, a pass is asked for. A change that leaves the session as it was only calls `told`.
void follow_quiet(HostState& state, QuietCause cause, bool quiet, std::function<void()> told);

}  // namespace morvane::host
