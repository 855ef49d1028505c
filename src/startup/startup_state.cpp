/*
 * Keeps the profile on disk, the system's login registration and the copy in memory in agreement.
 * open_launch_profile supplies the starting profile and any issue; reconcile_on_start then works
 * out the wish from the backend and hands it to set, which runs configure and reloads the file. An
 * issue given at construction blocks changes for the object's whole life. One mutex serialises
 * changes, and a second covers the copy that readers take.
 */
#include "startup/startup_state.hpp"

#include <system_error>
#include <utility>

namespace morvane::startup {
namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::expected<bool, std::string> requested_on_launch(bool wish, bool existed, Backend& backend) {
  auto registered = backend.registered();
  if (!registered) return std::unexpected(std::move(registered.error()));
  // Being registered yields the wish, not true: a profile with login start off still leads to
  // disable() later.
  if (*registered) return wish;
  auto legacy = backend.legacy_registered();
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  // Registered before but not now: the user switched it off in the system's settings.
  // A first start with the default profile still wants it.
  if (!legacy->has_value()) return existed ? false : wish;
  // The former name's registration carries the user's choice over.
  return **legacy ? wish : false;
}

std::expected<void, std::string> configure(const std::filesystem::path& profile_file, const Profile& candidate,
                                           Backend& backend) {
  if (auto valid = validate(candidate); !valid) return valid;
  const auto directory = profile_file.parent_path();
  if (directory.empty()) return fail(profile_path_invalid);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  if (auto written = write_profile(profile_file, candidate); !written) return written;

  if (auto changed = candidate.enabled ? backend.enable() : backend.disable(); !changed) return changed;
  // Success from enable() or disable() is not taken as proof; the registration is read back, and
  // the former one is removed only after the two agree.
  auto registered = backend.registered();
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (*registered != candidate.enabled) return fail(system_not_confirmed);
  return backend.remove_legacy();
}

// blocked_ is fixed here by the presence of an issue, while error_ can change later, so a message
// from set_error does not block changes.
StartupState::StartupState(std::filesystem::path profile_file, Profile profile, bool launched_at_login,
                           std::optional<std::string> issue)
    : profile_file_(std::move(profile_file)),
      launched_at_login_(launched_at_login),
      blocked_(issue.has_value()),
      profile_(std::move(profile)),
      error_(std::move(issue)) {}

std::expected<void, std::string> StartupState::set(bool enabled, Backend& backend) {
  // Returns before error_ is touched, so the status goes on showing the start-up issue.
  if (blocked_) return fail(change_refused);
  std::lock_guard change(change_mutex_);
  // profile() takes view_mutex_ itself, and that mutex is not recursive, so set must not hold it
  // yet. The lock order is change_mutex_ first, then view_mutex_.
  Profile candidate = profile();
  candidate.enabled = enabled;
  auto outcome = configure(profile_file_, candidate, backend);

  // What is on disk now is the profile in effect, whether the write happened or not.
  auto reloaded = resolve(profile_file_.parent_path(), std::nullopt, std::nullopt);
  std::lock_guard view(view_mutex_);
  error_ = outcome ? std::nullopt : std::optional<std::string>(outcome.error());
  // With no file, resolve succeeds with a default and existed false; that default must not replace
  // the profile in use, and neither must a failed reload.
  if (reloaded && reloaded->existed) profile_ = std::move(reloaded->profile);
  return outcome;
}

void StartupState::set_error(std::string message) {
  std::lock_guard view(view_mutex_);
  error_ = std::move(message);
}

Profile StartupState::profile() const {
  std::lock_guard view(view_mutex_);
  return profile_;
}

std::optional<std::string> StartupState::error() const {
  std::lock_guard view(view_mutex_);
  return error_;
}

nlohmann::json StartupState::status(Backend& backend, bool control_visible) const {
  const auto registered = backend.registered();
  std::lock_guard view(view_mutex_);
  nlohmann::json error = nullptr;
  // A stored error wins over a failed registration query. When the query fails, "enabled" is
  // reported as false.
  if (error_) {
    error = *error_;
  } else if (!registered) {
    error = registered.error();
  }
  return nlohmann::json{
      {"controlVisible", control_visible},
      {"enabled", registered.value_or(false)},
      {"error", std::move(error)},
      {"launchedAtLogin", launched_at_login_},
      {"profileFile", profile_file_.string()},
      {"requested", profile_.enabled},
      {"stateDirectory", profile_.state_directory.string()},
  };
}

LaunchProfile open_launch_profile(const std::filesystem::path& application_data_directory, bool login,
                                  const std::optional<std::string>& state_override,
                                  const std::optional<std::string>& evidence_override) {
  LaunchProfile launch;
  if (auto resolved = resolve(application_data_directory, state_override, evidence_override)) {
    launch.profile = std::move(resolved->profile);
    launch.existed = resolved->existed;
  } else {
    // A profile that cannot be read must not be replaced by a default that claims more.
    launch.profile = default_profile(application_data_directory);
    launch.profile.enabled = false;
    // Counts as existing although it could not be read, so the login check below does not
    // overwrite this issue with the one for a missing profile.
    launch.existed = true;
    launch.issue = std::move(resolved.error());
  }
  if (login && !launch.existed) launch.issue = std::string(login_profile_missing);
  // The first issue found is kept; the saved state is checked only when nothing went wrong before.
  if (!launch.issue) launch.issue = restore_issue(launch.profile.state_directory, launch.existed);
  return launch;
}

void reconcile_on_start(StartupState& state, bool existed, Backend& backend) {
  if (state.launched_at_login() || state.blocked()) return;
  auto wish = requested_on_launch(state.profile().enabled, existed, backend);
  if (!wish) {
    state.set_error(std::move(wish.error()));
    return;
  }
  (void)state.set(*wish, backend);  // a failure stays in the state's error
}

// A blocked state keeps running: its profile may say "off" because the file could not be read, not
// because the user chose it.
bool quit_now(const StartupState& state) {
  return state.launched_at_login() && !state.profile().enabled && !state.blocked();
}

}  // namespace morvane::startup
