/*
 * Builds the settings the site runs with from a JSON configuration file, environment variables and
 * built-in defaults. The file and the environment are each turned into a JSON object and checked
 * by the same reader, which yields a layer of optional values. Loading then takes each value from
 * the environment first, the file second and the default last, and only after that checks what
 * needs the final value: port range, database location and origin spelling. Limits and rate limits
 * have no environment variable, so they come from the file or keep their defaults. A rejected
 * value ends loading with a ConfigError that names the setting or shows the offending text.
 */
#include "site/server/settings.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/json_reader.hpp"
#include "storage/strict_json.hpp"

// POSIX leaves it to the program to declare this variable; process_environment walks it.
extern char** environ;

namespace morvane::site {
namespace {

using nlohmann::json;

// These words end up in error messages after "received", so they follow JSON's own type names.
// Whatever passes the five tests is reported as an object.
std::string type_name(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

// Messages in the words of the schema library the settings were first described with.
[[noreturn]] void fail(const std::string& where, const std::string& path, const std::string& message) {
  // An empty path means the document itself, shown as "(top)". A nested one reads like "site.json:
  // limits.offers: Too small: expected number to be >0".
  throw ConfigError(where + ": " + (path.empty() ? "(top)" : path) + ": " + message);
}

// A null pointer stands for a member that is absent, which is worded differently from one present
// with the JSON value null: "received undefined" against "received null".
std::string expected(const std::string& type, const json* value) {
  return "Invalid input: expected " + type + ", received " + (value == nullptr ? "undefined" : type_name(*value));
}

bool only_of(std::string_view text, std::string_view allowed) { return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos; }

// HOST:PORT with HOST an IP address (IPv6 in brackets) or localhost, PORT 1 to 5 digits.
bool listen_text(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:3001" splits into "[::1]" and "3001".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // Five digits at most keeps the number small enough for std::stol in parse_listen. The range is
  // not tested here: "99999" passes and is refused there.
  if (port.size() > 5 || !only_of(port, "0123456789")) return false;
  // Colons are accepted only inside brackets, so "::1:3001" fails: its host "::1" matches neither
  // form on the next line.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return only_of(host.substr(1, host.size() - 2), "0123456789abcdefABCDEF:.");
  return host == "localhost" || only_of(host, "0123456789.");
}

// Refuses members outside the known list, so a misspelt setting stops loading instead of being
// silently ignored. All the unknown keys are gathered first and reported together, as in:
// Unrecognized keys: "a", "b".
void check_keys(const json& object, const std::vector<std::string>& known, const std::string& where, const std::string& path) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return;
  std::string message = unknown.size() == 1 ? "Unrecognized key: " : "Unrecognized keys: ";
  for (std::size_t index = 0; index < unknown.size(); ++index) message += (index == 0 ? "\"" : ", \"") + unknown[index] + "\"";
  fail(where, path, message);
}

std::string string_member(const json& value, const std::string& where, const std::string& path) {
  if (!value.is_string()) fail(where, path, expected("string", &value));
  return value.get<std::string>();
}

// Each element is checked under its own path, so a number in second place of origins is reported
// at "origins.1". With non_empty set, an empty array is refused too.
std::vector<std::string> string_list(const json& value, const std::string& where, const std::string& path, bool non_empty) {
  if (!value.is_array()) fail(where, path, expected("array", &value));
  if (non_empty && value.empty()) fail(where, path, "Too small: expected array to have >=1 items");
  std::vector<std::string> list;
  for (std::size_t index = 0; index < value.size(); ++index) list.push_back(string_member(value[index], where, path + "." + std::to_string(index)));
  return list;
}

// The value is judged as a double, so 3.0 is accepted as 3 while 2.5 is refused. Zero passes only
// when allow_zero is set, and negative numbers never do.
std::int64_t integer_member(const json& value, const std::string& where, const std::string& path, bool allow_zero) {
  if (!value.is_number()) fail(where, path, expected("int", &value));
  const double number = value.get<double>();
  // The bound is 2^53 - 1. Up to there a double holds every integer exactly, so the cast at the
  // end loses nothing.
  if (std::trunc(number) != number || std::fabs(number) > 9007199254740991.0) fail(where, path, "Invalid input: expected int, received number");
  if (allow_zero ? number < 0 : number <= 0) fail(where, path, allow_zero ? "Too small: expected number to be >=0" : "Too small: expected number to be >0");
  return static_cast<std::int64_t>(number);
}

// What the file or the environment sets; unset members stay empty.
struct Layer {
  // Optionals keep "not set" apart from false or an empty list, so a false in the environment can
  // still override a true in the file.
  std::optional<std::string> relay_listen, editor_listen, relay_public_url, database, editor_root;
  std::optional<std::vector<std::string>> origins, trusted_proxies;
  std::optional<bool> log_times;
  // Both stay JSON null when unset. load_settings tests is_object before it looks inside.
  json limits, rate_limits;
};

// Checks one source and returns what it sets, stopping at the first error. Every lookup comes
// after a contains test or a key walk, because operator[] on a const json object must not be given
// a missing key.
Layer read_layer(const json& object, const std::string& where) {
  if (!object.is_object()) fail(where, "", expected("object", &object));
  check_keys(object,
             {"relayListen", "editorListen", "origins", "relayPublicUrl", "database", "editorRoot", "trustedProxies", "limits", "rateLimits",
              "logTimes"},
             where, "");
  Layer layer;
  if (object.contains("relayListen")) {
    const std::string text = string_member(object["relayListen"], where, "relayListen");
    if (!listen_text(text)) fail(where, "relayListen", "must be HOST:PORT with an IP address or localhost");
    layer.relay_listen = text;
  }
  if (object.contains("editorListen")) {
    const json& value = object["editorListen"];
    // Unlike relayListen, this setting also takes the word "off", which load_settings looks for
    // before parsing the address.
    if (!value.is_string() || (value != "off" && !listen_text(value.get<std::string>()))) fail(where, "editorListen", "Invalid input");
    layer.editor_listen = value.get<std::string>();
  }
  if (object.contains("origins")) layer.origins = string_list(object["origins"], where, "origins", true);
  if (object.contains("relayPublicUrl")) layer.relay_public_url = string_member(object["relayPublicUrl"], where, "relayPublicUrl");
  if (object.contains("database")) layer.database = string_member(object["database"], where, "database");
  if (object.contains("editorRoot")) {
    layer.editor_root = string_member(object["editorRoot"], where, "editorRoot");
    if (layer.editor_root->empty()) fail(where, "editorRoot", "Too small: expected string to have >=1 characters");
  }
  if (object.contains("trustedProxies")) layer.trusted_proxies = string_list(object["trustedProxies"], where, "trustedProxies", false);
  if (object.contains("limits")) {
    const json& limits = object["limits"];
    if (!limits.is_object()) fail(where, "limits", expected("object", &limits));
    check_keys(limits,
               {"offers", "connections", "pendingTransactions", "finishedTransactions", "storedCharacters", "offersPerClient", "connectionsPerClient",
                "storedCharactersPerConnection", "storedCharactersPerClient", "connectionIdleSeconds"},
               where, "limits");
    // Zero is allowed for finishedTransactions alone; the other limits must be at least 1. Once
    // checked, the object is kept as JSON and load_settings converts the numbers without testing
    // them again.
    for (const auto& [key, value] : limits.items()) integer_member(value, where, "limits." + key, key == "finishedTransactions");
    layer.limits = limits;
  }
  if (object.contains("rateLimits")) {
    const json& rates = object["rateLimits"];
    if (!rates.is_object()) fail(where, "rateLimits", expected("object", &rates));
    check_keys(rates, {"perClient", "perToken", "offersPerClient"}, where, "rateLimits");
    for (const auto& [key, rate] : rates.items()) {
      const std::string path = "rateLimits." + key;
      if (!rate.is_object()) fail(where, path, expected("object", &rate));
      check_keys(rate, {"burst", "perSecond"}, where, path);
      // A missing burst is passed on as JSON null, which integer_member refuses. Together with the
      // perSecond test below, this means a rate must give both members.
      integer_member(rate.contains("burst") ? rate["burst"] : json(), where, path + ".burst", false);
      if (!rate.contains("perSecond") || !rate["perSecond"].is_number()) {
        fail(where, path + ".perSecond", expected("number", rate.contains("perSecond") ? &rate["perSecond"] : nullptr));
      }
      // Fractions are fine here, unlike for burst: 0.5 passes, 0 does not.
      if (rate["perSecond"].get<double>() <= 0) fail(where, path + ".perSecond", "Too small: expected number to be >0");
    }
    layer.rate_limits = rates;
  }
  if (object.contains("logTimes")) {
    if (!object["logTimes"].is_boolean()) fail(where, "logTimes", expected("boolean", &object["logTimes"]));
    layer.log_times = object["logTimes"].get<bool>();
  }
  return layer;
}

Layer from_file(const std::string& path) {
  // The size cap is 1 << 20 bytes, the 1 MiB named in the message below; change both together.
  const auto text = strict_json::read_file(path, 1 << 20);
  if (!text) {
    const char* reason = text.error() == strict_json::FileFailure::missing     ? "no such file or directory"
                         : text.error() == strict_json::FileFailure::too_large ? "larger than 1 MiB"
                                                                                : "unreadable";
    throw ConfigError("cannot read the configuration file " + path + ": " + reason);
  }
  const auto parsed = read_json(*text);
  if (!parsed) throw ConfigError(path + " is not JSON: " + (parsed.error() == JsonReadError::too_deep ? "nested too deeply" : "syntax error"));
  return read_layer(*parsed, path);
}

// Splits at commas, trims blanks around each part and drops empty parts: " a, ,b" gives "a" and
// "b", and "," gives an empty list.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto first = part.find_first_not_of(" \t\r\n");
    const auto last = part.find_last_not_of(" \t\r\n");
    part = first == std::string::npos ? "" : part.substr(first, last - first + 1);
    if (!part.empty()) parts.push_back(part);
    // This must leave the loop before start is moved: npos + 1 wraps round to 0 and the scan would
    // begin again.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Builds the same JSON shape a file would have, so read_layer applies one set of rules to both
// sources and the error path is the setting's name rather than the variable's.
Layer from_environment(const Environment& environment) {
  static const std::vector<std::pair<const char*, const char*>> names = {
      {"MORVANE_SITE_RELAY_LISTEN", "relayListen"},   {"MORVANE_SITE_EDITOR_LISTEN", "editorListen"},
      {"MORVANE_SITE_ORIGINS", "origins"},            {"MORVANE_SITE_RELAY_PUBLIC_URL", "relayPublicUrl"},
      {"MORVANE_SITE_DATABASE", "database"},          {"MORVANE_SITE_EDITOR_ROOT", "editorRoot"},
      {"MORVANE_SITE_TRUSTED_PROXIES", "trustedProxies"}, {"MORVANE_SITE_LOG_TIMES", "logTimes"},
  };
  json settings = json::object();
  for (const auto& [name, key] : names) {
    const auto found = environment.find(name);
    // A variable set to nothing counts as unset, so the file's value or the default still applies.
    // ORIGINS set to just "," is different: it becomes an empty list, which read_layer refuses.
    if (found == environment.end() || found->second.empty()) continue;
    const std::string& value = found->second;
    const std::string member = key;
    if (member == "origins" || member == "trustedProxies") {
      settings[member] = comma_list(value);
    } else if (member == "logTimes") {
      if (value != "1" && value != "0") throw ConfigError(std::string(name) + " must be 1 or 0");
      settings[member] = value == "1";
    } else {
      settings[member] = value;
    }
  }
  return read_layer(settings, "the environment");
}

// Expects text in the form listen_text accepts, as the defaults also are; the colon and the digits
// are not tested again. "[::1]:3001" gives host "::1", without brackets, and port 3001.
Listen parse_listen(const std::string& text) {
  const std::size_t split = text.rfind(':');
  std::string host = text.substr(0, split);
  if (host.starts_with('[')) host = host.substr(1);
  if (host.ends_with(']')) host.pop_back();
  const long port = std::stol(text.substr(split + 1));
  if (port > 65'535) throw ConfigError("port out of range in " + text);
  return Listen{host, static_cast<int>(port)};
}

// Parses the address and writes it back; only text that comes back unchanged is accepted.
bool canonical_ipv4(const std::string& host) {
  in_addr address{};
  char back[INET_ADDRSTRLEN];
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && inet_ntop(AF_INET, &address, back, sizeof back) != nullptr && host == back;
}

// An origin exactly as a browser writes it in its Origin header: scheme://host[:port], the host
// in lower case, no default port, nothing after.
bool browser_origin(const std::string& origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = origin.substr(0, separator);
  if (scheme != "http" && scheme != "https") return false;
  const std::string authority = origin.substr(separator + 3);
  std::string host = authority;
  std::string port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
    // Capital hex digits are missing from the set on purpose, as a browser writes the address in
    // lower case.
    if (!only_of(host.substr(1, host.size() - 2), "0123456789abcdef:.")) return false;
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    // With no slash in the set, a path or even a final "/" makes the origin fail.
    if (!only_of(host, "abcdefghijklmnopqrstuvwxyz0123456789_.-")) return false;
  }
  if (has_port) {
    if (port.empty() || port.size() > 5 || !only_of(port, "0123456789")) return false;
    // "080" is refused, since a browser writes the number without leading zeros.
    if (port.size() > 1 && port[0] == '0') return false;
    const long number = std::stol(port);
    if (number > 65'535 || (scheme == "http" && number == 80) || (scheme == "https" && number == 443)) return false;
  }
  if (host.starts_with('[')) {
    const std::string inside = host.substr(1, host.size() - 2);
    in6_addr address{};
    char back[INET6_ADDRSTRLEN];
    // The round trip refuses long spellings: "0:0:0:0:0:0:0:1" is a valid address but is written
    // back as "::1".
    return inet_pton(AF_INET6, inside.c_str(), &address) == 1 && inet_ntop(AF_INET6, &address, back, sizeof back) != nullptr && inside == back;
  }
  if (host.empty() || host.front() == '.' || host.find("..") != std::string::npos) return false;
  // A host whose last label is a number is an IPv4 address to the URL parser, which writes it
  // in dotted decimal.
  std::string last = host;
  // The final dot is dropped only to find the last label. For "127.0.0.1." that label is "1", so
  // the full host goes to canonical_ipv4, which refuses it because of the dot.
  if (last.ends_with('.')) last.pop_back();
  last = last.substr(last.rfind('.') == std::string::npos ? 0 : last.rfind('.') + 1);
  const bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
  if (numeric || last.starts_with("0x")) return canonical_ipv4(host);
  return true;
}

// Hands the origin back unchanged so that callers can check and store it in one expression.
std::string check_origin(const std::string& origin, const std::string& what) {
  if (!browser_origin(origin)) throw ConfigError("invalid " + what + ": " + origin + " (write it as scheme://host[:port])");
  return origin;
}

// HOME wins when it is set and not empty, then the password database's entry for the current user,
// then the root folder.
std::string home_folder(const Environment& environment) {
  const auto home = environment.find("HOME");
  if (home != environment.end() && !home->second.empty()) return home->second;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// Normalises the text of the path without touching the disk. If second is absolute, it replaces
// first.
std::string joined(const std::string& first, const std::string& second) {
  return (std::filesystem::path(first) / second).lexically_normal().string();
}

std::string value_or(const Environment& environment, const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

}  // namespace

Environment process_environment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    // Splits at the first "=", so a value may contain more of them: "A=b=c" becomes A with "b=c".
    if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

SiteSettings load_settings(const std::optional<std::string>& config_file, const Environment& environment, const std::string& beside_program) {
  const Layer file = config_file ? from_file(*config_file) : Layer{};
  const Layer env = from_environment(environment);

  // systemd names the state folder it made for the service; otherwise the user's.
  std::string state = value_or(environment, "STATE_DIRECTORY");
  // systemd separates several state folders with colons; the first is used. Without a colon, find
  // returns npos and the text stays whole.
  state = state.substr(0, state.find(':'));
  if (state.empty()) {
    std::string base = value_or(environment, "XDG_STATE_HOME");
    if (base.empty()) base = joined(home_folder(environment), ".local/state");
    state = joined(base, "morvane-site");
  }
  // All three returns must deduce one type, which is why the fallbacks below are spelled out as
  // std::string or std::vector and not left as bare literals.
  const auto pick = [](const auto& environment_value, const auto& file_value, auto fallback) {
    if (environment_value) return *environment_value;
    if (file_value) return *file_value;
    return fallback;
  };
  const std::string relay_listen = pick(env.relay_listen, file.relay_listen, std::string("127.0.0.1:3001"));
  const std::string editor_listen = pick(env.editor_listen, file.editor_listen, std::string("127.0.0.1:3000"));
  const std::vector<std::string> origins = pick(env.origins, file.origins, std::vector<std::string>{"http://localhost:3000"});
  std::string relay_public = pick(env.relay_public_url, file.relay_public_url, std::string("http://localhost:3001"));
  // With HOME as /home/u and neither state variable set, the default is
  // "sqlite:/home/u/.local/state/morvane-site/relay.db".
  const std::string database = pick(env.database, file.database, "sqlite:" + joined(state, "relay.db"));
  const std::string editor_root = pick(env.editor_root, file.editor_root, joined(beside_program, "editor"));
  const std::vector<std::string> proxies = pick(env.trusted_proxies, file.trusted_proxies, std::vector<std::string>{});
  const bool log_times = pick(env.log_times, file.log_times, false);

  SiteSettings settings;
  const auto location = parse_database_location(database);
  if (const auto* message = std::get_if<std::string>(&location)) throw ConfigError("database: " + *message);
  settings.database = std::get<DatabaseLocation>(location);
  // One final slash is forgiven here, before check_origin, which would refuse it. Website origins
  // get no such allowance.
  if (relay_public.ends_with('/')) relay_public.pop_back();
  settings.relay_public_url = check_origin(relay_public, "relayPublicUrl");
  for (const std::string& proxy : proxies) {
    if (!only_of(proxy, "0123456789abcdefABCDEF:.")) throw ConfigError("trustedProxies: " + proxy + " is not an IP address");
  }
  settings.relay_listen = parse_listen(relay_listen);
  if (editor_listen != "off") settings.editor_listen = parse_listen(editor_listen);
  for (const std::string& origin : origins) settings.origins.push_back(check_origin(origin, "website origin"));
  settings.editor_root = editor_root;
  settings.trusted_proxies = proxies;
  settings.log_times = log_times;

  const json& limits = file.limits;
  // A key the file leaves out keeps the default already in settings. The conversion relies on
  // read_layer having checked every number.
  const auto limit = [&](const char* key, std::int64_t& target) {
    if (limits.is_object() && limits.contains(key)) target = limits[key].get<std::int64_t>();
  };
  limit("offers", settings.limits.offers);
  limit("connections", settings.limits.connections);
  limit("pendingTransactions", settings.limits.pending_transactions);
  limit("finishedTransactions", settings.limits.finished_transactions);
  limit("storedCharacters", settings.limits.stored_characters);
  limit("offersPerClient", settings.limits.offers_per_client);
  limit("connectionsPerClient", settings.limits.connections_per_client);
  limit("storedCharactersPerConnection", settings.limits.stored_characters_per_connection);
  limit("storedCharactersPerClient", settings.limits.stored_characters_per_client);
  // The file counts in seconds and the settings in milliseconds, so the default goes through
  // seconds and back; any part below a whole second would be dropped. The largest number
  // integer_member accepts, times 1000, still fits in 64 bits.
  std::int64_t idle_seconds = settings.limits.connection_idle_ms / 1000;
  limit("connectionIdleSeconds", idle_seconds);
  settings.limits.connection_idle_ms = idle_seconds * 1000;
  const json& rates = file.rate_limits;
  // A rate from the file replaces burst and perSecond together, never just one; read_layer has
  // made sure both are there.
  const auto rate = [&](const char* key, Rate& target) {
    if (rates.is_object() && rates.contains(key)) target = Rate{rates[key]["burst"].get<std::int64_t>(), rates[key]["perSecond"].get<double>()};
  };
  rate("perClient", settings.rate_limits.per_client);
  rate("perToken", settings.rate_limits.per_token);
  rate("offersPerClient", settings.rate_limits.offers_per_client);
  return settings;
}

}  // namespace morvane::site
