#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/app_config.hpp"

namespace morvane {
namespace {

constexpr char ack[] = "ok";
constexpr std::string_view too_long = "message too long";
constexpr std::string_view malformed = "malformed hand-over";
constexpr std::size_t answer_cap = 256;

using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }


int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The later start's side. `peer_closed` tells that the running copy closed while we were writing.
std::expected<void, std::string> write_all(int fd, std::string_view data, Clock::time_point deadline, bool& peer_closed) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return std::unexpected(std::string("timed out handing over to the running copy"));
    const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      peer_closed = errno == EPIPE || errno == ECONNRESET;
      return std::unexpected(errno_text("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Reads until the peer closes its side, refusing more than `limit` bytes.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::unexpected(std::string("timed out waiting for the running copy"));
    const auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("read"));
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return std::unexpected(std::string("the running copy's answer is too long"));
  }
}

void answer_peer(int fd, std::string_view text) {
  // The peer has read nothing from us, so the short answer fits its buffer; never wait.
  [[maybe_unused]] const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path - 1));
  return address;
}

std::expected<void, std::string> check_socket_path(const std::filesystem::path& path) {
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", path.string()));
  }
  return {};
}

std::expected<void, std::string> interpret_answer(const std::string& answer) {
  if (answer == ack) return {};
  if (answer.empty()) return std::unexpected(std::string("the running copy did not take the hand-over"));
  return std::unexpected(fmt::format("the running copy refused the hand-over: {}", answer));
}

std::expected<void, std::string> exchange(int fd, const std::string& message) {
  const auto deadline = Clock::now() + handover_exchange_limit;
  bool peer_closed = false;
  if (auto sent = write_all(fd, message, deadline, peer_closed); !sent) {
    // A running copy that refuses a message says why before it closes.
    if (peer_closed) {
      if (auto answer = read_all(fd, answer_cap, deadline); answer && !answer->empty()) return interpret_answer(*answer);
    }
    return sent;
  }
  ::shutdown(fd, SHUT_WR);
  auto answer = read_all(fd, answer_cap, deadline);
  if (!answer) return std::unexpected(answer.error());
  return interpret_answer(*answer);
}

std::expected<void, std::string> send_handover(const std::filesystem::path& path, const Handover& mine) {
  const auto message = encode_handover(mine);
  if (message.size() > handover_size_cap) {
    return std::unexpected(fmt::format("the arguments are too large to hand over to the running copy ({} bytes; at most {})",
                                       message.size(), handover_size_cap));
  }
  const auto deadline = Clock::now() + handover_connect_patience;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(errno_text("socket"));
    auto address = socket_address(path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return exchange(fd.get(), message);
    // The running copy may hold the lock but not listen yet: it is still starting.
    if ((errno != ENOENT && errno != ECONNREFUSED) || Clock::now() > deadline) {
      return std::unexpected(errno_text("connecting to the running copy"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string()));
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text(dir.string()));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  if (info.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(dir.string()));
  return {};
}

std::expected<std::filesystem::path, std::string> runtime_directory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    dir = std::filesystem::path(xdg) / config::identifier;
  } else {
    dir = std::filesystem::path("/tmp") / fmt::format("{}-{}", config::identifier, ::geteuid());
  }
  if (auto made = ensure_private_directory(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string encode_handover(const Handover& handover) {
  return nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Handover, std::string> decode_handover(const std::string& text) {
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
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text(lock_path.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text(lock_path.string()));
    if (auto sent = send_handover(socket_path, mine); !sent) return std::unexpected(sent.error());
    return InstanceClaim{};
  }

  // We hold the lock: any socket file left behind belongs to a copy that has ended.
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return std::unexpected(errno_text("socket"));
  auto address = socket_address(socket_path);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_text(socket_path.string()));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  return InstanceClaim{
      std::make_unique<InstanceServer>(std::move(lock), std::move(listener), socket_path, std::move(on_handover))};
}

InstanceServer::InstanceServer(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path,
                               HandoverCallback on_handover)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)),
      on_handover_(std::move(on_handover)) {
  if (int ends[2]; ::pipe2(ends, O_CLOEXEC) == 0) {
    wake_reader_ = UniqueFd(ends[0]);
    wake_writer_ = UniqueFd(ends[1]);
  }
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

InstanceServer::~InstanceServer() {
  thread_.request_stop();
  if (wake_writer_.valid()) {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_writer_.get(), &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
}

void InstanceServer::accept_peers() {
  for (;;) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.valid()) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nobody else waiting; anything else: try again on the next wake
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      continue;  // another user's process: no answer at all
    }
    if (peers_.size() >= handover_peer_limit) peers_.pop_front();
    peers_.push_back(Peer{std::move(peer), Clock::now() + handover_peer_deadline, {}});
  }
}

InstanceServer::PeerProgress InstanceServer::read_from(Peer& peer) {
  char buffer[65536];
  for (;;) {
    const auto got = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? PeerProgress::waiting : PeerProgress::finished;
    }
    if (got == 0) break;
    peer.received.append(buffer, static_cast<std::size_t>(got));
    if (peer.received.size() > handover_size_cap) {
      answer_peer(peer.fd.get(), too_long);
      return PeerProgress::finished;
    }
  }
  auto handover = decode_handover(peer.received);
  if (!handover) {
    answer_peer(peer.fd.get(), malformed);
    return PeerProgress::finished;
  }
  answer_peer(peer.fd.get(), ack);
  on_handover_(std::move(*handover));
  return PeerProgress::finished;
}

void InstanceServer::serve(std::stop_token stop) {
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.clear();
    fds.push_back({listener_.get(), POLLIN, 0});
    fds.push_back({wake_reader_.get(), POLLIN, 0});  // poll skips a negative descriptor
    auto wake_at = Clock::now() + std::chrono::milliseconds(wake_reader_.valid() ? 60'000 : 500);
    for (const auto& peer : peers_) {
      fds.push_back({peer.fd.get(), POLLIN, 0});
      wake_at = std::min(wake_at, peer.deadline);
    }
    if (::poll(fds.data(), fds.size(), milliseconds_until(wake_at)) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;

    // Peers first, while their places still match the descriptors polled.
    const auto now = Clock::now();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      auto& peer = peers_[i];
      const bool has_news = (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if ((has_news && read_from(peer) == PeerProgress::finished) || now >= peer.deadline) peer.fd.reset();
    }
    std::erase_if(peers_, [](const Peer& peer) { return !peer.fd.valid(); });
    if (fds[0].revents & POLLIN) accept_peers();
  }
}

}  // namespace morvane
