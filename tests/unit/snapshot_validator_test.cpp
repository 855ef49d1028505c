// The host's snapshot check: the shared corpus of snapshot texts (the pages run the
// same files through their loader), the boundaries that hide off-by-one faults, the
// Base64 rules and the JSON reader underneath.
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_reader.hpp"
#include "defaults/default_snapshot.hpp"
#include "model/snapshot_validator.hpp"

namespace morvane {
namespace {

using nlohmann::json;

// Names from the corpus are appended straight to this prefix, so the trailing slash has to stay.
const std::string fixtures = std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/snapshots/";

std::string read_text(const std::string& path) {
  // Binary mode keeps line endings as stored, so byte counts and the text under test match the
  // file on disk. A path that cannot be opened yields an empty string rather than an error here.
  // The callers that parse the result then throw, which fails the test.
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

// Turns a corpus case's source into the exact text both checkers receive.
std::string case_text(const json& source) {
  // "text" wins over "file", and both return at once, so "patch", "padMember" and "padSpaces" take
  // effect for "base" cases alone. This branch exists for texts that no JSON value could produce,
  // such as malformed ones.
  if (source.contains("text")) return source.at("text").get<std::string>();
  if (source.contains("file")) return read_text(fixtures + source.at("file").get<std::string>());
  auto value = json::parse(read_text(fixtures + source.at("base").get<std::string>()));
  // JSON Patch operations applied to a copy of the base. An operation that does not fit the base
  // makes patch() throw, so a fixture that drifted away from its patches stops the test instead of
  // testing something else.
  if (source.contains("patch")) value = value.patch(source.at("patch"));
  std::string text = value.dump();
  if (source.contains("padMember")) {
    const auto& pad = source.at("padMember");
    const auto total = pad.at("totalBytes").get<std::size_t>();
    const auto name = pad.at("name").get<std::string>();
    // The six extra bytes are the comma, the colon and two pairs of quotes: a member called "pad"
    // costs 9 bytes before its value. The sum holds when the base is a non-empty object, the name
    // is not yet in it and needs no escaping, and totalBytes leaves room for the overhead; a
    // smaller total would wrap the unsigned subtraction below.
    const std::size_t overhead = name.size() + 6;  // ,"name":""
    value[name] = std::string(total - text.size() - overhead, 'x');
    text = value.dump();
    // Confirms the arithmetic above, because a corpus case at a size limit proves nothing when it
    // is a byte off.
    EXPECT_EQ(text.size(), total);
  }
  // Spaces after the document are legal JSON, so this changes the byte count without changing the
  // value. It comes after padMember because that step dumps the value again and would lose the
  // spaces. A total below the current size would cut the text instead.
  if (source.contains("padSpaces")) text.resize(source.at("padSpaces").at("totalBytes").get<std::size_t>(), ' ');
  return text;
}

// Each case runs through the same three steps: build the text, validate it, compare with the
// "host" answer. That answer is either "ok" or the exact error message, so rewording a message in
// the validator means changing the corpus too.
TEST(SnapshotCorpus, EveryCaseGetsTheHostAnswer) {
  const auto corpus = json::parse(read_text(fixtures + "corpus.json"));
  std::size_t checked = 0;
  for (const auto& entry : corpus.at("cases")) {
    const auto name = entry.at("name").get<std::string>();
    const auto text = case_text(entry.at("source"));
    const auto expected = entry.at("host").get<std::string>();
    const auto result = validate_native_snapshot(text);
    if (expected == "ok") {
      EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error());
      // Accepted values come back as parsed, nothing rewritten.
      if (result) {
      EXPECT_EQ(*result, json::parse(text)) << name;
    }
    } else {
      EXPECT_FALSE(result.has_value()) << name;
      if (!result) {
      // The message is compared as well as the refusal, so a case refused for a different reason
      // than intended still fails.
      EXPECT_EQ(result.error(), expected) << name;
    }
    }
    ++checked;
  }
  // The loop would pass without checking anything if the list were empty or cut short. This floor
  // catches that; it may be raised as cases are added.
  EXPECT_GE(checked, 80u);
}

// Reads and parses the file on each call, so callers get their own valid snapshot to damage
// without affecting the next case.
json gradient() { return json::parse(read_text(fixtures + "gradient.json")); }

TEST(SnapshotValidator, SizeLimitCountsBytesOfTheTextAsGiven) {
  // Multi-byte characters count by their UTF-8 bytes, not as characters.
  auto value = gradient();
  // The member is added empty first, so its name, quotes and separators are already counted in
  // base and the rest of the room belongs to its content alone.
  value["note"] = "";
  const std::size_t base = value.dump().size();
  const std::size_t room = max_snapshot_bytes - base;
  // One-byte fillers take up the remainder that three-byte characters cannot fill. With a room of
  // 10 bytes that is one 'x' and three characters, 1 + 9 = 10. dump() writes non-ASCII text as raw
  // UTF-8 by default, so each character adds exactly its three bytes.
  value["note"] = std::string(room % 3, 'x');
  for (std::size_t i = 0; i < room / 3; ++i) value["note"].get_ref<std::string&>() += "\xE4\xB8\xAD";  // 中
  const auto text = value.dump();
  // An ASSERT, since the two checks below mean something only when the text sits exactly on the
  // limit.
  ASSERT_EQ(text.size(), max_snapshot_bytes);
  EXPECT_TRUE(validate_native_snapshot(text).has_value());
  // One trailing space leaves the JSON value the same but makes the text one byte too long.
  // Getting the size message shows that whitespace counts too.
  EXPECT_EQ(validate_native_snapshot(text + " ").error(), "Snapshot exceeds 15 MiB");
}

TEST(SnapshotValidator, TimeBoundaries) {
  struct Case {
    std::uint64_t start, end;
    bool valid;
  };
  // The accepted range is 0 <= start < end <= 1440. So 1439-1440 passes as the last single minute,
  // 1439-1441 fails by its end alone, and 0-0 and 1440-1440 fail because a task of no length is
  // refused even when both times are within the day.
  const Case cases[] = {{0, 1, true},      {1380, 1440, true}, {1439, 1440, true}, {0, 0, false},
                        {1440, 1440, false}, {1439, 1441, false}, {600, 599, false}};
  for (const auto& c : cases) {
    auto value = gradient();
    // The whole list is replaced by one item, so neither an overlap nor a repeated id can be the
    // cause of a refusal. The outermost braces are the argument list of json::array, which makes
    // this an array holding one object.
    value["config"]["schedule"]["items"] = json::array({{{"id", "a"}, {"startMinute", c.start}, {"endMinute", c.end}, {"title", "A"}, {"icon", "dot"}}});
    const auto result = validate_native_snapshot(value.dump());
    EXPECT_EQ(result.has_value(), c.valid) << c.start << "-" << c.end;
    // EXPECT_EQ does not stop the test, so a case accepted by mistake gets this far. Asking such a
    // result for its error would be undefined, hence the second condition.
    if (!c.valid && !result) {
      EXPECT_EQ(result.error(), "Invalid task bounds or duplicate ID");
    }
  }
}

TEST(SnapshotValidator, OverlapIsJudgedAfterSortingWhateverTheStoredOrder) {
  struct Case {
    std::vector<std::pair<int, int>> spans;
    bool valid;
  };
  // Once sorted by start, a span may begin where the previous one ends but not before.
  // {600,660},{540,630} sorts to 540-630 and 600-660, and 600 < 630 is an overlap. Comparing
  // neighbours in stored order would wrongly refuse the touching pair stored backwards, as 540
  // lies before 660.
  const Case cases[] = {
      {{{540, 600}, {600, 660}}, true},              // touching
      {{{600, 660}, {540, 600}}, true},              // touching, stored backwards
      {{{540, 601}, {600, 660}}, false},             // one minute of overlap
      {{{600, 660}, {540, 630}}, false},             // overlap, stored backwards
      {{{0, 60}, {120, 180}, {30, 150}}, false},     // the overlapping one stored last
      {{{0, 60}, {120, 180}, {60, 120}}, true},      // a gap filled exactly
      {{{100, 200}, {100, 150}}, false},             // equal starts
  };
  for (const auto& c : cases) {
    auto value = gradient();
    json items = json::array();
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      // Ids t0, t1 and so on are distinct and the spans all have valid bounds, so the overlap rule
      // is the one left to refuse a case.
      items.push_back({{"id", "t" + std::to_string(i)}, {"startMinute", c.spans[i].first}, {"endMinute", c.spans[i].second}, {"title", "T"}, {"icon", "dot"}});
    }
    value["config"]["schedule"]["items"] = items;
    const auto result = validate_native_snapshot(value.dump());
    EXPECT_EQ(result.has_value(), c.valid) << items.dump();
    if (!c.valid && !result) {
      EXPECT_EQ(result.error(), "Schedule overlap");
    }
  }
}

TEST(SnapshotValidator, ItemProblemsAreReportedInStoredOrderAndTypeChecksComeFirst) {
  auto value = gradient();
  auto& items = value["config"]["schedule"]["items"];
  items[0]["startMinute"] = 700;  // bad bounds on the first item...
  items[1].erase("id");           // ...but the type check of the second comes later
  // The first item's bounds are reported although the second lacks its id. That shows each item is
  // checked completely before the next; a pass over the types of all items first would have
  // reported the second item.
  EXPECT_EQ(validate_native_snapshot(value.dump()).error(), "Invalid task bounds or duplicate ID");
  // Repairs the first item and gives the second an id again, so the faults that remain are both in
  // the second item: a title of the wrong type and a negative start.
  items[0]["startMinute"] = 510;
  items[1]["id"] = "x";
  items[1]["title"] = 5;
  items[1]["startMinute"] = -3;  // title is looked at before the times
  // With both faults in one item, the title's type error must come out ahead of the time error.
  EXPECT_EQ(validate_native_snapshot(value.dump()).error(), "Missing task title");
}

TEST(SnapshotValidator, TitlesCountCodePointsNotBytesOrUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, four bytes, two UTF-16 units
  const std::string han = "\xE4\xB8\xAD";
  struct Case {
    std::string title;
    bool valid;
  };
  // Forty emoji are 160 bytes and 80 UTF-16 units, so accepting them rules out both of those ways
  // of counting. The forty Han characters are 120 bytes but 40 units, which rules out bytes on
  // their own.
  std::string forty_emoji, forty_one_emoji, forty_han;
  for (int i = 0; i < 40; ++i) forty_emoji += emoji, forty_han += han;
  forty_one_emoji = forty_emoji + emoji;
  // Blank titles are refused for Unicode spaces as well as ASCII ones, so a plain isspace over the
  // bytes would not do. Spaces around other text are allowed, as " a " shows, and so is a line
  // break inside a title.
  const Case cases[] = {{forty_emoji, true}, {forty_one_emoji, false}, {forty_han, true}, {std::string(40, 'a'), true},
                        {std::string(41, 'a'), false}, {"Plan\nNote", true}, {"", false}, {" \t\n", false},
                        {"\xE3\x80\x80", false /* ideographic space */}, {"\xC2\xA0", false /* no-break space */},
                        {" a ", true}};
  for (const auto& c : cases) {
    auto value = gradient();
    value["config"]["schedule"]["items"][0]["title"] = c.title;
    EXPECT_EQ(validate_native_snapshot(value.dump()).has_value(), c.valid) << c.title;
  }
}

TEST(SnapshotValidator, IdsCountCodePoints) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string id128;
  // 128 emoji make 512 bytes and 256 UTF-16 units but 128 code points, the longest id accepted.
  // The single "a" added below makes 129 and tips it over.
  for (int i = 0; i < 128; ++i) id128 += emoji;
  auto value = gradient();
  value["config"]["schedule"]["items"][0]["id"] = id128;
  EXPECT_TRUE(validate_native_snapshot(value.dump()).has_value());
  value["config"]["schedule"]["items"][0]["id"] = id128 + "a";
  EXPECT_EQ(validate_native_snapshot(value.dump()).error(), "Invalid task bounds or duplicate ID");
}

