/*
 * Lets one process per runtime directory keep running and passes the arguments of later starts to
 * it. claim_instance tries a file lock: the winner binds the socket and gets an InstanceServer,
 * while a loser sends its Handover as JSON and waits for a short acknowledgement. End of stream
 * marks the end of a message, so each side must finish writing before the other's read_all
 * returns. The server's thread accepts, checks, decodes and delivers one hand-over at a time;
 * destroying the server stops that thread before the lock is given up.
 */
#include "lib/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/core/app_config.hpp"

namespace morvane {
namespace {

constexpr std::size_t max_message = 1 << 20;
// Applies to each wait for the socket, not to a whole message.
constexpr int io_timeout_ms = 5000;
constexpr auto connect_patience = std::chrono::seconds(10);
constexpr char ack[] = "ok";

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Owns one descriptor and closes it on every early return; release() hands it on and leaves -1,
// which the destructor skips.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // Also true for a hang-up or socket error; the send or recv that follows reports which.
  return ready > 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, io_timeout_ms)) return std::unexpected(std::string("timed out writing"));
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which by default
    // ends the process.
    const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Reads until the peer closes its side, refusing more than `limit` bytes.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, io_timeout_ms)) return std::unexpected(std::string("timed out reading"));
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("read"));
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return std::unexpected(std::string("message too long"));
  }
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  // The copy stops one byte short of the zeroed array, so the path stays terminated.
  // claim_instance runs check_socket_path first, so no accepted path is cut.
  std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path - 1));
  return address;
}

std::expected<void, std::string> check_socket_path(const std::filesystem::path& path) {
  // On Linux sun_path holds 108 bytes: a path of 107 passes and one of 108 is refused, leaving
  // room for the terminator.
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", path.string()));
  }
  return {};
}

std::expected<void, std::string> send_handover(const std::filesystem::path& path, const Handover& mine) {
  const auto deadline = std::chrono::steady_clock::now() + connect_patience;
  for (;;) {
    // Each attempt gets a fresh socket; the previous one is closed at the end of its loop pass.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(errno_text("socket"));
    auto address = socket_address(path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      if (auto sent = write_all(fd.get(), encode_handover(mine)); !sent) return sent;
      ::shutdown(fd.get(), SHUT_WR);
      // The shutdown above gives the server's read_all its end of stream; without it both sides
      // would wait until a timeout. A server that drops the connection unanswered yields an empty
      // text here, which counts as a refusal.
      auto answer = read_all(fd.get(), 16);
      if (!answer) return std::unexpected(answer.error());
      if (*answer != ack) return std::unexpected(std::string("the running copy refused the hand-over"));
      return {};
    }
    // The running copy may hold the lock but not listen yet: it is still starting.
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(errno_text("connecting to the running copy"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string()));
  struct stat info{};
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a directory. The checks matter most when mkdir found something already there.
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text(dir.string()));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  if (info.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  // Any group or other permission triggers the tightening: 0750 & 077 is 050, so the mode becomes
  // 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(dir.string()));
  return {};
}

std::expected<std::filesystem::path, std::string> runtime_directory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  // An unset, empty or relative value falls through to /tmp, where the user id keeps users apart:
  // id 1000 gives a name ending in "-1000".
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    dir = std::filesystem::path(xdg) / config::identifier;
  } else {
    dir = std::filesystem::path("/tmp") / fmt::format("{}-{}", config::identifier, ::geteuid());
  }
  if (auto made = ensure_private_directory(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string encode_handover(const Handover& handover) {
  // Arguments and paths may hold bytes that are not UTF-8; the replace handler substitutes them
  // where dump would otherwise throw.
  return nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Handover, std::string> decode_handover(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value that is not an object, so the check
  // below rejects it too.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object() || !value.contains("args") || !value["args"].is_array() || !value.contains("cwd") ||
      !value["cwd"].is_string()) {
    return std::unexpected(std::string("malformed hand-over"));
  }
  Handover handover;
  for (const auto& arg : value["args"]) {
    if (!arg.is_string()) return std::unexpected(std::string("malformed hand-over"));
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = value["cwd"].get<std::string>();
  return handover;
}

std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir, const Handover& mine,
                                                        HandoverCallback on_handover) {
  const auto socket_path = dir / "instance.sock";
  if (auto ok = check_socket_path(socket_path); !ok) return std::unexpected(ok.error());
  const auto lock_path = dir / "instance.lock";
  // The file itself is never removed; what counts is the flock on it, which the kernel drops once
  // the descriptor is closed or the process ends. O_CLOEXEC keeps an executed child from holding
  // it on.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text(lock_path.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text(lock_path.string()));
    if (auto sent = send_handover(socket_path, mine); !sent) return std::unexpected(sent.error());
    return InstanceClaim{};
  }

  // We hold the lock: any socket file left behind belongs to a copy that has ended.
  ::unlink(socket_path.c_str());
  // Non-blocking, so that accept cannot hang when a peer leaves between poll and accept.
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return std::unexpected(errno_text("socket"));
  auto address = socket_address(socket_path);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_text(socket_path.string()));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  // Both descriptors now belong to the server. Its thread starts in the constructor, so
  // on_handover may run on that thread before this function returns.
  return InstanceClaim{
      std::make_unique<InstanceServer>(lock.release(), listener.release(), socket_path, std::move(on_handover))};
}

InstanceServer::InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                               HandoverCallback on_handover)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)),
      on_handover_(std::move(on_handover)) {
  // If no pipe can be made, serve falls back to waking every 500 ms to look for a stop request.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

InstanceServer::~InstanceServer() {
  thread_.request_stop();
  // The byte ends a poll that would otherwise wait without limit; the stop request comes first so
  // that serve sees it on waking.
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  }
  // Waits for a hand-over in progress, callback included, so on_handover_ is not called once the
  // destructor is done.
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  // The lock is closed after the socket file is gone. In the reverse order a new start could take
  // the lock and bind, then have its socket file removed by this copy.
  for (int fd : {listen_fd_, lock_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void InstanceServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int count = wake_pipe_[0] >= 0 ? 2 : 1;
    if (::poll(fds, static_cast<nfds_t>(count), wake_pipe_[0] >= 0 ? -1 : 500) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;
    // Nothing to accept after a timeout or an interrupted poll: revents is still zero and the loop
    // starts over.
    if (!(fds[0].revents & POLLIN)) continue;
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      continue;  // another user's process: no answer at all
    }
    auto text = read_all(peer.get(), max_message);
    if (!text) continue;
    auto handover = decode_handover(*text);
    if (!handover) continue;
    (void)write_all(peer.get(), ack);
    // The acknowledgement confirms a well-formed message, not that it was acted on. Delivery goes
    // ahead even if writing it failed.
    on_handover_(std::move(*handover));
  }
}

}  // namespace morvane
