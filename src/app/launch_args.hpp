#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// A start made by the launch-at-login facility carries one of the login arguments exactly.
bool is_login_arg(std::string_view arg);
bool has_login_arg(const std::vector<std::string>& args);

// True when the text is a URL of one of the program's own schemes (scheme compared
// case-insensitively, as URL schemes are).
bool is_app_url(std::string_view text);

// The program's URLs among the arguments, in order (the program path included).
std::vector<std::string> app_urls(const std::vector<std::string>& args);

}  // namespace morvane
