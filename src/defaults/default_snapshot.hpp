#pragma once
// The schedule shown when nothing has been saved yet. Built from three JSON texts that
// the pages import as well (base-document.json, english-copy.json, builtin-asset.json),
// carried inside the executable so the program never reads them from disk.
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::defaults {

// "en" gives the English copy; any other locale keeps the Chinese texts.
nlohmann::json snapshot(std::string_view locale);

// The three texts as built into the program.
std::string_view base_document_text();
std::string_view english_copy_text();
std::string_view builtin_asset_text();

}  // namespace morvane::defaults
