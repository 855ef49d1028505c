#pragma once
// A pairing offer that arrived by a "connect" link and waits for the user's decision in the
// control window. Memory only: it is never written to disk.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::connection {

struct PendingPairing {
  std::string id;           // exactly as it stood in the link path
  std::string claim_token;  // 43 base64url characters

  // {"claimToken", "id"}: bridge answers keep their keys in ascending order.
  nlohmann::json to_json() const { return {{"id", id}, {"claimToken", claim_token}}; }
  bool operator==(const PendingPairing&) const = default;
};

// The one pending offer. A newer offer replaces the old one; only clearing with the
// matching id empties it.
class PendingSlot {
 public:
  std::optional<PendingPairing> get() const {
    std::lock_guard lock(mutex_);
    return offer_;
  }
  void offer(PendingPairing pairing) {
    std::lock_guard lock(mutex_);
    offer_ = std::move(pairing);
  }
  void clear(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (offer_ && offer_->id == id) offer_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PendingPairing> offer_;
};

}  // namespace morvane::connection
