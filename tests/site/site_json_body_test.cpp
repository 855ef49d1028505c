// Request bodies: the media type, UTF-8, the grammar, and a bound on what a hostile body costs.
#include <gtest/gtest.h>

#include <chrono>

#include "site/relay/failure.hpp"
#include "site/relay/routes.hpp"

namespace morvane::site {
namespace {

int refusal(std::string_view type, std::string_view body) {
  try {
    json_body(type, body);
    return 0;
  } catch (const RelayFailure& failure) {
    return failure.status();
  }
}

TEST(JsonBody, TakesJsonOnlyAsTheRelayAlwaysHas) {
  EXPECT_EQ(refusal("application/json", R"({"a":[1,2]})"), 0);
  EXPECT_EQ(refusal("Application/JSON; charset=utf-8", "{}"), 0);
  EXPECT_EQ(refusal(" application/json ;x", "{}"), 0);
  EXPECT_EQ(refusal("text/plain", "{}"), 415);
  EXPECT_EQ(refusal("", "{}"), 415);
  EXPECT_EQ(refusal("application/json", "{"), 400);
  EXPECT_EQ(refusal("application/json", ""), 400);
  EXPECT_EQ(refusal("application/json", "\xEF\xBB\xBF{}"), 400) << "JSON.parse takes no byte order mark";
  EXPECT_EQ(refusal("application/json", "{\"a\":\"\xff\"}"), 400) << "not UTF-8";
  EXPECT_EQ(refusal("application/json", std::string(request_depth_limit, '[') + std::string(request_depth_limit, ']')), 0);
  EXPECT_EQ(refusal("application/json", std::string(request_depth_limit + 1, '[') + std::string(request_depth_limit + 1, ']')), 400);
}

TEST(JsonBody, RefusesA25MiBNestingAtOnceAndWithoutBuildingIt) {
  const std::string nested = std::string(12'500'000, '[') + std::string(12'500'000, ']');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal("application/json", nested), 400);
  // Refused at the first level too deep, not after reading 25 MB into a tree.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST(JsonBody, CountsStringsInUtf16UnitsAsThePagesDo) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xE6\x97\xA5"), 1u);        // 日
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);    // an emoji: a surrogate pair
}

}  // namespace
}  // namespace morvane::site
