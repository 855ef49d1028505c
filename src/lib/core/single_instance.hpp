#pragma once
// One copy per user. The first start holds a lock file and listens on a Unix socket in a
// private per-user directory; a later start hands its arguments and working directory to
// it over that socket and exits. Peers of another user are refused by their credentials.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morvane {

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
// and returns a claim without a server.
std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir, const Handover& mine,
                                                        HandoverCallback on_handover);

class InstanceServer {
 public:
  InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path, HandoverCallback on_handover);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  void serve(std::stop_token stop);

  int lock_fd_;
  int listen_fd_;
  int wake_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  HandoverCallback on_handover_;
  std::jthread thread_;
};

// The wire form of a hand-over: compact JSON {"args": [...], "cwd": "..."}.
std::string encode_handover(const Handover& handover);
std::expected<Handover, std::string> decode_handover(const std::string& text);

}  // namespace morvane
