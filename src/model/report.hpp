#pragma once
// What a wallpaper page says it is showing, sent every couple of seconds and after each
// render. The host tells only "loading" apart from every other phase.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane {

inline constexpr std::string_view loading_phase = "loading";

struct SceneReport {
  std::uint64_t generation = 0;
  double width = 0;
  double height = 0;
  double dpr = 0;
  std::optional<std::string> active_id;
  std::string phase;
  std::string clock_text;
  std::uint32_t seconds_of_day = 0;
  bool overflow = false;
  std::string rendered_at;
  std::optional<std::string> error;

  bool loading() const { return phase == loading_phase; }
  bool operator==(const SceneReport&) const = default;
};

// Unknown keys are ignored; "activeId" and "error" may be missing or null; every other
// key is required with its type. The message names the offending key.
std::expected<SceneReport, std::string> parse_scene_report(const nlohmann::json& value);

// All eleven keys, missing optional values as null.
nlohmann::json to_json(const SceneReport& report);

}  // namespace morvane
