#pragma once
// What launch at login needs from the system: the program's own login registration and
// the one the program left under its former name.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::startup {

// The argument the program registers for its login starts.
inline constexpr std::string_view login_argument = "--morvane-login";

class Backend {
 public:
  virtual ~Backend() = default;

  // The program is registered to start at login and the system has not switched it off.
  virtual std::expected<bool, std::string> registered() = 0;
  // Registers the program and clears any mark that switches it off.
  virtual std::expected<void, std::string> enable() = 0;
  // Removes the registration and switches it off.
  virtual std::expected<void, std::string> disable() = 0;
  // Deletes the former name's registration, but only one this program owns.
  virtual std::expected<void, std::string> remove_legacy() = 0;
  // Nothing when there is no owned former registration to consider; otherwise whether
  // the system still starts it at login.
  virtual std::expected<std::optional<bool>, std::string> legacy_registered() = 0;
};

}  // namespace morvane::startup
