#include "app/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <iostream>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "app/launch_args.hpp"
#include "app/launch_routing.hpp"
#include "app/single_instance.hpp"
#include "base/app_config.hpp"
#include "base/clock.hpp"
#include "commands/bridge.hpp"
#include "commands/editor_commands.hpp"
#include "commands/host_commands.hpp"
#include "commands/language_commands.hpp"
#include "commands/relay_command.hpp"
#include "commands/runtime_report.hpp"
#include "commands/startup_commands.hpp"
#include "commands/transaction_commands.hpp"
#include "connection/link.hpp"
#include "editor/editor.hpp"
#include "host/evidence.hpp"
#include "host/host_state.hpp"
#include "host/maintenance.hpp"
#include "host/session_activity.hpp"
#include "host/reports.hpp"
#include "language/language.hpp"
#include "language/preference.hpp"
#include "platform/core/worker_pool.hpp"
#include "platform/gtk/desktop_display.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/tray.hpp"
#include "startup/profile.hpp"
#include "startup/startup_state.hpp"
#include "startup/xdg/autostart_backend.hpp"
#include "storage/atomic_file.hpp"
#include "storage/saved_state.hpp"

extern "C" GResource* morvane_pages_get_resource();

namespace morvane {
namespace {

// Workers for the asynchronous commands. The frequent ones that are a single main-thread
// step (status polls, page reports) wait for the main thread without holding a worker.
// The others change state one at a time under the mutation or relabelling lock, and every
// wait they make (main thread, pages) has its limit, so a busy main thread or a silent
// page holds a worker for at most those limits; the control page runs one action at a
// time, so a few workers already suffice and eight leave room for the rest.
constexpr std::size_t worker_threads = 8;

using host::HostState;
using host::MaintenanceLoop;
using host::route_host_commands;
using host::toggle_pause_from_tray;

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

// The menu starts in Chinese; the saved language relabels it at the end of set-up.
std::vector<gtk::TrayItem> tray_items() {
  std::vector<gtk::TrayItem> items;
  for (const auto& item : language::tray_labels("zh-CN")) items.push_back({std::string(item.id), std::string(item.label)});
  return items;
}

// Writes that a kill cut off leave their temporary files behind. At start no writer of
// this copy has begun and the instance lock keeps other copies out, so every temporary
// file of the program's own files is stale.
void remove_stale_temporary_files(const std::vector<std::filesystem::path>& directories) {
  const std::string recovery_name = storage::recovery_path(storage::state_file_name).filename().string();
  const std::string_view program_files[] = {storage::state_file_name, recovery_name, startup::profile_file_name,
                                            language::preference_file_name, host::evidence_file_name,
                                            gtk::tray_symbolic_file_name, gtk::tray_colour_file_name,
                                            startup::autostart_entry_name};
  std::vector<std::filesystem::path> seen;
  for (const auto& directory : directories) {
    if (std::ranges::find(seen, directory) != seen.end()) continue;
    seen.push_back(directory);
    remove_stale_temporaries(directory, program_files, ::geteuid());
  }
}

class App {
 public:
  App(std::vector<std::string> args, std::filesystem::path runtime_dir, gtk::DesktopSession session)
      : args_(std::move(args)),
        runtime_dir_(std::move(runtime_dir)),
        shell_(
            [this](std::string_view caller, std::string_view command, commands::Json call_args, commands::Reply reply) {
              bridge_.dispatch(caller, command, std::move(call_args), std::move(reply));
            },
            std::move(session)) {}

  ~App() {
    // Order matters. The event loop has ended, so main-thread work is refused from here
    // on and anything waiting for it is released; then the threads that might still want
    // the shell or the host state end before those go.
    instance_.reset();
    if (maintenance_) maintenance_->request_stop();
    if (maintenance_) maintenance_->stop();
    workers_.reset();
    language_.reset();
    tray_.reset();
    maintenance_.reset();
    host_.reset();
  }

  void adopt_instance(std::unique_ptr<InstanceServer> server) { instance_ = std::move(server); }
  gtk::GtkShell& shell() { return shell_; }

