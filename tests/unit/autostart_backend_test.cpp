// Launch at login through an autostart entry in a private autostart folder: the entry
// written and removed, the desktop settings' off marks, and the former name's entry,
// which is removed only when it is this program's.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "startup/startup_state.hpp"
#include "startup/xdg/autostart_backend.hpp"
#include "support/files.hpp"

namespace morvane::startup {
namespace {

using testing_support::mode_of;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace fs = std::filesystem;

// What a session manager runs for the entry: the Exec value read as a desktop entry
// string and split by the shell quoting rules the entry format builds on.
std::vector<std::string> launched_arguments(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  // Two layers are undone in order: first the key file's own escapes, then the shell quoting. A
  // path survives only if the writer applied them the other way round.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  gchar** argv = nullptr;
  // EXPECT is used because the fatal assertions of GoogleTest need a function that returns void.
  EXPECT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  std::vector<std::string> arguments;
  // A failed parse leaves argv null; the loop then runs zero times and g_strfreev accepts the
  // null.
  for (gchar** arg = argv; argv && *arg; ++arg) arguments.emplace_back(*arg);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);
  return arguments;
}

TEST(AutostartBackend, EntryIsWrittenAndRemoved) {
  TempDir dir;
  const auto autostart = dir.path() / "config" / "autostart";  // created on demand
  AutostartBackend backend(autostart, fs::path("/usr/bin/morvane-desktop"));
  // Comparing the result itself also fails on an error, so a folder that doesn't exist yet must
  // count as a plain "not registered".
  EXPECT_EQ(backend.registered(), false);
  ASSERT_TRUE(backend.enable().has_value());
  const auto entry = autostart / "morvane-desktop.desktop";
  EXPECT_EQ(backend.registered(), true);
  EXPECT_EQ(launched_arguments(entry), (std::vector<std::string>{"/usr/bin/morvane-desktop", "--morvane-login"}));
  const std::string text = read_bytes(entry);
  // The raw text is checked beside the parsed arguments: a path without reserved characters stays
  // unquoted.
  EXPECT_NE(text.find("Exec=/usr/bin/morvane-desktop --morvane-login\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
  EXPECT_EQ(mode_of(entry), 0644u);
  ASSERT_TRUE(backend.disable().has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(backend.registered(), false);
  EXPECT_TRUE(backend.disable().has_value());  // nothing left to remove is fine
}

TEST(AutostartBackend, ExecQuotesPathsWithReservedCharacters) {
  struct Case {
    std::string path, exec;
  };
  // A space, quote, semicolon, parenthesis, dollar sign, backtick or backslash puts the whole path
  // in double quotes. Inside them only the double quote, backtick, dollar sign and backslash get a
  // backslash, so it's;(here) stays as it is. A percent sign is doubled because it starts a field
  // code, and needs no quotes: 100% becomes 100%%.
  const Case cases[] = {
      {"/opt/morvane/morvane-desktop", "/opt/morvane/morvane-desktop --morvane-login"},
      {"/home/a b/morvane-desktop", "\"/home/a b/morvane-desktop\" --morvane-login"},
      {"/home/$HOME/x`y`/q\"z\\w", "\"/home/\\$HOME/x\\`y\\`/q\\\"z\\\\w\" --morvane-login"},
      {"/home/100%/m", "/home/100%%/m --morvane-login"},
      {"/home/it's;(here)", "\"/home/it's;(here)\" --morvane-login"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_exec_line(c.path), c.exec) << c.path;

  // Whatever the path, the session manager runs exactly that path.
  TempDir dir;
  for (const auto& c : cases) {
    // launched_arguments would return 100%% for this path, as neither GLib call turns the doubled
    // sign back into one.
    if (c.path.find('%') != std::string::npos) continue;  // the splitter knows no field codes
    // All passes share one folder, so each enable also has to replace the entry of the path
    // before.
    AutostartBackend backend(dir.path(), fs::path(c.path));
    ASSERT_TRUE(backend.enable().has_value());
    EXPECT_EQ(launched_arguments(backend.entry_path()), (std::vector<std::string>{c.path, "--morvane-login"})) << c.path;
  }
}

TEST(AutostartBackend, DesktopSettingsSwitchTheEntryOff) {
  struct Case {
    std::string name, extra;
    bool registered;
  };
  // Either mark alone switches the entry off, and only with a readable false or true that says so.
  // A value that is no boolean is ignored and the entry stays on.
  const Case cases[] = {
      {"plain", "", true},
      {"hidden", "Hidden=true\n", false},
      {"not hidden", "Hidden=false\n", true},
      {"GNOME switch off", "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME switch on", "X-GNOME-Autostart-enabled=true\n", true},
      {"unreadable mark", "Hidden=perhaps\n", true},
  };
  TempDir dir;
  AutostartBackend backend(dir.path(), fs::path("/usr/bin/morvane-desktop"));
  for (const auto& c : cases) {
    // Written directly, as a desktop's settings tool would change the file, so the backend has to
    // look at the file again for its answer.
    write_bytes(backend.entry_path(),
                "[Desktop Entry]\nType=Application\nName=Morvane Desktop\nExec=/usr/bin/morvane-desktop --morvane-login\n" +
                    c.extra);
    EXPECT_EQ(backend.registered(), c.registered) << c.name;
    // Switching it on again writes a fresh entry without the mark.
    ASSERT_TRUE(backend.enable().has_value());
    EXPECT_EQ(backend.registered(), true) << c.name;
    EXPECT_EQ(read_bytes(backend.entry_path()).find("Hidden"), std::string::npos) << c.name;
  }
  // A readable file that isn't a desktop entry starts nothing at login, so the answer is false and
  // not an error.
  write_bytes(backend.entry_path(), "not a desktop entry");
  EXPECT_EQ(backend.registered(), false);
  // An entry that cannot be read at all is an error, not an answer.
  fs::remove(backend.entry_path());
  // A folder in the entry's place exists but can't be read as a file, which must differ from a
  // missing entry. The file is removed first because its name has to be free.
  fs::create_directory(backend.entry_path());
  EXPECT_FALSE(backend.registered().has_value());
}

TEST(AutostartBackend, FormerEntryIsRemovedOnlyWhenItIsThisProgramsOwn) {
  struct Case {
    std::string name, body;
    // True is an own entry that is on, false an own entry that is switched off; both may be
    // removed.
    std::optional<bool> owned_and_on;  // nothing: never touched
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=Brastel Desktop\n";
  // An entry is the program's own when Exec splits into exactly two arguments: an absolute path
  // whose last part is the former program name, and the former login argument. The other cases
  // each break one part of that. The too large one has a matching Exec line, so only the size,
  // over 16384 bytes, rules it out.
  const Case cases[] = {
      {"former entry", head + "Exec=/usr/bin/brastel-desktop --brastel-login\n", true},
      {"quoted path with a space", head + "Exec=\"/opt/Brastel App/brastel-desktop\" --brastel-login\n", true},
      {"switched off", head + "Exec=/usr/bin/brastel-desktop --brastel-login\nHidden=true\n", false},
      {"GNOME switch off", head + "Exec=/usr/bin/brastel-desktop --brastel-login\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"relative path", head + "Exec=brastel-desktop --brastel-login\n", std::nullopt},
      {"three arguments", head + "Exec=/usr/bin/brastel-desktop --brastel-login --verbose\n", std::nullopt},
      {"program alone", head + "Exec=/usr/bin/brastel-desktop\n", std::nullopt},
      {"other login argument", head + "Exec=/usr/bin/brastel-desktop --morvane-login\n", std::nullopt},
      {"other program", head + "Exec=/usr/bin/brastel-desktop-helper --brastel-login\n", std::nullopt},
      {"name inside a word", head + "Exec=/usr/bin/notbrastel-desktop --brastel-login\n", std::nullopt},
      {"field code", head + "Exec=/usr/bin/brastel-desktop %u\n", std::nullopt},
      {"no Exec", head, std::nullopt},
      {"unbalanced quote", head + "Exec=\"/usr/bin/brastel-desktop --brastel-login\n", std::nullopt},
      {"not an entry", "Exec=/usr/bin/brastel-desktop --brastel-login\n", std::nullopt},
      {"too large", head + "Exec=/usr/bin/brastel-desktop --brastel-login\n#" + std::string(16384, 'x') + "\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, since entries that aren't owned stay behind. It also holds no
    // current entry, which would silence the former one.
    TempDir dir;
    AutostartBackend backend(dir.path(), fs::path("/usr/bin/morvane-desktop"));
    const auto former = dir.path() / "brastel-desktop.desktop";
    write_bytes(former, c.body);
    const auto legacy = backend.legacy_registered();
    // A foreign or unreadable entry is a successful answer that holds nothing, not an error.
    ASSERT_TRUE(legacy.has_value()) << c.name;
    EXPECT_EQ(*legacy, c.owned_and_on) << c.name;
    ASSERT_TRUE(backend.remove_legacy().has_value()) << c.name;
    // The test is on has_value, not on the value: a switched-off entry holds false and is still
    // removed. For foreign entries remove_legacy succeeds and leaves the file.
    EXPECT_EQ(fs::exists(former), !c.owned_and_on.has_value()) << c.name;
  }
}

TEST(AutostartBackend, OwnEntryEndsTheFormerEntrysSayAndEveryChangeRemovesIt) {
  TempDir dir;
  AutostartBackend backend(dir.path(), fs::path("/usr/bin/morvane-desktop"));
  const auto former = dir.path() / "brastel-desktop.desktop";
  const std::string body = "[Desktop Entry]\nType=Application\nExec=/usr/bin/brastel-desktop --brastel-login\n";
  write_bytes(former, body);
  // The current entry is switched off and names another path, yet its mere presence decides: the
  // former entry, though on and owned, must no longer be reported.
  write_bytes(backend.entry_path(), "[Desktop Entry]\nType=Application\nExec=/x --morvane-login\nHidden=true\n");
  const auto legacy = backend.legacy_registered();
  ASSERT_TRUE(legacy.has_value());
  // The outer result is a success; the optional inside it is empty.
  EXPECT_FALSE(legacy->has_value());

  // A change through the profile removes it, whichever way it goes.
  for (const bool wish : {false, true}) {
    // Written anew for each pass, because the pass before removed it.
    write_bytes(former, body);
    Profile profile = default_profile(dir.path());
    profile.enabled = wish;
    ASSERT_TRUE(configure(dir.path() / "profile" / profile_file_name, profile, backend).has_value());
    EXPECT_FALSE(fs::exists(former));
    // Off comes first and has to end with nothing registered; on then has to write the entry again
    // from nothing.
    EXPECT_EQ(backend.registered(), wish);
  }
}

TEST(AutostartBackend, ProgramPathUnknownFailsTheChange) {
  TempDir dir;
  // The backend is built with the error in place of a path. It keeps it until enable, which
  // returns it unchanged and must not leave an entry without a program.
  AutostartBackend backend(dir.path(), std::unexpected(std::string("no executable")));
  EXPECT_EQ(backend.enable().error(), "no executable");
  EXPECT_FALSE(fs::exists(backend.entry_path()));
}

TEST(AutostartBackend, FirstStartMigratesFromTheFormerEntry) {
  // The former entry switched off in the desktop settings: the wish becomes off and the
  // former entry goes; switched on: the new entry takes over.
  for (const bool former_on : {false, true}) {
    TempDir dir;
    AutostartBackend backend(dir.path() / "autostart", fs::path("/usr/bin/morvane-desktop"));
    // write_bytes doesn't create parent folders, so the autostart folder must exist before the
    // former entry goes in.
    fs::create_directories(dir.path() / "autostart");
    write_bytes(backend.legacy_entry_path(), std::string("[Desktop Entry]\nType=Application\n") +
                                                 "Exec=/usr/lib/brastel/brastel-desktop --brastel-login\n" +
                                                 (former_on ? "" : "Hidden=true\n"));
    // The order matters: the profile is opened first, the state is built from it, and only then
    // does the reconciliation compare it with the entries. No profile file has been written to
    // this folder, so the former entry is the only sign of the user's wish.
    auto launch = open_launch_profile(dir.path(), false, std::nullopt, std::nullopt);
    StartupState state(dir.path() / profile_file_name, launch.profile, false, launch.issue);
    reconcile_on_start(state, launch.existed, backend);
    EXPECT_EQ(state.error(), std::nullopt);
    EXPECT_EQ(state.profile().enabled, former_on);
    // When the wish is off there is no new entry at all, rather than one that carries an off mark.
    EXPECT_EQ(fs::exists(backend.entry_path()), former_on);
    EXPECT_FALSE(fs::exists(backend.legacy_entry_path()));
  }
}

}  // namespace
}  // namespace morvane::startup
