#pragma once
// The site's one configuration: built-in defaults, then the configuration file (JSON), then the
// environment (MORVANE_SITE_*), each overriding the one before. Anything unknown or malformed
// stops the start with a message naming it.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "site/db/database.hpp"
#include "site/relay/rate_limit.hpp"
#include "site/relay/store.hpp"

namespace morvane::site {

struct Listen {
  std::string host;
  int port = 0;
};

struct SiteSettings {
  Listen relay_listen;
  std::optional<Listen> editor_listen;  // nothing: this instance serves the relay only
  std::vector<std::string> origins;     // website origins whose pages may call the relay (CORS)
  std::string relay_public_url;         // where browsers reach the relay
  DatabaseLocation database;
  std::string editor_root;
  std::vector<std::string> trusted_proxies;
  RelayLimits limits;
  RateLimits rate_limits;
  bool log_times = false;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Environment = std::map<std::string, std::string>;

Environment process_environment();

// The settings from the file (when one is named) and the environment, over the defaults.
// `beside_program` is the folder of the running program, where the editor is looked for.
SiteSettings load_settings(const std::optional<std::string>& config_file, const Environment& environment, const std::string& beside_program);

}  // namespace morvane::site
