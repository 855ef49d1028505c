#pragma once
// One attached display as read at one moment. Its identity keys every per-display setting.
#include <string>

#include <nlohmann/json.hpp>

namespace morvane {

struct DisplayInfo {
  std::string id;
  std::string name;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
  bool primary = false;

  // Exact comparison of every field: any change counts as a change of the display.
  bool operator==(const DisplayInfo&) const = default;
};

// {"height","id","name","primary","scaleFactor","width","x","y"}: keys in ascending order.
nlohmann::json to_json(const DisplayInfo& display);

}  // namespace morvane