TEST(SnapshotValidator, AcceptedValueKeepsUnknownMembersAndIconNames) {
  auto value = gradient();
  value["config"]["schedule"]["items"][0]["icon"] = "rocket";
  // The inner braces hold values that are not name and value pairs, so they become the array [1,
  // 2.5, null]. Together the three cover integer, fraction and null inside a member the validator
  // does not know.
  value["future"] = {{"nested", {1, 2.5, nullptr}}};
  const auto result = validate_native_snapshot(value.dump());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, value);
  EXPECT_EQ((*result)["config"]["schedule"]["items"][0]["icon"], "rocket");
}

TEST(SnapshotValidator, AssetHeaderIsCheckedForTheDeclaredType) {
  // The lengths are given explicitly because some of these byte strings contain NUL, where
  // construction from a plain literal would stop: the WebP header would shrink to "RIFF". All
  // three samples are 16 bytes long.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(8, '\0');
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(12, '\0');
  const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
  struct Case {
    std::string mime, bytes;
    bool valid;
  };
  // The crossed pairs show that the header is held against the declared type, not against a list
  // of known images. Cutting the WebP sample to 11 bytes removes the P of "WEBP", so the signature
  // is one byte short; "WEBQ" has the full 12 bytes but the last one is wrong.
  const Case cases[] = {{"image/png", png, true},          {"image/png", jpeg, false},
                        {"image/jpeg", jpeg, true},        {"image/jpeg", png, false},
                        {"image/webp", webp, true},        {"image/webp", webp.substr(0, 11), false},
                        {"image/webp", std::string("RIFF\0\0\0\0WEBQ", 12), false},
                        {"image/jpeg", std::string("\xFF\xD8", 2), false}};
  for (const auto& c : cases) {
    auto value = gradient();
    value["config"]["appearance"]["background"]["kind"] = "image";
    value["config"]["appearance"]["background"]["assetId"] = "a";
    // byteLength and dataUrl are both derived from the case's own bytes and type, so length and
    // type agree with the data and a refusal can come from the header alone.
    value["assets"] = json::array({{{"id", "a"}, {"mime", c.mime}, {"width", 1}, {"height", 1},
                                    {"byteLength", c.bytes.size()}, {"dataUrl", "data:" + c.mime + ";base64," + base64::encode(c.bytes)}}});
    const auto result = validate_native_snapshot(value.dump());
    EXPECT_EQ(result.has_value(), c.valid) << c.mime << " " << c.bytes.size();
    if (!c.valid && !result) {
      EXPECT_EQ(result.error(), "Invalid asset image header");
    }
  }
}

