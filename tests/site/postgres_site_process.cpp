/*
 * Launches a server program as a child with an environment of its own, learns its port from its
 * standard error, and sends it single HTTP/1.1 requests over loopback. start() writes the settings
 * file, forks, and leaves the pipe's read end to a thread in read_output(); it then polls output()
 * until the ready line shows the port that callers pass to http_call(). That thread and the
 * callers share output_ under mutex_, while pid_ and exit_status_ have no lock, so running() and
 * stop() belong to one thread at a time. stop() ends and reaps the child before it joins the
 * thread, and the destructor goes through it too.
 */
#include "site/postgres_site_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

extern char** environ;

namespace morvane::site::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, not a negative number, which poll() would take as a wait without end.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::expected<HttpReply, std::string> http_call(int port, const std::string& method, const std::string& path,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                const std::string& body, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Non-blocking, so that connect, send and recv return at once and all waiting happens in poll(),
  // under the one deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A non-blocking connect normally reports EINPROGRESS; the first poll for POLLOUT below waits
  // for its outcome, and a refused connection then shows up as a failed send.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    return std::unexpected("connect failed");
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST without a body still says "Content-Length: 0", while a GET without one leaves the
  // header out.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, milliseconds_left(deadline)) <= 0) return std::unexpected("timed out sending");
    // MSG_NOSIGNAL turns a closed peer into an error here; SIGPIPE would by default end the whole
    // test process. A short write only advances `sent`, and the loop sends the rest.
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected("send failed");
    if (wrote > 0) sent += static_cast<std::size_t>(wrote);
  }
  std::string answer;
  char buffer[16384];
  while (true) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds_left(deadline)) <= 0) return std::unexpected("timed out waiting for the answer");
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // A reset after some bytes counts as the end of the answer, and the checks after the loop
      // decide whether it is usable.
      if (errno == ECONNRESET && !answer.empty()) break;
      return std::unexpected("recv failed");
    }
    answer.append(buffer, static_cast<std::size_t>(got));
    // With a Content-Length, the answer may be complete before the server closes.
    const std::size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = lower(answer.substr(0, end));
      const std::size_t length_at = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:", and stoul skips the space after it. With the
      // header end at 100 and a length of 5, the answer is complete at 109 bytes.
      if (length_at != std::string::npos && answer.size() >= end + 4 + std::stoul(head.substr(length_at + 17))) break;
    }
  }
  const std::size_t end = answer.find("\r\n\r\n");
  // "HTTP/1.1 200" has 12 characters, so this check keeps the status digits at offset 9 within the
  // text.
  if (answer.size() < 12 || end == std::string::npos) return std::unexpected("no HTTP answer");
  HttpReply reply;
  reply.status = std::stoi(answer.substr(9, 3));
  std::size_t line = answer.find("\r\n") + 2;
  // The last header's line break is the one at `end`, so `line` then becomes end + 2 and the loop
  // stops; an answer without headers never enters it.
  while (line < end) {
    const std::size_t next = answer.find("\r\n", line);
    const std::string header = answer.substr(line, next - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A header sent twice keeps only its last value.
      reply.headers[lower(header.substr(0, colon))] = value;
    }
    line = next + 2;
  }
  reply.body = answer.substr(end + 4);
  return reply;
}

std::expected<std::unique_ptr<SiteProcess>, std::string> SiteProcess::start(const std::string& program, const std::string& folder,
                                                                            const std::string& database,
                                                                            const std::string& settings_json) {
  static int started = 0;
  // The process id keeps test programs sharing a folder apart, and the counter keeps apart the
  // starts within one program.
  const std::string config = folder + "/site-" + std::to_string(::getpid()) + "-" + std::to_string(++started) + ".json";
  std::ofstream(config) << settings_json;
  int pipe_fds[2];
  // Close-on-exec drops the child's spare pipe ends at execve; only the copy that dup2 makes as
  // descriptor 2 survives.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + folder,
      "TZ=UTC",
      "MORVANE_SITE_RELAY_LISTEN=127.0.0.1:0",
      "MORVANE_SITE_EDITOR_LISTEN=off",
      "MORVANE_SITE_DATABASE=" + database,
  };
  // These pointers reach into the strings above, which must not change before execve. Both arrays
  // are built before the fork, so the child has nothing to allocate.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = {program, "--config", config};
  std::vector<char*> argv;
  for (auto& entry : arguments) argv.push_back(entry.data());
  argv.push_back(nullptr);

  std::unique_ptr<SiteProcess> site(new SiteProcess());
  site->pid_ = ::fork();
  if (site->pid_ < 0) return std::unexpected("fork failed");
  if (site->pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(pipe_fds[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now, so the reader sees the end of the pipe once the
  // child's copy is gone too. The raw pointer stays valid because the destructor joins this
  // thread.
  site->reader_ = std::thread([raw = site.get(), fd = pipe_fds[0]] { raw->read_output(fd); });

  const std::string ready = "morvane-site ready: relay http://127.0.0.1:";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const std::string text = site->output();
    const std::size_t at = text.find(ready);
    if (at != std::string::npos) {
      const std::size_t digits = at + ready.size();
      const std::size_t end = text.find_first_not_of("0123456789", digits);
      if (end != std::string::npos && end > digits) {
        site->port_ = std::stoi(text.substr(digits, end - digits));
        return site;
      }
    }
    if (!site->running()) return std::unexpected("morvane-site ended at start: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("morvane-site did not say it was ready within 20 s: " + site->output());
}

void SiteProcess::read_output(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Locked only after the read returns, so output() never waits for a child that is silent.
    std::lock_guard lock(mutex_);
    // Only the start and the end are needed; the request lines in between are many.
    if (output_.size() < (4 << 20)) output_.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
}

std::string SiteProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

bool SiteProcess::running() {
  // -1 means not yet reaped. Once a status is stored, waitpid is not called again for an id the
  // system may have reused.
  if (exit_status_ >= 0 || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  // Death by a signal is told as 128 plus its number, as shells do: SIGSEGV, 11, gives 139.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int SiteProcess::stop() {
  if (running()) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = 128 + SIGKILL;
    }
  }
  // Joined only after the child has ended, since its open standard error would keep read_output()
  // blocked in read.
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

SiteProcess::~SiteProcess() { stop(); }

}  // namespace morvane::site::testing
