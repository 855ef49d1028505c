#pragma once
// Which page of which website opens as the schedule editor. Only websites the program
// knows are opened: the one the desktop is connected to when it is one of them, otherwise
// the default one.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::editor {

// The production service: the website and the API origin of its relay.
inline constexpr std::string_view website_origin = "https://morvane.app";
inline constexpr std::string_view production_api_origin = "https://api.morvane.app";
// The development editor, under either name of this machine.
inline constexpr std::string_view development_origin = "http://localhost:3000";
inline constexpr std::string_view development_origin_by_address = "http://127.0.0.1:3000";
inline constexpr std::string_view editor_path = "/editor/";

inline constexpr std::string_view unsupported_website_message = "连接的网站不受支持，请从 Morvane 网站重新连接。";
inline constexpr std::string_view browser_unavailable_message = "无法打开浏览器，请在原浏览器访问 Morvane 网站。";
inline constexpr std::string_view browser_open_error_event = "morvane:browser-open-error";

// The origin opened when the desktop is not connected: the development editor when it is
// allowed and the program talks to any relay but the production one, else the website.
std::string default_editor_origin(bool development_allowed, std::optional<std::string_view> api_origin);

// The editor page of an accepted origin, compared byte for byte (no trailing slash,
// no other port, no https on this machine); without an origin, the default one.
std::expected<std::string, std::string> editor_url(std::optional<std::string_view> origin, bool development_allowed);

// The origin of the relay this program was built with, when that relay base is usable.
std::optional<std::string> build_api_origin();

// The website of the connection record ("connection" → "origin"), when it is a text.
std::optional<std::string> connected_origin(const nlohmann::json& connection_record);

// The script that hands the control page a failure to open the browser.
std::string browser_open_error_script(std::string_view error);

}  // namespace morvane::editor
