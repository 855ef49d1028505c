// The default snapshot and the three JSON texts it is built from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "defaults/default_snapshot.hpp"

namespace morvane::defaults {
namespace {

using nlohmann::json;

// Reads in binary mode so that line endings arrive unchanged for the byte comparisons. A file that
// cannot be opened gives an empty string instead of an error, and the mismatch then shows in the
// comparison.
std::string source_file(const std::string& name) {
  std::ifstream file(std::string(MORVANE_SOURCE_DIR) + "/src/defaults/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

TEST(DefaultSnapshot, CarriesExactlyTheTextsOfTheJsonFiles) {
  // The pages import the same files; after editing one, run
  // scripts/make-default-background.py --embed.
  EXPECT_EQ(base_document_text(), source_file("base-document.json"));
  EXPECT_EQ(english_copy_text(), source_file("english-copy.json"));
  EXPECT_EQ(builtin_asset_text(), source_file("builtin-asset.json"));
}

TEST(DefaultSnapshot, BuiltInAssetIsTheCommittedPicture) {
  const auto asset = json::parse(builtin_asset_text());
  const std::string webp = source_file("morvane-bg-paper-morning-v1.webp");
  EXPECT_EQ(asset.at("id"), "morvane-bg-paper-morning-v1");
  EXPECT_EQ(asset.at("mime"), "image/webp");
  EXPECT_EQ(asset.at("byteLength"), webp.size());
  // Compares the complete data URL, so the embedded picture has to be the committed file byte for
  // byte.
  EXPECT_EQ(asset.at("dataUrl"), "data:image/webp;base64," + base64::encode(webp));
  // A lossy WebP keeps its size in the VP8 key frame header: 14 bits each at byte 26.
  ASSERT_GE(webp.size(), 30u);
  // The size can be read at byte 26 only in this plain lossy layout; the lossless and extended
  // forms of WebP carry another tag here and lay out their headers differently.
  ASSERT_EQ(webp.substr(12, 4), "VP8 ");
  // The inner cast matters where char is signed: 0x88 would otherwise be sign-extended to a huge
  // number and spoil the combined value.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(webp[i])); };
  // Little-endian, with the two top bits masked off because they hold a scaling hint. Bytes 0x88
  // and 0x06 give 0x0688, which is 1672.
  EXPECT_EQ((byte(26) | byte(27) << 8) & 0x3FFF, 1672u);
  EXPECT_EQ((byte(28) | byte(29) << 8) & 0x3FFF, 941u);
  EXPECT_EQ(asset.at("width"), 1672);
  EXPECT_EQ(asset.at("height"), 941);
}

TEST(DefaultSnapshot, ChineseAndEnglishDifferOnlyInTheTranslatedTexts) {
  const auto zh = snapshot("zh-CN");
  const auto en = snapshot("en");
  EXPECT_EQ(snapshot("fr"), zh);  // any other locale is Chinese

  EXPECT_EQ(zh.at("appVersion"), "0.2.14");
  const auto& background = zh.at("config").at("appearance").at("background");
  EXPECT_EQ(background.at("kind"), "image");
  EXPECT_EQ(background.at("assetId"), "morvane-bg-paper-morning-v1");
  EXPECT_EQ(zh.at("assets"), json::array({json::parse(builtin_asset_text())}));

  EXPECT_EQ(zh.at("config").at("appearance").at("title"), "有序的一天");
  EXPECT_EQ(en.at("config").at("appearance").at("title"), "A well-planned day");
  EXPECT_EQ(en.at("config").at("appearance").at("sideQuote"), "Time to focus.\nRoom to breathe.");
  // The subtitle is the same in both languages, which is why the stripping below leaves it in
  // place.
  EXPECT_EQ(en.at("config").at("appearance").at("subtitle"), zh.at("config").at("appearance").at("subtitle"));
  const auto& items = en.at("config").at("schedule").at("items");
  // Fatal, because items[9] below is an unchecked access on a const array.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].at("title"), "Morning plan\nChoose today's priorities");
  EXPECT_EQ(items[9].at("title"), "Daily review\nLeave a note for tomorrow");
  EXPECT_EQ(zh.at("config").at("schedule").at("items")[0].at("title"), "晨间计划\n梳理今天的三件要事");

  // Apart from those texts the two are the same document.
  auto stripped = [](json value) {
    // `value` is a copy, so erasing keys here leaves the two snapshots under test intact.
    auto& appearance = value["config"]["appearance"];
    appearance.erase("title");
    appearance.erase("sideQuote");
    for (auto& item : value["config"]["schedule"]["items"]) item.erase("title");
    return value;
  };
  EXPECT_EQ(stripped(en), stripped(zh));
}

TEST(DefaultSnapshot, EachCallIsAFreshCopy) {
  auto first = snapshot("en");
  // Empties the list in the caller's own copy. If snapshot() handed out shared data, the next call
  // would show 0 items instead of 10.
  first["config"]["schedule"]["items"].clear();
  EXPECT_EQ(snapshot("en").at("config").at("schedule").at("items").size(), 10u);
}

}  // namespace
}  // namespace morvane::defaults
