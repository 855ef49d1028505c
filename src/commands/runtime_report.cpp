/*
 * Turns the page's report into one JSON object for the connection health; a too long error text is
 * refused before anything is stored.
 */
#include "commands/runtime_report.hpp"

namespace morvane::commands {

Result connection_runtime_report(ConnectionHealth& health, const Arguments& args) {
  Json error = nullptr;
  if (args.has("error")) {
    auto text = args.string("error");
    if (text.size() > runtime_report_error_limit) return std::unexpected(std::string(runtime_report_too_long));
    error = std::move(text);
  }
  health.set(Json{{"cryptoReady", args.boolean("cryptoReady")}, {"error", std::move(error)}});
  return nullptr;
}

}  // namespace morvane::commands
