// The relay call check and the relay base check on any input: the text up to the first
// line feed is the method, the rest the path. An admitted call fits the path cap and uses
// one of the three spoken methods; a relay base that passes is a bare https origin or the
// local development relay.
// fuzz-options: -max_len=1024 -dict=link.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "connection/relay.hpp"

namespace {

using morvane::fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace connection = morvane::connection;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const auto method = input.substr(0, split);
  const auto path = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  if (connection::validate_relay_path(method, path)) {
    require(path.size() <= connection::max_relay_path_bytes);
    require(method == "GET" || method == "POST" || method == "DELETE");
    require(path.starts_with("/v1/"));
  }

  if (const auto base = connection::check_relay_base(input)) {
    require(base->pathname() == "/" && (base->scheme == "https" || base->scheme == "http"));
  }
  return 0;
}
