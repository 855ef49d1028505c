#pragma once
#include "commands/bridge.hpp"
#include "host/connection_health.hpp"

namespace morvane::commands {

inline constexpr std::size_t runtime_report_error_limit = 2048;
inline constexpr std::string_view runtime_report_too_long = "连接状态内容过长。";

// connection_runtime_report: the control page says whether its cryptography is ready and
// which connection error it saw last.
Result connection_runtime_report(ConnectionHealth& health, const Arguments& args);

}  // namespace morvane::commands
