/*
 * Turns a display record into a JSON object; nlohmann's default object sorts its keys, so the
 * order written here does not matter.
 */
#include "model/display.hpp"

namespace morvane {

nlohmann::json to_json(const DisplayInfo& display) {
  return {{"id", display.id},         {"name", display.name},       {"x", display.x},
          {"y", display.y},           {"width", display.width},     {"height", display.height},
          {"scaleFactor", display.scale_factor}, {"primary", display.primary}};
}

}  // namespace morvane
