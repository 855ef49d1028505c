#pragma once
// The pages' own origin: app://localhost/. Navigation never leaves it.
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// True for URLs on the application-asset origin (scheme "app", host "localhost", no port,
// no user information), compared case-insensitively as URL schemes and hosts are.
bool is_asset_url(std::string_view url);

std::string asset_url(std::string_view page);

// The resource key that serves a request path ("/" is the control page); nothing for
// paths outside the pages.
std::optional<std::string> asset_resource_key(std::string_view request_path);

std::string_view content_type_for(std::string_view path);

}  // namespace morvane
