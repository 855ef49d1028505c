/*
 * Chooses the website origin for the schedule editor and turns it into a page address. Origins
 * read from the build or from a connection record are plain candidates; editor_url compares them
 * with the known sites before an address is formed.
 */
#include "editor/editor.hpp"

#include <fmt/format.h>

#include "connection/relay.hpp"

namespace morvane::editor {

std::string default_editor_origin(bool development_allowed, std::optional<std::string_view> api_origin) {
  // An absent API origin also differs from the production one, so it selects the development
  // editor when that is allowed.
  if (development_allowed && api_origin != production_api_origin) return std::string(development_origin);
  return std::string(website_origin);
}

std::expected<std::string, std::string> editor_url(std::optional<std::string_view> origin, bool development_allowed) {
  const std::string_view chosen = origin ? *origin : development_allowed ? development_origin : website_origin;
  const bool accepted =
      chosen == website_origin ||
      (development_allowed && (chosen == development_origin || chosen == development_origin_by_address));
  if (!accepted) return std::unexpected(std::string(unsupported_website_message));
  return std::string(chosen) + std::string(editor_path);
}

std::optional<std::string> build_api_origin() {
  auto base = connection::relay_url();
  if (!base || !base->host) return std::nullopt;
  std::string origin = base->scheme + "://" + *base->host;
  if (base->port) origin += fmt::format(":{}", *base->port);
  return origin;
}

std::optional<std::string> connected_origin(const nlohmann::json& connection_record) {
  if (!connection_record.is_object()) return std::nullopt;
  const auto website = connection_record.find("connection");
  if (website == connection_record.end() || !website->is_object()) return std::nullopt;
  const auto origin = website->find("origin");
  if (origin == website->end() || !origin->is_string()) return std::nullopt;
  return origin->get<std::string>();
}

std::string browser_open_error_script(std::string_view error) {
  // Dumping the message as JSON adds the quotes and escapes that make it a script string: a"b
  // becomes "a\"b". It must be valid UTF-8, or dump throws.
  return fmt::format("window.dispatchEvent(new CustomEvent('{}',{{detail:{}}}));", browser_open_error_event,
                     nlohmann::json(error).dump());
}

}  // namespace morvane::editor
