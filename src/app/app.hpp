#pragma once

namespace morvane {

// Starts Morvane Desktop: one copy per user, the shell, set-up, the event loop.
// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace morvane
