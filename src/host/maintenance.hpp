#pragma once
// The maintenance loop: on its own thread, forever a synchronisation pass, then the
// desktop status written as evidence, then three seconds of rest. Display changes are
// noticed only here.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "host/evidence.hpp"
#include "host/host_state.hpp"

namespace morvane::host {

inline constexpr std::chrono::seconds maintenance_interval{3};

class MaintenanceLoop {
 public:
  // Failures go to `errors` as one line each (standard error in the program).
  MaintenanceLoop(HostState& state, std::ostream& errors);
  ~MaintenanceLoop();  // stops and joins
  MaintenanceLoop(const MaintenanceLoop&) = delete;
  MaintenanceLoop& operator=(const MaintenanceLoop&) = delete;

  // Starts the thread; the first pass runs at once.
  void start();
  // Asks the thread to end without waiting for it: a pass under way still finishes, so
  // its main-thread work must be answered or dropped by the shell.
  void request_stop();
  // request_stop, then waits for the thread.
  void stop();

  // One pass on the calling thread (worker threads only).
  void run_pass();
  // The next pass runs at once instead of after the rest (any thread; never waits).
  void wake();

 private:
  void run(std::stop_token stop);

  HostState& state_;
  std::ostream& errors_;
  EvidenceFile evidence_;  // only the pass touches it, on one thread at a time
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool wake_requested_ = false;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace morvane::host
