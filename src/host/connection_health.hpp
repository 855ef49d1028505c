#pragma once
// The control page's last word on its connection runtime: {"cryptoReady", "error"}, or
// null before the first report. Memory only.
#include <mutex>

#include <nlohmann/json.hpp>

namespace morvane {

class ConnectionHealth {
 public:
  nlohmann::json get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(nlohmann::json value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  nlohmann::json value_;
};

}  // namespace morvane
