/*
 * Builds the starting schedule by parsing the embedded JSON texts and patching the base document:
 * version, background image and asset list first, then the English titles when asked for. The
 * texts are parsed again on each call, so every caller gets a document of its own.
 */
#include "defaults/default_snapshot.hpp"

#include "base/app_config.hpp"

namespace morvane::defaults {
namespace embedded {
#include "defaults/embedded_documents.inc"
}  // namespace embedded

std::string_view base_document_text() { return embedded::base_document; }
std::string_view english_copy_text() { return embedded::english_copy; }
std::string_view builtin_asset_text() { return embedded::builtin_asset; }

nlohmann::json snapshot(std::string_view locale) {
  // The texts are part of the build; a parse failure here is a broken build, so the
  // exception is allowed to escape.
  auto document = nlohmann::json::parse(base_document_text());
  auto asset = nlohmann::json::parse(builtin_asset_text());

  document["appVersion"] = config::version;
  auto& background = document["config"]["appearance"]["background"];
  background["kind"] = "image";
  // The id has to be copied before the asset is moved into the array below.
  background["assetId"] = asset.at("id");
  document["assets"] = nlohmann::json::array({std::move(asset)});

  if (locale == "en") {
    const auto copy = nlohmann::json::parse(english_copy_text());
    auto& appearance = document["config"]["appearance"];
    appearance["title"] = copy.at("title");
    appearance["sideQuote"] = copy.at("sideQuote");
    const auto& titles = copy.at("items");
    for (auto& item : document["config"]["schedule"]["items"]) {
      const auto english = titles.find(item.at("id").get<std::string>());
      // Items are matched by id, and one without an English entry keeps the title from the base
      // document.
      if (english != titles.end()) item["title"] = english->at("title");
    }
  }
  return document;
}

}  // namespace morvane::defaults
