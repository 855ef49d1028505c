// Token buckets, and which address a request is counted for.
#include <gtest/gtest.h>

#include "site/relay/rate_limit.hpp"

namespace morvane::site {
namespace {

TEST(RateLimiter, SpendsTheBurstThenEarnsRequestsBackAtItsRate) {
  double now = 1000;
  RateLimiter limiter(Rate{3, 0.5}, [&] { return now; });
  for (int request = 0; request < 3; ++request) EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_EQ(limiter.take("a"), 2);  // one token at half a token a second
  EXPECT_EQ(limiter.take("b"), 0) << "keys are counted apart";
  now += 1;
  EXPECT_EQ(limiter.take("a"), 1);
  now += 1;
  EXPECT_EQ(limiter.take("a"), 0);
  now += 100;
  for (int request = 0; request < 3; ++request) EXPECT_EQ(limiter.take("a"), 0) << "the bucket holds no more than its burst";
  EXPECT_GT(limiter.take("a"), 0);
}

TEST(RateLimiter, ForgetsTheLongestIdleKeysBeyondItsSize) {
  double now = 0;
  RateLimiter limiter(Rate{1, 0.001}, [&] { return now; }, 2);
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_EQ(limiter.take("b"), 0);
  EXPECT_GT(limiter.take("a"), 0);  // "a" is used again, so "b" is now the longest idle
  EXPECT_EQ(limiter.take("c"), 0);
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_EQ(limiter.take("b"), 0) << "b was forgotten";
  EXPECT_GT(limiter.take("c"), 0) << "c was kept";
}

TEST(ClientAddress, BelievesOnlyTheHopATrustedProxyWroteItself) {
  const std::set<std::string> trusted = {"10.0.0.4", "::1"};
  const std::string chain = "203.0.113.9, 198.51.100.7";
  const std::string spaced = " 198.51.100.7 , ";
  const std::string mapped = "::ffff:192.0.2.1";
  EXPECT_EQ(client_address("192.0.2.50", &chain, trusted), "192.0.2.50") << "an untrusted peer is counted itself";
  EXPECT_EQ(client_address("10.0.0.4", nullptr, trusted), "10.0.0.4");
  EXPECT_EQ(client_address("10.0.0.4", &chain, trusted), "198.51.100.7") << "what the client put before is not believed";
  EXPECT_EQ(client_address("::ffff:10.0.0.4", &spaced, trusted), "198.51.100.7");
  EXPECT_EQ(client_address("::1", &mapped, trusted), "192.0.2.1");
  const std::string trusted_named = "10.0.0.4";
  EXPECT_EQ(client_address("10.0.0.4", &trusted_named, trusted), "10.0.0.4");
}

TEST(ClientAddress, CountsAnIpv6ClientByItsSlash64) {
  EXPECT_EQ(network_of("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(network_of("2001:db8:1:2:ffff:ffff:ffff:ffff"), "2001:db8:1:2::/64");
  EXPECT_NE(network_of("2001:db8:1:3::1"), network_of("2001:db8:1:2::1"));
  EXPECT_EQ(network_of("192.0.2.1"), "192.0.2.1");
}

}  // namespace
}  // namespace morvane::site
