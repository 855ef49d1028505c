// morvane-site: the schedule editor and the relay the desktop polls, as one service.
//   morvane-site [--config FILE]
// Settings come from the file and from MORVANE_SITE_* variables; one line per request goes to
// standard error; SIGTERM lets requests under way finish, then stops.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "site/db/open.hpp"
#include "site/relay/store.hpp"
#include "site/server/editor_server.hpp"
#include "site/server/relay_server.hpp"
#include "site/server/settings.hpp"

namespace {

using namespace morvane::site;

// Handed to each server's stop() as its limit for finishing requests.
constexpr auto stop_grace = std::chrono::milliseconds(5'000);

// Resolves the running executable through Linux's /proc, so /opt/site/bin/program gives
// /opt/site/bin whatever the working directory is. If the link cannot be read, the working
// directory is used.
std::string program_folder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path().string() : self.parent_path().string();
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
// "[::1]".
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Large buffers (request bodies, envelopes) go back to the system when they are freed, so memory
// taken by a burst of uploads does not stay with the process.
void tune_process() {
  // Blocks from 256 KiB up get their own mapping, which free() returns at once. Setting the value
  // also stops glibc from raising the threshold by itself as such blocks are freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  rlimit files{};
  // Each open connection takes a descriptor, so the soft limit is raised to the hard one, which
  // needs no privilege. On failure the old limit stays.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Writing to a connection that the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Returns 2 for a bad command line or bad settings, 1 for a failure to start or to close the
// database, and 0 after an orderly stop. The locals are declared in order of dependence, so the
// servers are destroyed before the store, pool, loop and database they use.
int run(int argc, char** argv) {
  Log log;
  std::optional<std::string> config_file;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    // A final "--config" without a value fails this test and ends in the usage message. When the
    // option is repeated, the last one counts.
    if (argument == "--config" && index + 1 < argc) {
      config_file = argv[++index];
    } else if (argument.starts_with("--config=")) {
      config_file = argument.substr(9);
    } else {
      log.line("morvane-site: " + (argument == "--config" ? std::string("option '--config <value>' argument missing")
                                                          : "unknown option '" + argument + "'") +
               "\nusage: morvane-site [--config FILE]");
      return 2;
    }
  }
  SiteSettings settings;
  try {
    settings = load_settings(config_file, process_environment(), program_folder());
  } catch (const ConfigError& error) {
    log.line(std::string("morvane-site: ") + error.what());
    return 2;
  }
  // Checked before the database is opened, so a missing editor build stops the start before any
  // migration runs.
  if (settings.editor_listen && !std::filesystem::is_regular_file(std::filesystem::path(settings.editor_root) / "index.html")) {
    log.line("morvane-site: no built editor in " + settings.editor_root);
    return 2;
  }
  // The database and anything else the service writes are its own.
  ::umask(077);
  tune_process();

  OpenedDatabase opened;
  try {
    opened = open_database(settings.database);
  } catch (const std::exception& error) {
    log.line(std::string("morvane-site failed: ") + error.what());
    return 1;
  }
  Database& db = *opened.db;
  const MigrationResult& migrated = opened.migrated;
  // Shows one number when the schema was current, and both, such as "3 → 5", when it was migrated.
  log.line("morvane-site: database " + describe_location(settings.database) + ", schema " +
           (migrated.from == migrated.to ? std::to_string(migrated.to) : std::to_string(migrated.from) + " → " + std::to_string(migrated.to)));

  // The hint of 1 matches the single thread that calls loop.run() below.
  boost::asio::io_context loop(1);
  // Between 4 and 16 threads: 2 cores give 4, 8 give 8 and 64 give 16. An unknown count is
  // reported as 0 and also gives 4.
  boost::asio::thread_pool workers(std::max(4u, std::min(16u, std::thread::hardware_concurrency())));
  RelayStore store(db, system_wall_milliseconds, settings.limits);
  RelayServer relay(loop, workers, db, store, log,
                    RelayOptions{settings.origins, settings.log_times, settings.rate_limits, settings.trusted_proxies});
  std::optional<EditorServer> editor;
  try {
    relay.listen(settings.relay_listen.host, settings.relay_listen.port);
    if (settings.editor_listen) {
      editor.emplace(loop, log, EditorOptions{settings.editor_root, settings.relay_public_url, settings.relay_public_url});
      editor->listen(settings.editor_listen->host, settings.editor_listen->port);
    }
  } catch (const std::exception& error) {
    log.line(std::string("morvane-site failed: ") + error.what());
    workers.join();
    db.close();
    return 1;
  }
  std::string origins;
  for (const std::string& origin : settings.origins) origins += (origins.empty() ? "" : " ") + origin;
  // Logged only after the listen calls have returned without throwing.
  log.line("morvane-site ready: relay http://" + url_host(settings.relay_listen.host) + ":" + std::to_string(relay.port()) +
           (editor ? ", editor http://" + settings.editor_listen->host + ":" + std::to_string(editor->port()) + "/editor/" : std::string(", no editor")) +
           ", website origins " + origins);

  int status = 0;
  boost::asio::signal_set signals(loop, SIGTERM, SIGINT);
  // The handler runs on the loop's thread, not in signal context, so it may log and allocate. It
  // is armed once: a second signal is still caught but starts nothing.
  signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    log.line(std::string("morvane-site stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    // Counts the servers still stopping; with an editor it goes 2, 1, 0, and the last one stops
    // the loop. It is a plain int, so the callbacks must not run at the same time.
    auto left = std::make_shared<int>(editor ? 2 : 1);
    const auto one_done = [&loop, left] {
      if (--*left == 0) loop.stop();
    };
    relay.stop(stop_grace, one_done);
    if (editor) editor->stop(stop_grace, one_done);
  });
  loop.run();
  // Waits for work already given to the pool, which may still use the database, before that is
  // closed.
  workers.join();
  try {
    db.close();
  } catch (const std::exception& error) {
    log.line(std::string("morvane-site: stop failed: ") + error.what());
    status = 1;
  }
  return status;
}

}  // namespace

// Catches what run() lets through; its Log is gone by then, so the message goes straight to
// standard error.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "morvane-site failed: " << error.what() << std::endl;
    return 1;
  }
}