TEST(SnapshotValidator, AssetOfExactly8MiBPassesAndOneByteMoreDoesNot) {
  for (const std::size_t size : {max_asset_bytes, max_asset_bytes + 1}) {
    std::string bytes(size, '\0');
    // Replaces twelve bytes by twelve, so the size stays as chosen while the header passes for
    // WebP.
    bytes.replace(0, 12, std::string("RIFF\0\0\0\0WEBP", 12));
    auto value = gradient();
    value["config"]["appearance"]["background"]["kind"] = "image";
    value["config"]["appearance"]["background"]["assetId"] = "a";
    // With a limit of 8,388,608 bytes, the Base64 text has 11,184,812 characters, which leaves the
    // snapshot below its own 15 MiB limit. One byte more gives the same number of characters, just
    // without the final "=". The length check therefore cannot go by the text's length alone; it
    // has to count the padding.
    value["assets"] = json::array({{{"id", "a"}, {"mime", "image/webp"}, {"width", 3840}, {"height", 3840},
                                    {"byteLength", size}, {"dataUrl", "data:image/webp;base64," + base64::encode(bytes)}}});
    const auto result = validate_native_snapshot(value.dump());
    if (size == max_asset_bytes) {
      EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    } else {
      EXPECT_EQ(result.error(), "Invalid asset length");
    }
  }
}

