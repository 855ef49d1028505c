/*
 * Limits requests with one token bucket per key and works out which key a client counts under.
 * take refills a bucket from the time passed since its last use, then spends a token or tells how
 * long to wait. A map finds the bucket and a list orders the keys by last use; the two must hold
 * the same keys.
 */
#include "site/relay/rate_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

namespace morvane::site {

double wall_seconds() {
  // Milliseconds, as every other time the relay keeps, so that a clock moved for the whole
  // process (a test's) moves the buckets too.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

RateLimiter::RateLimiter(Rate rate, ClockSeconds now, std::size_t max_keys) : rate_(rate), now_(std::move(now)), max_keys_(max_keys) {}

std::int64_t RateLimiter::take(const std::string& key) {
  const double now = now_();
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    // The list entry comes first because the bucket stores an iterator to it.
    by_age_.push_back(key);
    found = buckets_.emplace(key, Bucket{static_cast<double>(rate_.burst), now, std::prev(by_age_.end())}).first;
  } else {
    Bucket& bucket = found->second;
    // With a burst of 60 and 5 per second, 10 tokens become 30 after 4 seconds; after 20 seconds
    // the sum of 110 is capped at 60.
    bucket.tokens = std::min(static_cast<double>(rate_.burst), bucket.tokens + (now - bucket.updated) * rate_.per_second);
    bucket.updated = now;
    // splice moves the node without invalidating the stored iterator.
    by_age_.splice(by_age_.end(), by_age_, bucket.age);
  }
  Bucket& bucket = found->second;
  // With 0.5 tokens at 0.2 per second the wait is 2.5 seconds, answered as 3. A refusal spends
  // nothing.
  if (bucket.tokens < 1) return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - bucket.tokens) / rate_.per_second)));
  bucket.tokens -= 1;
  if (buckets_.size() > max_keys_) {
    // The map entry goes first, since front() refers to the key inside the list node.
    buckets_.erase(by_age_.front());
    by_age_.pop_front();
  }
  return 0;
}

std::string plain_address(std::string_view address) {
  // The dot tells the dotted form from a hexadecimal one, which stays as it is.
  if (address.starts_with("::ffff:") && address.find('.') != std::string_view::npos) return std::string(address.substr(7));
  return std::string(address);
}

std::string client_address(std::string_view peer, const std::string* forwarded_for, const std::set<std::string>& trusted) {
  const std::string address = plain_address(peer);
  if (!trusted.contains(address) || forwarded_for == nullptr) return address;
  // Only the hop the trusted proxy added itself, the right-most, is believed: everything left of
  // it came from the client and may say anything.
  std::string_view header = *forwarded_for;
  while (!header.empty()) {
    const std::size_t comma = header.rfind(',');
    std::string_view hop = comma == std::string_view::npos ? header : header.substr(comma + 1);
    while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
    while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
    // Empty hops are skipped: "a, b, " yields b.
    if (!hop.empty()) return plain_address(hop);
    if (comma == std::string_view::npos) break;
    header = header.substr(0, comma);
  }
  return address;
}

std::string network_of(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  // Parsing and printing again gives different spellings of one network the same key; text that
  // does not parse is its own key.
  if (text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    char prefix[INET6_ADDRSTRLEN];
    in6_addr network{};
    std::copy(v6.s6_addr, v6.s6_addr + 8, network.s6_addr);
    inet_ntop(AF_INET6, &network, prefix, sizeof prefix);
    return std::string(prefix) + "/64";
  }
  return text;
}

}  // namespace morvane::site
