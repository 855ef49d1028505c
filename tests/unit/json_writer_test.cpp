// The run-copying JSON writer writes exactly what nlohmann's writer does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace morvane {
namespace {

using nlohmann::json;

// Compares write_json with nlohmann's own dump of the same value, first over a fixed table of edge
// cases and then over 3000 generated strings. The reference output is compact, leaves non-ASCII
// text unescaped and replaces invalid UTF-8 where dump would otherwise throw.
std::string reference(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(JsonWriter, WritesWhatNlohmannWrites) {
  // The smallest 64-bit integer is written as a subtraction because its magnitude does not fit a
  // signed literal. The literal "a\xFF" "b" is split so that the b is not read as another hex
  // digit.
  const json cases[] = {
      nullptr, true, false, 0, -1, 18446744073709551615u, -9223372036854775807 - 1, 1.5, 1e300, -0.0, 0.1,
      "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("\x00\x01\x1f\x7f", 4), "你好 ü 😀",
      "a\xFF" "b", "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98", "tail\xE4",
      json::array(), json::object(), json::array({1, "x", nullptr, json::array({json::object()})}),
      json{{"b", 1}, {"a", {{"z", "\n"}, {"y", json::array({"\"", 2.25})}}}, {"\xFF", "key not UTF-8"}},
  };
  for (const auto& value : cases) EXPECT_EQ(write_json(value), reference(value)) << reference(value);
}

TEST(JsonWriter, SeededStringsOfEveryByte) {
  std::uint32_t seed = 7;
  const auto next = [&seed] {
    // Unsigned arithmetic wraps at 2^32, so a run is repeatable. From seed 7 the first state is
    // 1025555898, whose top byte is 61, giving a first length of 61 % 40 = 21.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const auto length = next() % 40;
    for (unsigned k = 0; k < length; ++k) {
      // Mostly text, with controls, escapes and high bytes mixed in.
      const auto pick = next();
      text.push_back(static_cast<char>(pick < 160 ? 'a' + pick % 26 : pick));
    }
    const json value = {{"s", text}, {"a", json::array({text, i})}};
    ASSERT_EQ(write_json(value), reference(value)) << reference(value);
  }
}

}  // namespace
}  // namespace morvane
