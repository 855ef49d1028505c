#pragma once
// What a running desktop program was started with, read from /proc.
#include <string>

namespace morvane::gtk {

// The settings profile process `pid` was started with (`--profile NAME`, `--profile=NAME`,
// `-p NAME`), else `fallback`.
std::string profile_of(long pid, const std::string& fallback);

}  // namespace morvane::gtk