TEST(SnapshotValidator, DefaultSnapshotsPass) {
  for (const auto* locale : {"en", "zh-CN", "fr"}) {
    // The built-in snapshots go through dump() so that they face the same text check as any other
    // snapshot. A rule made stricter in the validator shows up here if the defaults no longer meet
    // it.
    const auto result = validate_native_snapshot(defaults::snapshot(locale).dump());
    EXPECT_TRUE(result.has_value()) << locale << ": " << (result ? "" : result.error());
  }
}

// ---- Base64 ----

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The lengths run through all three remainders of division by three, and so through no padding,
  // "==" and "=". Four bytes, for example, encode to eight characters ending in "==".
  for (std::size_t length = 0; length < 300; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
    const auto text = base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    // The size is worked out separately from decoding, so both are checked. A refusal would be an
    // empty optional, which is unequal to any length, including 0.
    EXPECT_EQ(base64::canonical_decoded_size(text), length);
    EXPECT_EQ(base64::decode_canonical(text), bytes);
  }
}

TEST(Base64, KnownVectors) {
  // RFC 4648 test vectors.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64::encode(plain), text);
    EXPECT_EQ(base64::decode_canonical(text), plain);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalSpelling) {
  // In "Zh==" the h has value 33, binary 100001. One data byte needs just the top two of those six
  // bits, and the low four are not zero; the canonical letter is g, 100000. In "Zm9=" the 9 has
  // value 61, binary 111101, whose low two bits are left over; the canonical character is 8,
  // 111100.
  const char* refused[] = {
      "Zg",        // padding left out
      "Zg=",       // half the padding
      "Zh==",      // stray bits under "=="
      "Zm9=",      // stray bits under "="
      "Zm8",       // padding left out
      "Z===",      // too much padding
      "====",      // nothing but padding
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "Zm9-",      // URL-safe alphabet
      "Zm9_",
      "Zm9v=",     // length not a multiple of four
      "Zg=a",      // data after padding
      "Zm9vYg==!",
  };
  for (const char* text : refused) {
    // Both functions must refuse, so that a caller may size a text first and rely on decoding to
    // give the same verdict.
    EXPECT_FALSE(base64::canonical_decoded_size(text).has_value()) << text;
    EXPECT_FALSE(base64::decode_canonical(text).has_value()) << text;
  }
  // Every non-alphabet byte, in every position of a quad.
  for (int c = 0; c < 256; ++c) {
    const bool in_alphabet = std::isalnum(c) || c == '+' || c == '/';
    for (std::size_t pos = 0; pos < 8; ++pos) {
      // The choice of text matters for '='. At the last place it gives "YmF=", where F is 5,
      // binary 000101, and leaves stray bits, so it is refused as the table expects. A text with E
      // there would give the valid "YmE=" and break the test.
      std::string text = "Zm9vYmFy";
      text[pos] = static_cast<char>(c);
      EXPECT_EQ(base64::canonical_decoded_size(text).has_value(), in_alphabet) << c << " at " << pos;
    }
  }
}