  std::expected<void, std::string> set_up() {
    // 1. The application data directory.
    auto data_dir = application_data_directory();
    if (!data_dir) return std::unexpected(data_dir.error());
    // 2. A start by the launch-at-login facility.
    const bool login = has_login_arg(args_);
    // 3. Directory overrides from the environment.
    const auto state_override = env_override("MORVANE_STATE_DIR", "BRASTEL_STATE_DIR");
    const auto evidence_override = env_override("MORVANE_EVIDENCE_DIR", "BRASTEL_EVIDENCE_DIR");
    // 4-6. The launch profile (without one the data directory holds everything), and
    // whether the saved state can be trusted.
    auto launch = startup::open_launch_profile(*data_dir, login, state_override, evidence_override);
    auto& issue = launch.issue;
    const auto& profile = launch.profile;
    // Before anything writes: temporary files of writes cut off by a kill are stale now.
    std::vector<std::filesystem::path> written_folders{*data_dir, profile.state_directory, profile.evidence_directory,
                                                       runtime_dir_, autostart_->entry_path().parent_path()};
    for (const auto& icon : gtk::tray_icon_files()) written_folders.push_back(runtime_dir_ / icon.folder);
    remove_stale_temporary_files(written_folders);
    // 7-8. The host state.
    const auto state_file = profile.state_directory / storage::state_file_name;
    std::error_code missing;
    const bool state_exists = std::filesystem::exists(state_file, missing);
    const bool first_run = !launch.existed && !issue && !state_exists;
    host_ = HostState::load(shell_, clock_, profile.evidence_directory, state_file);
    // 9. On a first run the sample schedule waits for the control page's language.
    if (first_run) host_->defer_initial_locale();
    // 10. Write the state of a fresh start.
    if (!issue && !state_exists) {
      std::filesystem::create_directories(profile.state_directory, missing);
      if (auto written = storage::write_saved(state_file, host_->saved()); !written) issue = written.error();
    }
    // 11. A state that cannot be trusted keeps the desktop paused, in memory only.
    if (issue) host_->adopt_startup_issue(*issue);
    // 12-13. Launch at login; an ordinary start brings the registration in line with the wish.
    startup_ = std::make_unique<startup::StartupState>(*data_dir / startup::profile_file_name, profile, login, issue);
    startup::reconcile_on_start(*startup_, launch.existed, *autostart_);
    // 14. A login start the user has since switched off ends at once.
    const bool quit_now = startup::quit_now(*startup_);
    // 15. The commands that reach the host state.
    route_host_commands(bridge_, *host_);
    transaction::route_transaction_commands(bridge_, *host_);
    // A wallpaper page whose web process ended fails at once and is replaced by the next pass.
    shell_.on_page_ended([this](std::string_view label, const std::string&) {
      if (host_) host::page_ended(*host_, label);
    });
    shell_.on_quiet_changed([this](QuietCause cause, bool quiet, std::function<void()> told) {
      if (host_) host::follow_quiet(*host_, cause, quiet, std::move(told));
      else told();
    });
    language_ = std::make_unique<language::Language>(shell_, *data_dir, language_effects());
    language::route_language_commands(bridge_, *language_, *host_);
    connection::route_relay_request(bridge_, relay_client_);
    editor::route_editor_commands(bridge_, *host_);
    startup::route_startup_commands(bridge_, *startup_, *autostart_, *host_);
    startup::show_in_status(*host_, shell_, *startup_, *autostart_);
    bridge_.route("connection_runtime_report", [this](const commands::Call& call) {
      return commands::connection_runtime_report(host_->connection_health(), call.args);
    });
    // 16.
    if (quit_now) {
      shell_.quit(0);
      return {};
    }
    // 17. The control window, unless this is a clean login start.
    if (auto created = shell_.create_control_window(); !created) return created;
    if (!login || issue) {
      if (auto shown = shell_.show_control(false); !shown) return shown;
    }
    // 18. Links that came with the launch; later ones arrive as open-URL events.
    for (const auto& url : app_urls(args_)) receive_link(url);
    // 19-20. The tray.
    auto tray = gtk::Tray::create(runtime_dir_, tray_items(), [this](const std::string& id) { on_tray_item(id); });
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    // 21. The maintenance loop keeps the wallpaper windows in step.
    maintenance_ = std::make_unique<MaintenanceLoop>(*host_, std::cerr);
    maintenance_->start();
    // 22. The saved language relabels the tray before the user opens the menu.
    language::apply_saved_language(*language_);
    return {};
  }

