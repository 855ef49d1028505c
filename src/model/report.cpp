/*
 * Converts wallpaper page reports between JSON and SceneReport. parse_scene_report takes the keys
 * in a fixed order and stops at the first bad one, so the caller gets a single error and never a
 * partly filled report. The helpers split the work: required and optional_text decide whether a
 * key may be absent, and report_error gives the messages their common opening. to_json writes the
 * same keys back.
 */
#include "model/report.hpp"

#include <fmt/format.h>

#include <limits>

namespace morvane {
namespace {

using nlohmann::json;

// Worded like the bridge's own argument errors, since to the page this is one.
std::string report_error(std::string_view detail) {
  return fmt::format("invalid args `report` for command `wallpaper_report`: {}", detail);
}

// The pointer leads into object, which must outlive it. A key that is present with null passes
// here and is refused by the caller's type test.
std::expected<const json*, std::string> required(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(report_error(fmt::format("missing required key {}", key)));
  return &*found;
}

std::string wrong_type(std::string_view key, std::string_view expected) {
  return report_error(fmt::format("{} must be {}", key, expected));
}

// Integers held as signed pass too when they are not negative, so 5 is accepted in either form; -1
// and 5.0 are refused.
bool is_unsigned_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The outer expected carries the type error, the inner optional tells text from none. A missing
// key and an explicit null both give an empty optional, while an empty string stays a value.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return std::unexpected(wrong_type(key, "a string or null"));
  return found->get<std::string>();
}

}  // namespace

std::expected<SceneReport, std::string> parse_scene_report(const json& value) {
  if (!value.is_object()) return std::unexpected(report_error("expected an object"));
  SceneReport report;

  // out is written after both tests, so a failed key leaves the field untouched. Integers count as
  // numbers: 1920 becomes 1920.0.
  auto number = [&](std::string_view key, double& out) -> std::expected<void, std::string> {
    auto found = required(value, key);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_number()) return std::unexpected(wrong_type(key, "a number"));
    out = (*found)->get<double>();
    return {};
  };
  auto text = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    auto found = required(value, key);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_string()) return std::unexpected(wrong_type(key, "a string"));
    out = (*found)->get<std::string>();
    return {};
  };

  auto generation = required(value, "generation");
  if (!generation) return std::unexpected(generation.error());
  if (!is_unsigned_integer(**generation)) return std::unexpected(wrong_type("generation", "an unsigned integer"));
  report.generation = (*generation)->get<std::uint64_t>();

  if (auto ok = number("width", report.width); !ok) return std::unexpected(ok.error());
  if (auto ok = number("height", report.height); !ok) return std::unexpected(ok.error());
  if (auto ok = number("dpr", report.dpr); !ok) return std::unexpected(ok.error());

  auto active = optional_text(value, "activeId");
  if (!active) return std::unexpected(active.error());
  report.active_id = std::move(*active);

  if (auto ok = text("phase", report.phase); !ok) return std::unexpected(ok.error());
  if (auto ok = text("clockText", report.clock_text); !ok) return std::unexpected(ok.error());

  auto seconds = required(value, "secondsOfDay");
  if (!seconds) return std::unexpected(seconds.error());
  // The range is tested on the 64-bit value, before the cast below could wrap it: 4294967295
  // passes, while 4294967296 would become 0 and is refused with the same message as a wrong type.
  if (!is_unsigned_integer(**seconds) ||
      (*seconds)->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(wrong_type("secondsOfDay", "an unsigned 32-bit integer"));
  }
  report.seconds_of_day = static_cast<std::uint32_t>((*seconds)->get<std::uint64_t>());

  auto overflow = required(value, "overflow");
  if (!overflow) return std::unexpected(overflow.error());
  if (!(*overflow)->is_boolean()) return std::unexpected(wrong_type("overflow", "a boolean"));
  report.overflow = (*overflow)->get<bool>();

  if (auto ok = text("renderedAt", report.rendered_at); !ok) return std::unexpected(ok.error());

  auto error = optional_text(value, "error");
  if (!error) return std::unexpected(error.error());
  report.error = std::move(*error);
  return report;
}

json to_json(const SceneReport& report) {
  // Both branches build a json, so text and null share one type and an absent value still gets its
  // key.
  auto optional = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  return json{{"activeId", optional(report.active_id)},
              {"clockText", report.clock_text},
              {"dpr", report.dpr},
              {"error", optional(report.error)},
              {"generation", report.generation},
              {"height", report.height},
              {"overflow", report.overflow},
              {"phase", report.phase},
              {"renderedAt", report.rendered_at},
              {"secondsOfDay", report.seconds_of_day},
              {"width", report.width}};
}

}  // namespace morvane