TEST(Base64, StrayBitsAreRefusedForEveryTailCharacter) {
  // For one and two data bytes in the last quad, exactly the characters whose unused
  // low bits are zero may stand last.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t v = 0; v < 64; ++v) {
    // Two characters carry 12 bits for one byte, so the low four of the second must be zero. That
    // leaves the values 0, 16, 32 and 48, which are A, Q, g and w.
    EXPECT_EQ(base64::canonical_decoded_size(std::string("Z") + alphabet[v] + "==").has_value(), (v & 0x0F) == 0) << v;
    // Three characters carry 18 bits for two bytes, so the low two of the third must be zero,
    // which holds for 16 of the 64 characters.
    EXPECT_EQ(base64::canonical_decoded_size(std::string("Zm") + alphabet[v] + "=").has_value(), (v & 0x03) == 0) << v;
  }
}

// ---- JSON reader ----

// What nlohmann's own parser makes of a text: the reference the reader must agree with.
std::optional<json> nlohmann_reading(std::string_view text) {
  try {
    // The refusal is an empty optional, not a JSON null, because "null" is itself a valid text.
    return json::parse(text);
  } catch (const json::exception&) {  // parse_error, or out_of_range for 1e400
    return std::nullopt;
  }
}

TEST(JsonReader, AgreesWithNlohmannOnAcceptanceAndValue) {
  // The parser decides each verdict, not the grouping: 1e400 stands in the first group but
  // overflows a double and is refused, while 1e-400 goes to zero and is accepted. The long
  // integers sit on both sides of the 64-bit limits, where a number turns from an integer into a
  // double. A new text must not contain a raw NUL, since a const char* ends there.
  const char* texts[] = {
      "{}", "[]", "0", "-0", "1", "-1", "1.5", "-1.5e-3", "1E+2", "1e400", "-1e400", "1e-400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "0.1", "2.2250738585072014e-308", "4.9e-324",
      "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u0000\"", "\"\\u00e9\\u4e2d\"", "\"\\ud83d\\ude00\"",
      "\"\\uD83D\\uDE00\"", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"", " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n",
      "{\"a\":1,\"a\":2}", "[1,[2,[3,[4]]]]", "true", "false", "null", "\xEF\xBB\xBF{}",
      // refused by both
      "", " ", "{", "}", "[", "[1,]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{a:1}", "'a'", "01", "-", "1.", ".5", "1e", "1e+",
      "+1", "0x10", "NaN", "Infinity", "tru", "nul", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"",
      "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\t\"", "\"\n\"", "\"\x01\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE4\xB8\"", "\"\x80\"", "\"\xFF\"", "[1] [2]", "{} x", "[1 2]", "\xEF\xBB{}",
      "\"\xF0\x9F\x98\"", "\"\xE0\x80\xAF\"",
  };
  for (const char* text : texts) {
    const auto ours = read_json(text);
    const auto reference = nlohmann_reading(text);
    const bool theirs_ok = reference.has_value();
    // The null merely fills in for a refused text; the values are compared only when the reference
    // accepted.
    const json theirs = reference.value_or(json());
    // Must stop the test on a mismatch, because the comparisons below read the value in ours.
    ASSERT_EQ(ours.has_value(), theirs_ok) << "[" << text << "]";
    // The check alone accepts exactly what the reader accepts.
    EXPECT_EQ(check_json(text).has_value(), theirs_ok) << "[" << text << "]";
    if (theirs_ok) {
      EXPECT_EQ(ours->type(), theirs.type()) << text;
      // NaN-free values: compare by their dump, which also pins number types.
      EXPECT_EQ(ours->dump(), theirs.dump()) << text;
    }
  }
}

