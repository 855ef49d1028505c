// The pure parts of the delivery transaction: UUID texts, canonical unpadded base64url,
// the processed history and its merge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "platform/fake/fake_shell.hpp"
#include "transaction/delivery.hpp"
#include "transaction/history.hpp"

namespace morvane::transaction {
namespace {

using nlohmann::json;

TEST(Uuid, AcceptsTheFourSpellingsAndNothingElse) {
  // Digits may be of either case, but the "urn:uuid:" prefix must be lower case. Length alone does
  // not settle it: the misplaced hyphen and the wrong digit both come in texts of the right 36
  // characters. The forms do not combine either, so braces go with neither bare digits nor the
  // prefix.
  const struct {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", true},
      {"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not examined
      {"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", true},
      {"{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", true},
      {"urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", true},
      {"", false},
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", false},     // 35 characters
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4bc", false},   // 37
      {"6f1c2a3b4-d5e-4f60-8a7b-9c0d1e2f3a4b", false},    // hyphen misplaced
      {"6f1c2a3g-4d5e-4f60-8a7b-9c0d1e2f3a4b", false},    // not hexadecimal
      {"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4", false},         // 31 bare digits
      {"{6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b}", false},      // braces need hyphens
      {"{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", false},
      {"URN:UUID:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", false},
      {"urn:uuid:{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", false},
      {" 6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses_as_uuid(c.text), c.accepted) << c.text;
}

TEST(Base64Url, DecodesOnlyTheCanonicalUnpaddedSpelling) {
  // "_-8" stands for 63, 62 and 60, binary 111111 111110 111100. The first 16 bits are the bytes
  // FF and EF, and the last two are zero as required. In "YR" the R is 17, 010001, so its low four
  // bits are left over and not zero.
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"eyJhIjoxfQ", std::string(R"({"a":1})")},
      {"_-8", std::string("\xff\xef")},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YQ==", std::nullopt},  // padding is refused
      {"YWI=", std::nullopt},
      {"YR", std::nullopt},    // stray bits after the last byte
      {"YWJ", std::nullopt},
      {"Y", std::nullopt},     // no byte ends in one character
      {"YWJjZ", std::nullopt},
      {"/+8", std::nullopt},   // the standard alphabet's characters
      {"YW J", std::nullopt},
  };
  // Comparing optionals keeps an empty result apart from a refusal: the empty text decodes to no
  // bytes, which is not the same as nullopt.
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
}

TEST(History, KeepsUnexpiredWellFormedEntriesInOrder) {
  FakeClock clock;
  const auto at = now(clock);
  // Pins the fake clock's starting time and shows that the unit is milliseconds since 1970. The
  // expiry times below are built around it.
  EXPECT_EQ(at, 1'797'206'400'000u);  // 2026-12-14T00:00:00Z
  // An entry lives while expiresAt is greater than the current time, so at + 1 stays and at itself
  // is already expired. The "fractional" entry holds a whole number stored as a double; it is
  // dropped for its number type, not its value.
  const json record = {{"processed",
                        {{{"id", "b"}, {"expiresAt", at + 1}},
                         {{"id", "expired"}, {"expiresAt", at}},
                         {{"id", 7}, {"expiresAt", at + 5}},
                         {{"id", "fractional"}, {"expiresAt", 1.0 * static_cast<double>(at + 5)}},
                         {{"id", "negative"}, {"expiresAt", -1}},
                         {{"id", "no expiry"}},
                         "not an entry",
                         {{"id", "a"}, {"expiresAt", at + 2}, {"extra", true}}}}};
  // Surviving entries keep their order and unknown members such as "extra".
  EXPECT_EQ(history(record, at),
            (json{{{"id", "b"}, {"expiresAt", at + 1}}, {{"id", "a"}, {"expiresAt", at + 2}, {"extra", true}}}));
  // A list of the wrong type, a missing list and a null record all read as an empty history, so
  // callers need no check of their own.
  EXPECT_EQ(history(json{{"processed", "x"}}, at), json::array());
  EXPECT_EQ(history(json{{"other", 1}}, at), json::array());
  EXPECT_EQ(history(nullptr, at), json::array());
}

TEST(History, MergeRules) {
  // With this time an entry that expires at 1000 is gone and one at 1001 is still valid.
  constexpr std::uint64_t at = 1000;
  const auto entry = [](std::string id, std::uint64_t expires) { return json{{"id", id}, {"expiresAt", expires}}; };
  const json connection = {{"id", "c-1"}, {"origin", "https://editor.test"}};
  const struct {
    std::string_view name;
    // The page's record, which the merge rewrites in place.
    json target;
    // The host's stored record. Its entries win: with h1 and h2 here and p and h1 in the page's
    // record, the result is h1, h2, p, and h1 appears once.
    json source;
    // Expired entries are cleared out only when the two connections match. Otherwise the page's
    // list stays as it was, even with an entry that expired at 5. A missing connection and a null
    // one count as equal.
    json merged;
  } cases[] = {
      {"the host's entries come first and the page's new ones follow",
       {{"connection", connection}, {"processed", {entry("p", 2000), entry("h1", 2000)}}},
       {{"connection", connection}, {"processed", {entry("h1", 2000), entry("h2", 3000)}}},
       {{"connection", connection}, {"processed", {entry("h1", 2000), entry("h2", 3000), entry("p", 2000)}}}},
      {"a page record with fewer entries keeps the host's",
       {{"connection", connection}, {"processed", json::array()}},
       {{"connection", connection}, {"processed", {entry("h1", 2000), entry("h2", 3000)}}},
       {{"connection", connection}, {"processed", {entry("h1", 2000), entry("h2", 3000)}}}},
      {"expired and malformed entries of both sides are dropped",
       {{"connection", connection}, {"processed", {entry("old", 1000), json{{"id", 3}}}}},
       {{"connection", connection}, {"processed", {entry("gone", 999), entry("h", 1001)}}},
       {{"connection", connection}, {"processed", {entry("h", 1001)}}}},
      {"another connection takes nothing and keeps its list untouched",
       {{"connection", {{"id", "c-2"}}}, {"processed", {entry("old", 5)}}},
       {{"connection", connection}, {"processed", {entry("h", 2000)}}},
       {{"connection", {{"id", "c-2"}}}, {"processed", {entry("old", 5)}}}},
      {"two records without a connection match",
       {{"keys", 1}},
       {{"connection", nullptr}, {"processed", {entry("h", 2000)}}},
       {{"keys", 1}, {"processed", {entry("h", 2000)}}}},
      {"nothing stored yet: a connected record keeps its own list",
       {{"connection", connection}, {"processed", {entry("p", 2000), entry("old", 10)}}},
       nullptr,
       {{"connection", connection}, {"processed", {entry("p", 2000), entry("old", 10)}}}},
      {"a record that is not an object stays as it is",
       nullptr,
       {{"connection", nullptr}, {"processed", {entry("h", 2000)}}},
       nullptr},
  };
  for (const auto& c : cases) {
    // The merge changes its first argument and the table is const, so each case works on a copy.
    json target = c.target;
    merge_history(target, c.source, at);
    EXPECT_EQ(target, c.merged) << c.name;
  }
}

}  // namespace
}  // namespace morvane::transaction
