#include "app/launch_args.hpp"

#include <algorithm>
#include <cctype>

#include "base/app_config.hpp"

namespace morvane {

bool is_login_arg(std::string_view arg) {
  return std::ranges::any_of(config::login_args, [&](std::string_view login) { return arg == login; });
}

bool has_login_arg(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& arg) { return is_login_arg(arg); });
}

bool is_app_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = text.substr(0, colon);
  return std::ranges::any_of(config::url_schemes, [&](std::string_view known) {
    return std::ranges::equal(scheme, known, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  });
}

std::vector<std::string> app_urls(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    if (is_app_url(arg)) urls.push_back(arg);
  }
  return urls;
}

}  // namespace morvane
