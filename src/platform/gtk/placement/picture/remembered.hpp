#pragma once
// What the user's own wallpaper setting was, kept beside the program's pictures: a run cut
// off before it could put it back (a crash, a session ended under it) leaves it to the next
// run, which finds the setting pointing at one of the program's pictures.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::gtk {

class RememberedSetting {
 public:
  RememberedSetting(std::filesystem::path folder, std::string_view setting);

  // Whether `value` (a path or a file: URI) names one of the program's own pictures.
  bool is_ours(std::string_view value) const;

  // What an earlier run kept; null when nothing is kept.
  nlohmann::json recall() const;

  // Keeps the user's setting for a later run.
  void keep(const nlohmann::json& setting);

  // The user's setting is back: nothing to keep any more.
  void forget();

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace morvane::gtk
