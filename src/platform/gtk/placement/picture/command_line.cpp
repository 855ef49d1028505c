/*
 * Finds a profile name by scanning a process's NUL-separated arguments, where the first match
 * wins.
 */
#include "platform/gtk/placement/picture/command_line.hpp"

#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace morvane::gtk {

std::string profile_of(long pid, const std::string& fallback) {
  // A caller that could not learn the pid passes 0. An unreadable cmdline gives no arguments and
  // also ends in the fallback.
  if (pid <= 0) return fallback;
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--profile" || arg == "-p") && i + 1 < args.size()) return args[i + 1];
    if (arg.starts_with("--profile=")) return arg.substr(10);
    // The name may be joined to the flag: "-pwork" gives "work".
    if (arg.starts_with("-p") && arg.size() > 2 && arg[2] != '-') return arg.substr(2);
  }
  return fallback;
}

}  // namespace morvane::gtk
