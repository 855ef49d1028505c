#include "lib/app/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "commands/runtime_report.hpp"
#include "host/connection_health.hpp"
#include "lib/core/app_config.hpp"
#include "lib/core/launch_args.hpp"
#include "lib/core/launch_routing.hpp"
#include "lib/core/single_instance.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/tray.hpp"

extern "C" GResource* morvane_pages_get_resource();

namespace morvane {
namespace {

constexpr std::size_t worker_threads = 8;

std::string current_directory() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

// An environment override: set (even to an empty value) wins.
std::optional<std::string> env_override(const char* first, const char* second) {
  if (const char* value = std::getenv(first)) return std::string(value);
  if (const char* value = std::getenv(second)) return std::string(value);
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> application_data_directory() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::unexpected(std::string("no per-user application data directory"));
  const auto dir = std::filesystem::path(base) / config::identifier;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(fmt::format("{}: {}", dir.string(), error.message()));
  return dir;
}

std::vector<gtk::TrayItem> tray_items() {
  return {{"edit", "修改日程"}, {"control", "显示控制窗口"}, {"pause", "暂停 / 恢复桌面显示"}, {"quit", "退出 Morvane"}};
}

class App {
 public:
  App(std::vector<std::string> args, std::filesystem::path runtime_dir)
      : args_(std::move(args)), runtime_dir_(std::move(runtime_dir)), workers_(worker_threads), bridge_(workers_),
        shell_(bridge_) {}

  ~App() {
    // Order matters: nobody may hand work to the shell after it is gone.
    instance_.reset();
    tray_.reset();
  }

  void adopt_instance(std::unique_ptr<InstanceServer> server) { instance_ = std::move(server); }
  gtk::GtkShell& shell() { return shell_; }

  void route_commands() {
    bridge_.route("connection_runtime_report", [this](const commands::Call& call) {
      return commands::connection_runtime_report(connection_health_, call.args);
    });
  }

  std::expected<void, std::string> set_up() {
    // 1. The application data directory.
    auto data_dir = application_data_directory();
    if (!data_dir) return std::unexpected(data_dir.error());
    data_dir_ = *data_dir;
    // 2. A start by the launch-at-login facility.
    login_ = has_login_arg(args_);
    // 3. Directory overrides from the environment.
    state_override_ = env_override("MORVANE_STATE_DIR", "BRASTEL_STATE_DIR");
    evidence_override_ = env_override("MORVANE_EVIDENCE_DIR", "BRASTEL_EVIDENCE_DIR");
    // 4-15: the launch profile, the saved state, the host state and launch at login are
    // restored here as those modules land.

    if (auto created = shell_.create_control_window(); !created) return created;
    // 17. Show the control window unless this is a clean login start.
    if (!login_) {
      if (auto shown = shell_.show_control(false); !shown) return shown;
    }
    // 18. Links that came with the launch, then later ones as open-URL events.
    for (const auto& url : app_urls(args_)) receive_link(url);
    // 19-20. The tray.
    auto tray = gtk::Tray::create(runtime_dir_, tray_items(), [this](const std::string& id) { on_tray_item(id); });
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    // 21-22: the maintenance loop and the saved language start here as they land.
    return {};
  }

  // A later start handed its arguments over (main thread).
  void on_handover(const Handover& handover) {
    const auto action = route_handover(handover);
    for (const auto& url : action.urls) receive_link(url);
    if (action.show_control) (void)shell_.show_control(true);
  }

 private:
  // Connection links reach the link receiver here once it exists.
  void receive_link(const std::string& url) { received_links_.push_back(url); }

  void on_tray_item(const std::string& id) {
    if (id == "control") {
      (void)shell_.show_control(true);
    } else if (id == "quit") {
      shell_.quit(0);
    }
    // "edit" opens the schedule editor and "pause" toggles the desktop once their owners land.
  }

  std::vector<std::string> args_;
  std::filesystem::path runtime_dir_;
  WorkerPool workers_;
  commands::Bridge bridge_;
  ConnectionHealth connection_health_;
  gtk::GtkShell shell_;
  std::unique_ptr<InstanceServer> instance_;
  std::unique_ptr<gtk::Tray> tray_;
  std::filesystem::path data_dir_;
  bool login_ = false;
  std::optional<std::string> state_override_;
  std::optional<std::string> evidence_override_;
  std::vector<std::string> received_links_;
};

int fatal(const std::string& error) {
  fmt::print(stderr, "{}: {}\n", config::fatal_prefix, error);
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  auto runtime_dir = runtime_directory();
  if (!runtime_dir) return fatal(runtime_dir.error());

  // A hand-over may arrive while this copy is still starting: it waits in the inbox until
  // the event loop can take it, and set-up runs before the loop delivers anything.
  std::unique_ptr<App> app;
  std::mutex inbox_mutex;
  gtk::UiDispatcher* dispatcher = nullptr;
  std::vector<Handover> inbox;
  auto deliver = [&app](Handover handover) { return [&app, handover = std::move(handover)] { app->on_handover(handover); }; };
  auto claim = claim_instance(*runtime_dir, Handover{args, current_directory()}, [&](Handover handover) {
    std::lock_guard lock(inbox_mutex);
    if (dispatcher) {
      dispatcher->post(deliver(std::move(handover)));
    } else {
      inbox.push_back(std::move(handover));
    }
  });
  if (!claim) return fatal(claim.error());
  if (!claim->server) return 0;  // the running copy has our arguments

  if (!gtk_init_check(&argc, &argv)) return fatal("cannot open the display");
  g_resources_register(morvane_pages_get_resource());
  g_set_application_name(std::string(config::product_name).c_str());

  app = std::make_unique<App>(args, *runtime_dir);
  app->route_commands();
  app->adopt_instance(std::move(claim->server));
  {
    std::lock_guard lock(inbox_mutex);
    dispatcher = &app->shell().dispatcher();
    for (auto& handover : inbox) dispatcher->post(deliver(std::move(handover)));
    inbox.clear();
  }
  if (auto ready = app->set_up(); !ready) return fatal(ready.error());
  const int status = app->shell().run();
  app.reset();
  return status;
}

}  // namespace morvane
