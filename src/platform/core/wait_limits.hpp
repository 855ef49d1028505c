#pragma once
// How long the host waits for anything outside its control. Nothing waits without one of
// these limits, and no lock is held across a wait that has none.
#include <chrono>

namespace morvane::limits {

// A page answering a script it was handed (publication, language announcement). A page
// that stays silent this long counts as failed; its window is left to the health rules.
inline constexpr std::chrono::milliseconds page_answer{std::chrono::seconds(5)};

// The main thread taking up work handed to it. Main-thread work itself never waits, so
// only a main loop stuck elsewhere makes this run out.
inline constexpr std::chrono::milliseconds main_thread{std::chrono::seconds(10)};

// The system starting the user's browser for a URL. Finding the default application may
// wait for the session bus or the desktop portal; the user is told well before the
// browser could still matter.
inline constexpr std::chrono::milliseconds browser_launch{std::chrono::seconds(10)};

}  // namespace morvane::limits
