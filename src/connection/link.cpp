/*
 * Turns the text of a connection link into a wake request or a pairing offer and acts on it. The
 * checks run in a fixed order, from size and URL syntax to id, scheme, version and action, so the
 * first one that fails picks the message. An offer is stored in the shared slot before the control
 * window is asked to show.
 */
#include "connection/link.hpp"

#include <algorithm>
#include <array>

#include "base/uuid.hpp"
#include "connection/url.hpp"

namespace morvane::connection {
namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

bool is_token(std::string_view text) {
  return text.size() == 43 && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::expected<Link, std::string> parse_link(std::string_view text) {
  using namespace link_messages;
  if (text.size() > max_link_bytes) return fail(too_long);
  const auto url = parse_url(text);
  if (!url) return fail(invalid);
  const std::string path = url->pathname();
  if (!path.starts_with('/')) return fail(missing_id);
  const std::string id = path.substr(1);
  const bool own_scheme = url->scheme == "morvane-desktop" || url->scheme == "brastel-desktop";
  if (!own_scheme || !url->username.empty() || !url->password.empty() || url->port || url->fragment ||
      !parses_as_uuid(id)) {
    return fail(unsupported);
  }
  const auto pairs = parse_form_urlencoded(url->query.value_or(""));
  // Exactly one "v=1" must be present: "v=2" counts zero and "v=1&v=1" counts two, and both are
  // refused.
  const auto versions = std::ranges::count_if(pairs, [](const auto& pair) { return pair.first == "v" && pair.second == "1"; });
  if (versions != 1) return fail(update_program);
  if (url->host == "wake" && pairs.size() == 1) return WakeLink{};
  // One of the two pairs is already known to be "v=1", so the other has to be the claim; a third
  // parameter ends in unsupported_action.
  if (url->host == "connect" && pairs.size() == 2) {
    const auto claim = std::ranges::find(pairs, "claim", &std::pair<std::string, std::string>::first);
    if (claim == pairs.end()) return fail(missing_claim);
    if (!is_token(claim->second)) return fail(bad_claim);
    return PendingPairing{id, claim->second};
  }
  return fail(unsupported_action);
}

void receive_link(Shell& shell, PendingSlot& pending, std::string_view text) {
  auto link = parse_link(text);
  if (!link) return;
  if (auto* offer = std::get_if<PendingPairing>(&*link)) {
    pending.offer(std::move(*offer));
    (void)shell.show_control_aside();
  } else {
    (void)shell.show_control(true);
  }
}

}  // namespace morvane::connection