TEST(JsonReader, AgreesWithNlohmannOnRandomDocuments) {
  // Random mutations of a real snapshot: bytes flipped, dropped and repeated.
  const std::string base = read_text(fixtures + "image-jpeg.json");
  std::mt19937 random(11);
  // Made of JSON punctuation, digits, letters of the literals, whitespace and parts of UTF-8
  // sequences, so that edits often hit the grammar or the encoding. NUL is left out on purpose of
  // comparison: the reference treats it as the end of the input.
  const std::string alphabet = "{}[]\",:\\/0123456789.eE+-tfnu \n\t\xE4\xB8\xAD\x80\xF0";
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position is always that of an existing byte, so insertion happens in front of one and
      // never at the very end. At most three bytes are erased, so a fixture longer than that
      // cannot run empty and make this a division by zero.
      const std::size_t pos = random() % text.size();
      switch (random() % 3) {
        case 0: text[pos] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(pos, 1); break;
        default: text.insert(pos, 1, alphabet[random() % alphabet.size()]); break;
      }
    }
    const auto ours = read_json(text);
    const auto reference = nlohmann_reading(text);
    const bool theirs_ok = reference.has_value();
    const json theirs = reference.value_or(json());
    ASSERT_EQ(ours.has_value(), theirs_ok) << text;
    ASSERT_EQ(check_json(text).has_value(), theirs_ok) << text;
    if (theirs_ok) {
      // Accepted documents contain valid UTF-8 alone, so dump() does not throw here. Comparing the
      // dumps covers nested values and tells 1 from 1.0, which == would treat as equal.
      ASSERT_EQ(ours->dump(), theirs.dump());
    }
  }
}

