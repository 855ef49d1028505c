/*
 * Maps between the pages' URLs, the resource keys that serve them and their content types.
 * is_asset_url decides whether a URL belongs to the pages' origin, and asset_url builds such a
 * URL. asset_resource_key reduces a request path to a single file name behind the resource prefix.
 */
#include "platform/core/asset_origin.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "base/app_config.hpp"

namespace morvane {
namespace {

// tolower is undefined for negative values other than EOF, hence the casts.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool is_asset_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !iequals(url.substr(0, separator), config::asset_scheme)) return false;
  auto rest = url.substr(separator + 3);
  // The authority is compared whole, so "localhost:80" and "user@localhost" both fail. Browsers
  // read a backslash as a slash in many URLs, so it ends the authority too.
  const auto authority_end = rest.find_first_of("/?#\\");
  const auto authority = rest.substr(0, authority_end);
  return iequals(authority, config::asset_host);
}

std::string asset_url(std::string_view page) {
  return fmt::format("{}://{}/{}", config::asset_scheme, config::asset_host, page);
}

std::optional<std::string> asset_resource_key(std::string_view request_path) {
  auto path = request_path;
  // The query goes first, so "/?a/b" becomes empty and yields the control page.
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = config::control_page;
  // Resource keys are literal names: anything but a plain file name cannot be a page file.
  if (path.find('/') != std::string_view::npos || path == "." || path == "..") return std::nullopt;
  return fmt::format("{}{}", config::resource_prefix, path);
}

// Suffixes are matched with case.
std::string_view content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".webp")) return "image/webp";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace morvane
