#pragma once
// The language commands of the pages. The bridge has already checked the caller's window
// and decoded the arguments when these run.
#include "commands/bridge.hpp"
#include "host/host_state.hpp"
#include "language/language.hpp"

namespace morvane::language {

// Any page, main thread: the saved locale, or null.
commands::Result language_read(const Language& language);
// Control window, worker: apply with saving → initialize_sample_locale; the locale in force.
commands::Result language_set(Language& language, host::HostState& state, const commands::Arguments& args);
// Control window, worker: apply without saving (a saved choice wins) →
// initialize_sample_locale; the locale in force.
commands::Result language_initialize(Language& language, host::HostState& state, const commands::Arguments& args);

// Routes the three commands above.
void route_language_commands(commands::Bridge& bridge, Language& language, host::HostState& state);

// The last set-up step, on the main thread: the saved choice, if any, relabels the tray
// and reaches the pages. Failures are ignored; the tray then keeps its Chinese labels.
void apply_saved_language(Language& language);

}  // namespace morvane::language
