#pragma once
// Runs a helper tool without a shell and waits for it within a time limit. A tool that
// outlives the limit is killed together with everything it started.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace morvane {

struct ChildOutput {
  int exit_status = -1;  // the exit code; -1 when the tool ended by a signal
  std::string output;    // everything it wrote to standard output
};

// The output of the tools we run is a few lines; anything beyond this is refused.
inline constexpr std::size_t max_child_output_bytes = 1 << 20;

// `program` is run directly (no search path, no shell) with `args` after its own name,
// standard input from /dev/null and standard error discarded. Failures carry the
// system's text, or say that the limit ran out.
std::expected<ChildOutput, std::string> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit);

}  // namespace morvane
