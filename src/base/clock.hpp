#pragma once
// Time behind one small interface, so timeouts are tested without sleeping.
#include <chrono>

namespace morvane {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;                                     // monotonic
  virtual std::chrono::system_clock::time_point wall_now() const = 0;  // wall clock
};

class SystemClock : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace morvane
