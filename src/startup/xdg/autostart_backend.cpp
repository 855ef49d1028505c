/*
 * Represents the login registration as one key file: registered reads and judges it, enable
 * replaces it and disable deletes it. The former program's entry goes through the same parser, but
 * is reported or deleted only after owned_legacy_entry has recognised its command line. Nothing
 * read is cached, so a change made in the desktop's settings shows at the next query. GLib results
 * are held in owning pointers, which lets the early returns free them.
 */
#include "startup/xdg/autostart_backend.hpp"

#include <glib.h>

#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/atomic_file.hpp"
#include "startup/small_file.hpp"

namespace morvane::startup {
namespace {

constexpr const char* entry_group = "Desktop Entry";
// The leading slash makes the suffix cover the whole file name: "/opt/brastel-desktop" matches,
// "/opt/my-brastel-desktop" does not.
constexpr std::string_view legacy_program_suffix = "/brastel-desktop";
constexpr std::string_view legacy_login_argument = "--brastel-login";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct StringFree {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, StringFree>;

struct StrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

// The entry parsed, or nothing when the bytes are no desktop entry at all.
KeyFile parse_entry(const std::string& bytes) {
  KeyFile file(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, &raw)) {
    Error error(raw);
    return nullptr;
  }
  // A well-formed key file that has only other groups is no desktop entry either.
  if (!g_key_file_has_group(file.get(), entry_group)) return nullptr;
  return file;
}

// A boolean key, or nothing when it is missing or not a boolean.
std::optional<bool> boolean_key(GKeyFile* file, const char* key) {
  GError* raw = nullptr;
  const gboolean value = g_key_file_get_boolean(file, entry_group, key, &raw);
  // GLib returns FALSE both for a stored false and for a failure, so the error pointer tells them
  // apart, not the value.
  if (raw) {
    Error error(raw);
    return std::nullopt;
  }
  return value != FALSE;
}

// Whether the session manager runs the entry at login: not when the user's settings
// switched it off.
bool switched_on(GKeyFile* file) {
  // A missing key compares unequal to both true and false, so an entry with neither key is on.
  // Hidden=true switches it off whatever the other key says.
  return boolean_key(file, "Hidden") != true && boolean_key(file, "X-GNOME-Autostart-enabled") != false;
}

// The program and arguments of an Exec value, or nothing when it cannot be read or
// carries a field code (a launcher would replace it, so its arguments are not fixed).
std::optional<std::vector<std::string>> exec_arguments(GKeyFile* file) {
  GError* raw = nullptr;
  OwnedText exec(g_key_file_get_string(file, entry_group, "Exec", &raw));
  if (raw) {
    Error error(raw);
    return std::nullopt;
  }
  gchar** parts = nullptr;
  // Splits and unquotes by shell rules without expanding variables or running anything. An empty
  // command line is an error here, so a successful result has at least one part.
  if (!g_shell_parse_argv(exec.get(), nullptr, &parts, &raw)) {
    Error error(raw);
    return std::nullopt;
  }
  Strv owned(parts);
  std::vector<std::string> arguments;
  for (gchar** part = parts; *part; ++part) {
    std::string argument;
    for (std::string_view text(*part); !text.empty();) {
      if (text.front() != '%') {
        argument.push_back(text.front());
        text.remove_prefix(1);
        continue;
      }
      // "%%" stands for one percent sign, so "100%%" becomes "100%". A code such as "%u" or a lone
      // percent sign at the end rejects the whole command line.
      if (text.size() < 2 || text[1] != '%') return std::nullopt;
      argument.push_back('%');
      text.remove_prefix(2);
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// The percent sign is not in this set because quoting does not protect it; autostart_exec_line
// doubles it instead.
bool is_reserved(char c) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  return reserved.find(c) != std::string_view::npos;
}

}  // namespace

// "/opt/my app/run" comes out in double quotes because of the space, "/opt/a$b" becomes
// "/opt/a\$b" in quotes, and "/opt/50%" becomes "/opt/50%%" without them. The login argument
// follows after one space, outside the quotes.
std::string autostart_exec_line(const std::filesystem::path& program) {
  const std::string path = program.string();
  bool quote = false;
  for (char c : path) quote = quote || is_reserved(c);
  std::string line;
  if (quote) line.push_back('"');
  for (char c : path) {
    if (c == '%') {
      line += "%%";
      continue;
    }
    // These four stay special inside double quotes. Each of them is also a reserved character, so
    // quote is already true when one occurs.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) line.push_back('\\');
    line.push_back(c);
  }
  if (quote) line.push_back('"');
  line.push_back(' ');
  line += login_argument;
  return line;
}

AutostartBackend::AutostartBackend(std::filesystem::path autostart_directory,
                                   std::expected<std::filesystem::path, std::string> program)
    : directory_(std::move(autostart_directory)), program_(std::move(program)) {}

std::expected<bool, std::string> AutostartBackend::registered() {
  auto file = read_small_file(entry_path(), max_autostart_entry_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  // An oversized file counts as not registered rather than as a failure.
  if (!file->exists || file->too_large) return false;
  // An entry that does not parse is one the session manager does not run either.
  const KeyFile entry = parse_entry(file->bytes);
  return entry && switched_on(entry.get());
}

std::expected<void, std::string> AutostartBackend::enable() {
  // A failed lookup of the executable surfaces here, before anything is created; the other
  // operations do not need the path and still work.
  if (!program_) return std::unexpected(program_.error());
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) return std::unexpected(error.message());

  // A fresh entry: nothing of an earlier one survives, the marks that switched it off
  // included.
  const KeyFile entry(g_key_file_new());
  g_key_file_set_string(entry.get(), entry_group, "Type", "Application");
  g_key_file_set_string(entry.get(), entry_group, "Name", "Morvane Desktop");
  // The key file adds its own escaping of backslashes on top of the Exec quoting, and reading the
  // value back with g_key_file_get_string removes it again.
  g_key_file_set_string(entry.get(), entry_group, "Exec", autostart_exec_line(*program_).c_str());
  g_key_file_set_string(entry.get(), entry_group, "Icon", "morvane-desktop");
  g_key_file_set_boolean(entry.get(), entry_group, "Terminal", FALSE);
  g_key_file_set_boolean(entry.get(), entry_group, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  const OwnedText data(g_key_file_to_data(entry.get(), &length, nullptr));
  // The entry is replaced by a rename, so a session manager reading it meanwhile does not see half
  // an entry.
  auto written = write_file_atomically(entry_path(), std::string_view(data.get(), length), {.mode = 0644});
  if (!written) return std::unexpected(std::move(written.error().system_message));
  return {};
}

// Deletes the entry instead of marking it, and may be repeated. With it gone, legacy_registered
// consults the former entry again, so that one has to be removed as well; configure does so
// afterwards.
std::expected<void, std::string> AutostartBackend::disable() { return remove_file(entry_path()); }

std::expected<std::optional<bool>, std::string> AutostartBackend::owned_legacy_entry() const {
  auto file = read_small_file(legacy_entry_path(), max_autostart_entry_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!file->exists || file->too_large) return std::nullopt;
  const KeyFile entry = parse_entry(file->bytes);
  if (!entry) return std::nullopt;
  const auto arguments = exec_arguments(entry.get());
  // Exactly two arguments are required: "/opt/brastel-desktop --brastel-login" is owned, but the
  // same line with one more option is not and stays untouched.
  if (!arguments || arguments->size() != 2) return std::nullopt;
  const std::string& program = (*arguments)[0];
  if (!program.starts_with('/') || !program.ends_with(legacy_program_suffix)) return std::nullopt;
  if ((*arguments)[1] != legacy_login_argument) return std::nullopt;
  return switched_on(entry.get());
}

std::expected<std::optional<bool>, std::string> AutostartBackend::legacy_registered() {
  // Once the program's own entry exists, the former one no longer speaks for the user.
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as an own entry. So does
  // an entry that is switched off, which keeps the former one from overruling the user.
  const bool own_entry = std::filesystem::exists(std::filesystem::symlink_status(entry_path(), error));
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
  if (own_entry) return std::nullopt;
  return owned_legacy_entry();
}

std::expected<void, std::string> AutostartBackend::remove_legacy() {
  auto owned = owned_legacy_entry();
  if (!owned) return std::unexpected(std::move(owned.error()));
  // A file that has the former name but is not owned is left in place, and that counts as success.
  if (!owned->has_value()) return {};
  return remove_file(legacy_entry_path());
}

std::filesystem::path user_autostart_directory() { return std::filesystem::path(g_get_user_config_dir()) / "autostart"; }

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code error;
  // "/proc/self/exe" means whichever process opens it, so it is resolved now; stored unresolved,
  // it would not name this program to the launcher.
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

}  // namespace morvane::startup
