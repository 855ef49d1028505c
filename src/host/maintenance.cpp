#include "host/maintenance.hpp"

#include "host/sync.hpp"

namespace morvane::host {

MaintenanceLoop::MaintenanceLoop(HostState& state, std::ostream& errors)
    : state_(state), errors_(errors), evidence_(state.evidence_directory()) {}

MaintenanceLoop::~MaintenanceLoop() { stop(); }

void MaintenanceLoop::start() {
  if (thread_.joinable()) return;
  state_.set_pass_listener([this] { wake(); });
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void MaintenanceLoop::request_stop() {
  if (!thread_.joinable()) return;
  // The rest below waits on the stop token too, so this wakes it at once.
  thread_.request_stop();
}

void MaintenanceLoop::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
  state_.set_pass_listener(nullptr);
}

void MaintenanceLoop::wake() {
  {
    std::lock_guard lock(mutex_);
    wake_requested_ = true;
  }
  wake_.notify_all();
}

void MaintenanceLoop::run_pass() {
  if (auto synced = sync_windows(state_); !synced) {
    errors_ << "Desktop synchronization failed: " << synced.error() << '\n' << std::flush;
  }
  // Without a status there is nothing true to write; the previous file stays.
  if (auto status = state_.status()) {
    if (auto saved = evidence_.save(*status); !saved) {
      errors_ << "Diagnostic write failed: " << saved.error() << '\n' << std::flush;
    }
  }
}

void MaintenanceLoop::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    run_pass();
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, maintenance_interval, [this] { return wake_requested_; });
    wake_requested_ = false;
  }
}

}  // namespace morvane::host
