/*
 * Stores one JSON value per setting name in the given folder, and recognises the program's own
 * pictures by comparing paths with that folder's "poster-" prefix.
 */
#include "platform/gtk/placement/picture/remembered.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "storage/atomic_file.hpp"

namespace morvane::gtk {

// `file_` is built from `folder_`, not from the moved-from argument, and so relies on `folder_`
// being declared first.
RememberedSetting::RememberedSetting(std::filesystem::path folder, std::string_view setting)
    : folder_(std::move(folder)), file_(folder_ / fmt::format("user-{}.json", setting)) {}

bool RememberedSetting::is_ours(std::string_view value) const {
  std::string_view path = value;
  if (path.starts_with("file://")) path.remove_prefix(7);
  const std::string prefix = (folder_ / "poster-").string();
  return path.starts_with(prefix);
}

nlohmann::json RememberedSetting::recall() const {
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  // A missing file reads as empty text, which fails to parse just as a damaged one does; both give
  // null.
  auto kept = nlohmann::json::parse(text.str(), nullptr, false);
  return kept.is_discarded() ? nlohmann::json(nullptr) : kept;
}

void RememberedSetting::keep(const nlohmann::json& setting) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  if (auto written = write_file_atomically(file_, setting.dump()); !written) {
    std::fprintf(stderr, "Desktop picture failed: the user's wallpaper setting could not be kept: %s\n",
                 written.error().system_message.c_str());
  }
}

void RememberedSetting::forget() {
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

}  // namespace morvane::gtk
