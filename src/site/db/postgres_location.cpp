#include "site/db/postgres_location.hpp"

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace morvane::site::postgres {
namespace {

constexpr std::string_view kMask = "***";

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// Each "password=" parameter of the query part, its value masked.
std::string masked_query(std::string_view query) {
  std::string out;
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == "password" && equals + 1 < pair.size()) {
      out.append(pair.substr(0, equals + 1)).append(kMask);
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    out.push_back('&');
    query.remove_prefix(end + 1);
  }
  return out;
}

// libpq reads the port only when it connects; a port that is not one is refused here, at start.
bool ports_valid(const PQconninfoOption* options) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) != "port" || option->val == nullptr) continue;
    std::string_view ports = option->val;
    while (true) {
      const std::size_t comma = ports.find(',');
      const std::string_view port = ports.substr(0, comma);
      if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return false;
      }
      if (comma == std::string_view::npos) break;
      ports.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

bool is_postgres_url(std::string_view text) {
  return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

std::expected<std::string, std::string> parse_postgres_url(std::string_view text) {
  if (!is_postgres_url(text)) return std::unexpected("the PostgreSQL address must start with postgres:// or postgresql://");
  const std::string url(text);
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(url.c_str(), &error));
  if (!options) {
    // libpq's message may quote the address, password and all; only its absence is reported.
    PQfreemem(error);
    return std::unexpected("the PostgreSQL address is not a valid URL");
  }
  if (!ports_valid(options.get())) return std::unexpected("the PostgreSQL address names no valid port");
  return url;
}

std::string describe_postgres_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);

  std::string out(url.substr(0, authority_start));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.append(authority);
  } else {
    const std::string_view user_part = authority.substr(0, at);
    const std::size_t colon = user_part.find(':');
    if (colon != std::string_view::npos && colon + 1 < user_part.size()) {
      out.append(user_part.substr(0, colon + 1)).append(kMask);
    } else {
      out.append(user_part);
    }
    out.append(authority.substr(at));
  }

  std::string_view rest = url.substr(authority_end);
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, question + 1));
  rest.remove_prefix(question + 1);
  const std::size_t hash = rest.find('#');
  out.append(masked_query(rest.substr(0, hash)));
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

}  // namespace morvane::site::postgres
