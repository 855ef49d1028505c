/*
 * Keeps the login registration as two pieces of state: a property list file in the agents
 * directory and launchd's own record of disabled services. Questions about registration look at
 * the file first and ask launchctl only if it is there, so both must agree before the answer is
 * yes. Changes touch the file first and launchctl second, stopping at the first failure. The
 * former name's agent is read, and deleted, only after its contents prove ownership. Failures
 * travel as text in std::expected, so callers can tell "not registered" from "could not find out".
 */
#include "startup/launchd/launchd_backend.hpp"

#include <glib.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "base/child_process.hpp"
#include "startup/small_file.hpp"
#include "storage/atomic_file.hpp"

namespace morvane::startup {
namespace {

// This header must appear in the output before a missing label may be read as "not disabled".
constexpr std::string_view disabled_list_marker = "disabled services = {";
constexpr std::string_view legacy_program_suffix = "/brastel-desktop";
constexpr std::string_view legacy_login_argument = "--brastel-login";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Returns a view into the caller's text, so that text must outlive the result; blank input gives
// an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Freeing a node frees its whole tree, so only root nodes belong in a Plist, never items obtained
// from one.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A string node's text, or nothing for any other node.
std::optional<std::string> string_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  if (!raw) return std::nullopt;
  std::string value(raw);
  std::free(raw);
  return value;
}

std::string agent_file_name(std::string_view label) { return std::string(label) + ".plist"; }

// Uses symlink_status, so a dangling link still counts as existing. A missing path is a plain
// false, while other failures, such as a denied directory, are errors.
std::expected<bool, std::string> file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, error));
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
  return exists;
}

// launchctl may print anything; undecodable bytes become replacement characters.
std::string as_text(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

}  // namespace

// Asks the id tool for the user number on each call, because launchctl addresses the GUI domain by
// it. With "501\n" from id, the verb "enable" gets the target "gui/501/Morvane Desktop" and
// "print-disabled" gets "gui/501".
std::expected<std::string, std::string> launchd(const LaunchdTools& tools, std::string_view verb) {
  auto id = run_child(tools.id, {"-u"}, tools.limit);
  if (!id) return std::unexpected(std::move(id.error()));
  const gchar* invalid_at = nullptr;
  if (!g_utf8_validate(id->output.data(), static_cast<gssize>(id->output.size()), &invalid_at)) {
    return std::unexpected("invalid UTF-8 in the user id at byte " + std::to_string(invalid_at - id->output.data()));
  }
  const auto user = trim(id->output);
  // The empty check matters: find_first_not_of also returns npos for empty text, which would
  // otherwise pass as a number.
  const bool digits = !user.empty() && user.find_first_not_of("0123456789") == std::string_view::npos;
  if (id->exit_status != 0 || !digits) return fail(user_unavailable);

  std::string target = "gui/" + std::string(user);
  if (verb != "print-disabled") target += "/" + std::string(launch_agent_label);
  auto run = run_child(tools.launchctl, {std::string(verb), target}, tools.limit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->exit_status != 0) return fail(launchctl_refused);
  return std::move(run->output);
}

// Scans line by line, and the first line for the label decides. For example, the line "Morvane
// Desktop" => disabled, with the label in quotes, gives true, and => false; gives false once the
// semicolon is dropped. A label that isn't listed is not disabled, but an unknown value is an
// error rather than a guess.
std::expected<bool, std::string> launchd_disabled_for(std::string_view output, std::string_view label) {
  if (output.find(disabled_list_marker) == std::string_view::npos) return fail(disabled_list_missing);
  // The closing quote and arrow are part of the prefix, so a longer label that merely begins with
  // this one does not match.
  const std::string prefix = "\"" + std::string(label) + "\" => ";
  while (!output.empty()) {
    const auto end = output.find('\n');
    const auto line = trim(output.substr(0, end));
    // The last line may lack a newline; then the rest is consumed, which ends the loop. The line
    // taken above stays valid because only the view shrinks, not the text.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    auto value = trim(line.substr(prefix.size()));
    while (value.ends_with(';')) value.remove_suffix(1);
    if (value == "true" || value == "disabled") return true;
    if (value == "false" || value == "enabled") return false;
    return fail(disabled_value_invalid);
  }
  return false;
}

