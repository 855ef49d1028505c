// Connection links and the URL reader under them, on any text: a link is read or refused
// with a message, an accepted connect link carries an id and a well-formed claim token,
// and a URL that reads writes out as text that reads back as itself.
// fuzz-options: -max_len=1024 -dict=link.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "connection/link.hpp"
#include "connection/url.hpp"

namespace {

using morvane::fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace connection = morvane::connection;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto link = connection::parse_link(text);
  if (link) {
    require(text.size() <= connection::max_link_bytes);
    if (const auto* pairing = std::get_if<connection::PendingPairing>(&*link)) {
      require(!pairing->id.empty() && connection::is_token(pairing->claim_token));
    }
  } else {
    require(!link.error().empty());
  }

  if (const auto url = connection::parse_url(text)) {
    const auto href = url->href();
    const auto again = connection::parse_url(href);
    require(again.has_value() && again->href() == href);
  }
  return 0;
}
