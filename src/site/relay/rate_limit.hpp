#pragma once
// Token buckets per key (a client address, a credential): each key may spend `burst` requests at
// once and earns `per_second` back. Kept in this process only: behind a load balancer each
// instance limits the share of traffic it sees, and nothing on the hot path writes to the
// database for it. Not thread-safe: the HTTP event loop alone uses them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane::site {

struct Rate {
  std::int64_t burst = 1;
  double per_second = 1;
};

struct RateLimits {
  Rate per_client{600, 200};      // every request from one client address
  Rate per_token{60, 5};          // every request carrying one credential
  Rate offers_per_client{20, 0.2};  // new pairing offers from one address, and from one IPv6 /64
};

// Seconds of the wall clock.
using ClockSeconds = std::function<double()>;
double wall_seconds();

class RateLimiter {
 public:
  RateLimiter(Rate rate, ClockSeconds now = wall_seconds, std::size_t max_keys = 100'000);
  // 0 when the request may go ahead (and is counted), else the whole seconds until it may.
  std::int64_t take(const std::string& key);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    double updated;
    std::list<std::string>::iterator age;
  };
  Rate rate_;
  ClockSeconds now_;
  std::size_t max_keys_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> by_age_;  // least recently used first
};

// An IPv4 client seen through an IPv6 socket is written as plain IPv4.
std::string plain_address(std::string_view address);

// The client's address: the peer's, or, when the peer is a trusted reverse proxy, the right-most
// address in X-Forwarded-For (the one that proxy wrote).
std::string client_address(std::string_view peer, const std::string* forwarded_for, const std::set<std::string>& trusted);

// The key the per-address quotas and the offer limit count as one client: an IPv4 address, or
// the /64 an IPv6 address lies in (one subscriber's network holds millions of addresses).
std::string network_of(std::string_view address);

}  // namespace morvane::site