TEST(JsonReader, RawNulByteIsRefusedAnywhere) {
  // nlohmann takes a NUL byte for the end of the input and accepts "6\0x" as 6, so it is
  // no reference here; JSON has no place for a raw NUL.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so the bytes after the NUL reach the reader. The NUL
  // stands after a number, after and before a document, between tokens, in a string value and in a
  // key.
  for (const auto text : {"6\0x"sv, "{}\0"sv, "\0{}"sv, "[1,\0 2]"sv, "\"a\0\""sv, "{\"a\0\":1}"sv}) {
    EXPECT_EQ(read_json(text).error(), JsonReadError::syntax) << text.size();
    EXPECT_EQ(check_json(text).error(), JsonReadError::syntax) << text.size();
  }
  EXPECT_EQ(read_json("\"\\u0000\"")->get<std::string>(), std::string(1, '\0'));  // escaped, it is a character
}

TEST(JsonReader, DuplicateKeysAndDepth) {
  // By default the last of two equal keys wins.
  EXPECT_EQ(read_json("{\"a\":1,\"a\":2}")->at("a"), 2);
  EXPECT_EQ(read_json("{\"a\":1,\"a\":2}", {.duplicate_keys = DuplicateKeys::refuse}).error(), JsonReadError::duplicate_key);
  // The refusal applies inside nested objects too, while the next line shows that the same key in
  // two different objects is no duplicate.
  EXPECT_EQ(read_json("{\"a\":{\"b\":1,\"b\":1}}", {.duplicate_keys = DuplicateKeys::refuse}).error(), JsonReadError::duplicate_key);
  EXPECT_TRUE(read_json("{\"a\":1,\"b\":{\"a\":2}}", {.duplicate_keys = DuplicateKeys::refuse}).has_value());

  // Depth counts open brackets: nested(3) is "[[[]]]". The default limit includes its last level,
  // so 512 passes and 513 does not.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json(nested(512)).has_value());
  EXPECT_EQ(read_json(nested(513)).error(), JsonReadError::too_deep);
  // Far deeper than any stack: refused without recursion.
  EXPECT_EQ(read_json(std::string(5'000'000, '[')).error(), JsonReadError::too_deep);
  EXPECT_TRUE(check_json(nested(512)).has_value());
  EXPECT_EQ(check_json(nested(513)).error(), JsonReadError::too_deep);
  // The second argument replaces the default limit, so eight levels fail against seven.
  EXPECT_EQ(check_json(nested(8), 7).error(), JsonReadError::too_deep);
}

}  // namespace
}  // namespace morvane
