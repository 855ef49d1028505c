#include "site/db/database.hpp"

#include "site/db/postgres_location.hpp"

#include <charconv>

namespace morvane::site {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<std::optional<std::string>> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

bool Row::has(std::string_view column) const {
  for (const auto& name : *columns_) {
    if (name == column) return true;
  }
  return false;
}

const std::optional<std::string>& Row::value(std::string_view column) const {
  for (std::size_t index = 0; index < columns_->size(); ++index) {
    if ((*columns_)[index] == column) return values_[index];
  }
  throw std::logic_error("no column " + std::string(column));
}

bool Row::is_null(std::string_view column) const { return !value(column).has_value(); }

const std::string& Row::text(std::string_view column) const {
  const auto& found = value(column);
  if (!found) throw std::logic_error("column " + std::string(column) + " is NULL");
  return *found;
}

std::optional<std::string> Row::optional_text(std::string_view column) const { return value(column); }

std::int64_t Row::integer(std::string_view column) const {
  const std::string& digits = text(column);
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    // PostgreSQL writes a numeric sum (sum() of bigints) as an integer text too, but SQLite may
    // give a real for an integer expression that overflowed; neither happens within the caps.
    throw std::logic_error("column " + std::string(column) + " is no integer: " + digits);
  }
  return result;
}

namespace {

// The parts of a URL that matter here: scheme://[user[:password]@]host[:port]/path?query.
bool plausible_postgres_url(std::string_view text, std::string_view scheme) {
  std::string_view rest = text.substr(scheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (const char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return false;
  (void)host;
  return true;
}

}  // namespace

std::variant<DatabaseLocation, std::string> parse_database_location(std::string_view text) {
  for (const std::string_view scheme : {std::string_view("postgres://"), std::string_view("postgresql://")}) {
    if (text.starts_with(scheme)) {
      if (!plausible_postgres_url(text, scheme)) return std::string("the PostgreSQL address is not a valid URL");
      return DatabaseLocation{DatabaseLocation::Engine::postgres, {}, std::string(text)};
    }
  }
  if (text.starts_with("sqlite:")) {
    const std::string_view path = text.substr(7);
    if (path.empty()) return std::string("the SQLite address names no file");
    return DatabaseLocation{DatabaseLocation::Engine::sqlite, std::string(path), {}};
  }
  return std::string("the database must be sqlite:PATH or postgres://USER@HOST:PORT/NAME");
}

std::string describe_location(const DatabaseLocation& location) {
  if (location.engine == DatabaseLocation::Engine::sqlite) return "sqlite:" + location.path;
  // The password, if any, sits between the first ':' after the scheme and the last '@' of the
  // authority.
  const std::string& url = location.url;
  const std::size_t scheme_end = url.find("://") + 3;
  const std::size_t authority_end = url.find_first_of("/?#", scheme_end);
  const std::string authority = url.substr(scheme_end, authority_end == std::string::npos ? std::string::npos : authority_end - scheme_end);
  const std::size_t at = authority.rfind('@');
  std::string described = url;
  if (at != std::string::npos) {
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos && colon < at && colon + 1 < at) {
      described = url.substr(0, scheme_end + colon + 1) + "***" + url.substr(scheme_end + at);
    }
  }
  // A URL without a path is written with "/" as the URL parser writes it.
  if (authority_end == std::string::npos) described += "/";
  // libpq also takes the password as a parameter ("?password=...").
  return postgres::describe_postgres_url(described);
}

}  // namespace morvane::site
