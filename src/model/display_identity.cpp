#include "model/display_identity.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morvane {
namespace {

// Two FNV-1a passes with different starting values: 128 stable bits, the same on every
// run and machine, plenty to tell monitors apart.
std::uint64_t fnv1a(std::span<const std::uint8_t> data, std::uint64_t hash) {
  for (const auto byte : data) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

namespace {

std::string hashed_identity(std::string_view prefix, std::span<const std::uint8_t> bytes) {
  return fmt::format("{}{:016x}{:016x}", prefix, fnv1a(bytes, 0xcbf29ce484222325ULL),
                     fnv1a(bytes, 0x84222325cbf29ce4ULL));
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string display_identity(std::span<const std::uint8_t> edid, std::string_view connector) {
  if (edid.empty()) return fmt::format("{}{}", display_id_fallback_prefix, connector);
  std::string input(edid.begin(), edid.end());
  input.push_back('\0');
  input.append(connector);
  return hashed_identity(display_id_prefix, bytes_of(input));
}

namespace {

// "kind", NUL, the value: no two different fact lists give the same text.
std::string with_kind(std::string_view kind, std::string_view value) {
  std::string text(kind);
  text.push_back('\0');
  text.append(value);
  return text;
}

}  // namespace

bool renamed_on_return(std::string_view connector) {
  constexpr std::string_view prefix = "XWAYLAND";
  if (!connector.starts_with(prefix) || connector.size() == prefix.size()) return false;
  return std::ranges::all_of(connector.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> renamed_output_identities(const std::vector<RenamedOutputFacts>& outputs) {
  // What tells the monitor itself apart, without its place.
  const auto monitor_facts = [](const RenamedOutputFacts& output) -> std::string {
    if (!output.edid.empty()) return with_kind("edid", std::string(output.edid.begin(), output.edid.end()));
    if (output.width_mm > 0 && output.height_mm > 0) {
      return with_kind("size", fmt::format("{}x{}", output.width_mm, output.height_mm));
    }
    return {};
  };
  std::vector<std::string> facts;
  facts.reserve(outputs.size());
  for (const auto& output : outputs) facts.push_back(monitor_facts(output));

  std::vector<std::string> identities;
  identities.reserve(outputs.size());
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    // A name space of its own, apart from the connector-named identities.
    std::string input = with_kind("renamed", facts[index]);
    const bool alone = !facts[index].empty() && std::ranges::count(facts, facts[index]) == 1;
    if (!alone) input += with_kind("at", fmt::format("{},{}", outputs[index].x, outputs[index].y));
    identities.push_back(hashed_identity(display_id_prefix, bytes_of(input)));
  }
  return identities;
}

std::string wayland_display_identity(const WaylandOutputFacts& output) {
  if (output.make.empty() && output.model.empty() && output.serial.empty()) {
    return fmt::format("{}{}", wayland_display_id_fallback_prefix, output.connector);
  }
  // Separated by NUL so that no two different fact lists give the same text.
  std::string input = output.make;
  for (const auto* part : {&output.model, &output.serial, &output.connector}) {
    input.push_back('\0');
    input.append(*part);
  }
  return hashed_identity(wayland_display_id_prefix, bytes_of(input));
}

std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
  if (edid.size() < 128) return std::nullopt;
  // Visits the four 18-byte descriptors at 54, 72, 90 and 108; the last ends at 126.
  for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
    const auto block = edid.subspan(offset, 18);
    if (block[0] != 0 || block[1] != 0 || block[2] != 0 || block[3] != 0xFC) continue;
    std::string name;
    // The text takes at most 13 bytes and ends early at a line feed.
    for (std::size_t i = 5; i < 18 && block[i] != 0x0A; ++i) name.push_back(static_cast<char>(block[i]));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) return valid_utf8(name);
  }
  return std::nullopt;
}

std::string valid_utf8(std::string_view text) {
  // nlohmann's replacing serializer does exactly the replacement we want.
  const auto quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Parsing the quoted form back removes the quotes and escapes that dump added.
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace morvane
