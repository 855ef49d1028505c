// The hand-over socket of the running copy under peers that idle, trickle, send too much
// or crowd it (the plain hand-over is tested with the rest of the runtime).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"
#include "support/files.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

// Hand-overs the running copy received, awaited with a limit.
class Inbox {
 public:
  HandoverCallback callback() {
    return [this](Handover handover) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(handover));
      arrived_.notify_all();
    };
  }
  std::vector<Handover> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Handover> received_;
};

class RawPeer {
 public:
  explicit RawPeer(const fs::path& socket_path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the running copy closes the connection (or `limit` passes).
  std::string answer(std::chrono::milliseconds limit = 6s) {
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buffer[256];
    for (;;) {
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = got == 0;
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  bool closed_by_peer() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class InstancePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto claim = claim_instance(dir.path(), Handover{{"first"}, "/"}, inbox.callback());
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->server);
    server = std::move(claim->server);
  }

  // A later start in this process: flock conflicts between two opens of the lock file.
  std::expected<InstanceClaim, std::string> later_start(std::vector<std::string> args) {
    return claim_instance(dir.path(), Handover{std::move(args), "/work"}, [](Handover) {});
  }

  fs::path socket_path() const { return dir.path() / "instance.sock"; }

  TempDir dir;
  Inbox inbox;
  std::unique_ptr<InstanceServer> server;
};

TEST_F(InstancePeers, IdleAndTricklingPeersHoldUpNobody) {
  RawPeer idle_one(socket_path()), idle_two(socket_path()), trickler(socket_path());
  ASSERT_TRUE(idle_one.connected() && idle_two.connected() && trickler.connected());
  std::jthread trickle([&](std::stop_token stop) {
    const std::string message = R"({"args":["slow"],"cwd":"/"})";
    for (char byte : message) {
      if (!trickler.send(std::string_view(&byte, 1))) return;
      for (int i = 0; i < 20 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);  // a byte a second
      if (stop.stop_requested()) return;
    }
  });
  std::this_thread::sleep_for(300ms);

  const auto started = Clock::now();
  auto later = later_start({"plain"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_EQ(inbox.wait_for(1, 1s).size(), 1u);
  EXPECT_EQ(inbox.wait_for(1)[0].args, std::vector<std::string>{"plain"});

  // Each of them is cut off, unanswered, once its own deadline has passed.
  for (RawPeer* peer : {&idle_one, &idle_two, &trickler}) {
    EXPECT_EQ(peer->answer(handover_peer_deadline + 2s), "");
    EXPECT_TRUE(peer->closed_by_peer());
  }
  trickle.request_stop();
  EXPECT_EQ(inbox.wait_for(2, 100ms).size(), 1u) << "the trickled hand-over was never complete";
}

TEST_F(InstancePeers, ACrowdOfIdlePeersMakesRoomForANewOne) {
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (std::size_t i = 0; i < handover_peer_limit + 4; ++i) crowd.push_back(std::make_unique<RawPeer>(socket_path()));
  const auto started = Clock::now();
  auto later = later_start({"plain"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(InstancePeers, TooMuchIsRefusedWithAReasonAndServingGoesOn) {
  // The program's own later start refuses before sending anything.
  std::vector<std::string> big(11, std::string(100 * 1024, 'a'));
  auto refused = later_start(big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the arguments are too large to hand over to the running copy (")) << refused.error();
  EXPECT_NE(refused.error().find("at most 1048576"), std::string::npos) << refused.error();

  // Any other peer that sends more than the cap hears why.
  RawPeer flood(socket_path());
  ASSERT_TRUE(flood.connected());
  flood.send(std::string(handover_size_cap + 1, ' '));  // may fail part-way once the copy closes
  EXPECT_EQ(flood.answer(), "message too long");

  RawPeer garbled(socket_path());
  ASSERT_TRUE(garbled.send("{\"args\":"));
  garbled.finish_sending();
  EXPECT_EQ(garbled.answer(), "malformed hand-over");

  // Exactly at the cap still goes through.
  const std::string prefix = R"({"args":[")", suffix = R"("],"cwd":"/work"})";
  auto exact = later_start({std::string(handover_size_cap - prefix.size() - suffix.size(), 'b')});
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(inbox.wait_for(1).size(), 1u);
  EXPECT_EQ(inbox.wait_for(1)[0].args[0].size(), handover_size_cap - prefix.size() - suffix.size());
}

}  // namespace
}  // namespace morvane
