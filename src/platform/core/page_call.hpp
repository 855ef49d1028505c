#pragma once
// A page's command call as a shell receives it, and the dispatch a shell hands it to. The
// shell knows nothing of the commands themselves: the program gives it the command
// bridge's dispatch when it builds the shell.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::commands {

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;
using Reply = std::function<void(Result)>;

// Runs one call from the window labelled `caller_label`; `reply` is called exactly once.
using Dispatch = std::function<void(std::string_view caller_label, std::string_view command, Json args, Reply reply)>;

// Arguments nested deeper than this are refused with an argument error. No command takes
// anything near it, and the host never walks a value deeper than it.
inline constexpr std::size_t max_argument_depth = 64;
inline constexpr std::string_view malformed_call_error = "malformed command call";

// A page's message as the shell receives it: {"command": name, "args": value}.
struct PageCall {
  std::string command;
  Json args;
};

// Reads a page's message from its JSON text without ever building or walking a value
// nested deeper than the argument limit. The error is the bridge's answer to the call.
std::expected<PageCall, std::string> read_page_call(std::string_view text);

// A script for every page, run before the page's own: it refuses a call nested past the
// argument limit in the page itself, with the same argument error. WebKit drops such a
// message on its way to the host without ever answering it, so the host's own check
// alone would leave the caller waiting for good.
std::string page_call_guard_script(std::string_view handler_name);

}  // namespace morvane::commands