  // A later start handed its arguments over (main thread).
  void on_handover(const Handover& handover) {
    const auto action = route_handover(handover);
    for (const auto& url : action.urls) receive_link(url);
    if (action.show_control) (void)shell_.show_control(true);
  }

 private:
  // Nothing keeps the link text: a connect link leaves only its offer in the one-entry slot.
  void receive_link(const std::string& url) { connection::receive_link(shell_, host_->pending_pairing(), url); }

  // Both run on the main thread; the language module hands them over from its workers.
  language::LanguageEffects language_effects() {
    return {
        .relabel_tray =
            [this](const std::map<std::string, std::string>& labels) {
              if (tray_) tray_->menu_state().relabel(labels);
            },
        .window_labels =
            [this] {
              std::vector<std::string> labels{std::string(config::control_label)};
              host_->with_inner([&labels](const host::Inner& inner) {
                for (const auto& [id, entry] : inner.windows) labels.push_back(entry.label);
              });
              return labels;
            },
    };
  }

  void on_tray_item(const std::string& id) {
    if (id == "edit") {
      editor::open_from_tray(*host_);
    } else if (id == "control") {
      (void)shell_.show_control(true);
    } else if (id == "pause") {
      // The menu does not wait: the toggle writes the state file and synchronises windows.
      workers_->post([this] { toggle_pause_from_tray(*host_, std::cerr); });
    } else if (id == "quit") {
      shell_.quit(0);
    }
  }

  std::vector<std::string> args_;
  std::filesystem::path runtime_dir_;
  SystemClock clock_;
  connection::RelayClient relay_client_;  // outlives the workers that make relay calls
  std::unique_ptr<WorkerPool> workers_ = std::make_unique<WorkerPool>(worker_threads);
  commands::Bridge bridge_{*workers_};
  gtk::GtkShell shell_;
  // Launch at login through the desktop's autostart folder; both outlive the host state,
  // whose status asks them.
  std::unique_ptr<startup::AutostartBackend> autostart_ =
      std::make_unique<startup::AutostartBackend>(startup::user_autostart_directory(), startup::running_executable());
  std::unique_ptr<startup::StartupState> startup_;
  std::unique_ptr<HostState> host_;
  std::unique_ptr<MaintenanceLoop> maintenance_;
  std::unique_ptr<InstanceServer> instance_;
  std::unique_ptr<gtk::Tray> tray_;
  std::unique_ptr<language::Language> language_;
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

  // A hand-over above needs no display; this copy does.
  auto session = gtk::open_desktop_display(argc, argv);
  if (!session) return fatal(session.error());
  g_resources_register(morvane_pages_get_resource());
  g_set_application_name(std::string(config::product_name).c_str());

  app = std::make_unique<App>(args, *runtime_dir, std::move(*session));
  app->adopt_instance(std::move(claim->server));
  {
    std::lock_guard lock(inbox_mutex);
    dispatcher = &app->shell().dispatcher();
    for (auto& handover : inbox) dispatcher->post(deliver(std::move(handover)));
    inbox.clear();
  }
  if (auto ready = app->set_up(); !ready) return fatal(ready.error());
  const int status = app->shell().run();
  // Quitting must not hang on work that waits for a page that will never answer now
  // (a script evaluation cut off by the end of the event loop): the orderly shutdown gets
  // a few seconds, then the process ends with the status it was asked for. Every file
  // the program writes is replaced atomically, so nothing is left half-written.
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
  app.reset();
  return status;
}

}  // namespace morvane