// Each node is handed to its parent when added, so freeing the root releases the arguments array
// and strings too.
std::expected<std::string, std::string> launch_agent_plist(const std::filesystem::path& program) {
  Plist root(plist_new_dict());
  plist_dict_set_item(root.get(), "Label", plist_new_string(std::string(launch_agent_label).c_str()));
  plist_t arguments = plist_new_array();
  plist_array_append_item(arguments, plist_new_string(program.c_str()));
  plist_array_append_item(arguments, plist_new_string(std::string(login_argument).c_str()));
  plist_dict_set_item(root.get(), "ProgramArguments", arguments);
  plist_dict_set_item(root.get(), "RunAtLoad", plist_new_bool(1));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (!xml) return fail("the launch agent could not be encoded");
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

LaunchdBackend::LaunchdBackend(std::expected<std::filesystem::path, std::string> agents_directory,
                               std::expected<std::filesystem::path, std::string> program, LaunchdTools tools)
    : directory_(std::move(agents_directory)), program_(std::move(program)), tools_(std::move(tools)) {}

// A directory that could not be determined at construction surfaces here, as the error of
// whichever operation needs it.
std::expected<std::filesystem::path, std::string> LaunchdBackend::agent_path(std::string_view label) const {
  if (!directory_) return std::unexpected(directory_.error());
  return *directory_ / agent_file_name(label);
}

std::expected<bool, std::string> LaunchdBackend::registered() {
  const auto path = agent_path(launch_agent_label);
  if (!path) return std::unexpected(path.error());
  const auto exists = file_exists(*path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  const auto output = launchd(tools_, "print-disabled");
  if (!output) return std::unexpected(output.error());
  const auto disabled = launchd_disabled(as_text(*output));
  if (!disabled) return std::unexpected(disabled.error());
  return !*disabled;
}

// The file is complete before launchctl is asked to enable the service. If that last step fails,
// the file stays and the error is returned.
std::expected<void, std::string> LaunchdBackend::enable() {
  if (!program_) return std::unexpected(program_.error());
  const auto path = agent_path(launch_agent_label);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(error.message());
  const auto plist = launch_agent_plist(*program_);
  if (!plist) return std::unexpected(plist.error());
  if (auto written = write_file_atomically(*path, *plist, {.mode = 0644}); !written) {
    return std::unexpected(std::move(written.error().system_message));
  }
  if (auto run = launchd(tools_, "enable"); !run) return std::unexpected(std::move(run.error()));
  return {};
}

std::expected<void, std::string> LaunchdBackend::disable() {
  const auto path = agent_path(launch_agent_label);
  if (!path) return std::unexpected(path.error());
  if (auto removed = remove_file(*path); !removed) return removed;
  if (auto run = launchd(tools_, "disable"); !run) return std::unexpected(std::move(run.error()));
  return {};
}

// A missing, empty, oversized or unparsable file, or one of another shape, counts as not owned;
// only a failure to read it is an error.
std::expected<bool, std::string> LaunchdBackend::owns_legacy_agent() const {
  const auto path = agent_path(legacy_launch_agent_label);
  if (!path) return std::unexpected(path.error());
  auto file = read_small_file(*path, max_launch_agent_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!file->exists || file->too_large || file->bytes.empty()) return false;

  plist_t parsed = nullptr;
  plist_from_memory(file->bytes.data(), static_cast<std::uint32_t>(file->bytes.size()), &parsed);
  // Takes ownership before the checks, so every return below frees the tree; a failed parse leaves
  // it null.
  const Plist root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return false;
  // An absent or non-string label yields nullopt, which never equals the expected text.
  if (string_value(plist_dict_get_item(root.get(), "Label")) != legacy_launch_agent_label) return false;
  plist_t arguments = plist_dict_get_item(root.get(), "ProgramArguments");
  // Exactly two arguments are required, so an agent with an extra one is left alone.
  if (!arguments || plist_get_node_type(arguments) != PLIST_ARRAY || plist_array_get_size(arguments) != 2) return false;
  const auto program = string_value(plist_array_get_item(arguments, 0));
  const auto login = string_value(plist_array_get_item(arguments, 1));
  // The folder may vary but the path must be absolute: "/opt/brastel-desktop" passes,
  // "brastel-desktop" does not.
  return program && program->starts_with('/') && program->ends_with(legacy_program_suffix) &&
         login == legacy_login_argument;
}

// Once the current agent's file exists, the former one is no longer considered, even if launchd
// has the current one disabled.
std::expected<std::optional<bool>, std::string> LaunchdBackend::legacy_registered() {
  const auto own = agent_path(launch_agent_label);
  if (!own) return std::unexpected(own.error());
  const auto own_exists = file_exists(*own);
  if (!own_exists) return std::unexpected(own_exists.error());
  if (*own_exists) return std::nullopt;
  const auto owned = owns_legacy_agent();
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return std::nullopt;
  const auto output = launchd(tools_, "print-disabled");
  if (!output) return std::unexpected(output.error());
  const auto disabled = launchd_disabled_for(as_text(*output), legacy_launch_agent_label);
  if (!disabled) return std::unexpected(disabled.error());
  // An owned but disabled former agent gives a contained false, distinct from the empty result
  // above.
  return std::optional<bool>(!*disabled);
}

// Finding nothing owned is a success, so this can be called again after the file is gone.
std::expected<void, std::string> LaunchdBackend::remove_legacy() {
  const auto owned = owns_legacy_agent();
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return {};
  // The path can be dereferenced unchecked because the ownership check already failed if the
  // directory was unknown.
  return remove_file(*agent_path(legacy_launch_agent_label));
}

}  // namespace morvane::startup
