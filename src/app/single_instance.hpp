#pragma once
// One copy per user. The first start holds a lock file and listens on a Unix socket in a
// private per-user directory; a later start hands its arguments and working directory to
// it over that socket and exits. Peers of another user are refused by their credentials.
// The running copy serves every peer at once, each within a deadline and a size cap, so a
// peer that idles, trickles or sends too much holds up nobody but itself.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace morvane {

// A hand-over message (its JSON form) may be this large at most.
inline constexpr std::size_t handover_size_cap = std::size_t{1} << 20;
// Everything a peer has, from connecting to its last byte; then it is dropped unanswered.
inline constexpr std::chrono::milliseconds handover_peer_deadline{3000};
// Peers served at once; a newer peer pushes out the oldest.
inline constexpr std::size_t handover_peer_limit = 16;
// A later start waits this long for a copy that holds the lock but does not listen yet,
inline constexpr std::chrono::seconds handover_connect_patience{10};
// and this long for the exchange itself (longer than the running copy's deadline).
inline constexpr std::chrono::milliseconds handover_exchange_limit{5000};

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The per-user runtime directory of the program ($XDG_RUNTIME_DIR/<identifier>, else a
// private folder under /tmp), created with mode 0700 and refused when another user owns it
// or it is not a real directory.
std::expected<std::filesystem::path, std::string> runtime_directory();
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir);

class InstanceServer;

// Either this process is the running copy (holding the server), or it handed over.
struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;  // null when handed over
};

using HandoverCallback = std::function<void(Handover)>;

// Claims the single-instance lock in `dir`. When another copy holds it, sends `mine` to it
// and returns a claim without a server; a hand-over larger than the cap fails before
// anything is sent.
std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir, const Handover& mine,
                                                        HandoverCallback on_handover);

class InstanceServer {
 public:
  InstanceServer(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path, HandoverCallback on_handover);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  struct Peer {
    UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
    std::string received;
  };
  enum class PeerProgress { waiting, finished };

  void serve(std::stop_token stop);
  void accept_peers();
  PeerProgress read_from(Peer& peer);

  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_reader_, wake_writer_;
  std::filesystem::path socket_path_;
  HandoverCallback on_handover_;
  std::deque<Peer> peers_;  // oldest first; touched by the serving thread only
  std::jthread thread_;
};

// The wire form of a hand-over: compact JSON {"args": [...], "cwd": "..."}.
std::string encode_handover(const Handover& handover);
std::expected<Handover, std::string> decode_handover(const std::string& text);

}  // namespace morvane
