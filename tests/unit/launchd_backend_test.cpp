// Launch at login through launchd, run against stand-in "launchctl" and "id" scripts:
// the disabled-services list, the tools' failures and time limit, the launch agent
// property list and the former name's agent.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "startup/launchd/launchd_backend.hpp"
#include "support/files.hpp"

namespace morvane::startup {
namespace {

using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests launch at login with shell scripts in place of launchctl and id, so the machine's real
// login items stay untouched. Parsing of the disabled-services list comes first, then running the
// tools, then LaunchdBackend, which combines the agent file on disk with launchd's answer. Tools
// holds the scripts and the files that steer them, and its call log shows what was run. This
// constant opens the list; tests append their entries and the closing brace.
constexpr std::string_view list_head = "disabled services = {\n";

TEST(LaunchdDisabledFor, ReadsTheLabelsLine) {
  struct Case {
    std::string name, output;
    std::expected<bool, std::string> disabled;
  };
  // Both spellings of the state are understood, with or without trailing semicolons, and a label
  // that is not listed counts as not disabled. An unknown word and a missing list are errors with
  // different texts, so neither is mistaken for enabled.
  const Case cases[] = {
      {"disabled", std::string(list_head) + "\t\"Morvane Desktop\" => disabled\n}\n", true},
      {"true with semicolon", std::string(list_head) + "  \"Morvane Desktop\" => true;\n}\n", true},
      {"enabled", std::string(list_head) + "\t\"Morvane Desktop\" => enabled\n}\n", false},
      {"false", std::string(list_head) + "\t\"Morvane Desktop\" => false;;\n}\n", false},
      {"not listed", std::string(list_head) + "\t\"com.apple.x\" => disabled\n}\n", false},
      {"the first line counts",
       std::string(list_head) + "\"Morvane Desktop\" => enabled\n\"Morvane Desktop\" => disabled\n}\n", false},
      {"other label with the same start", std::string(list_head) + "\"Morvane Desktop 2\" => disabled\n}\n", false},
      {"maybe", std::string(list_head) + "\t\"Morvane Desktop\" => maybe\n}\n",
       std::unexpected(std::string("系统登录启动状态格式无效。"))},
      {"no list", "\"Morvane Desktop\" => disabled\n", std::unexpected(std::string("无法确认系统登录启动状态。"))},
      {"empty", "", std::unexpected(std::string("无法确认系统登录启动状态。"))},
  };
  for (const auto& c : cases) EXPECT_EQ(launchd_disabled(c.output), c.disabled) << c.name;
  // The label is a parameter, so the former name's agent is looked up by the same parser. The
  // closing brace needs no newline after it.
  EXPECT_EQ(launchd_disabled_for(std::string(list_head) + "\"Brastel Desktop\" => disabled\n}", "Brastel Desktop"), true);
}

// Stand-in tools: "id" prints what `user` holds; "launchctl" logs its arguments, prints
// what `output` holds and exits with the status in `status`.
class Tools {
 public:
  // The scripts read their answers from files each time they run, so set_user and set_launchctl
  // take effect without rewriting a script.
  Tools() {
    fs::create_directories(dir_.path() / "bin");
    set_user("501\n");
    set_launchctl(std::string(list_head) + "}\n");
    // Command substitution drops trailing newlines, so "501\n" reaches the caller as 501, while "
    // \n" still arrives as two spaces.
    script("id", "printf '%s' \"$(cat '" + (dir_.path() / "user").string() + "')\"\n");
    // echo joins the arguments with spaces, so a call is logged as one line and the label's own
    // space is not marked. The log is appended to, which keeps the order of calls.
    script("launchctl", "echo \"$@\" >> '" + (dir_.path() / "calls").string() + "'\ncat '" +
                            (dir_.path() / "output").string() + "'\nexit $(cat '" + (dir_.path() / "status").string() +
                            "')\n");
  }
  void set_user(const std::string& text) { write_bytes(dir_.path() / "user", text); }
  void set_launchctl(const std::string& output, int status = 0) {
    write_bytes(dir_.path() / "output", output);
    write_bytes(dir_.path() / "status", std::to_string(status));
  }
  // Replaces a tool by a script of its own.
  void script(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / "bin" / name;
    write_bytes(path, "#!/bin/sh\n" + body);
    // Without the execute permission the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = read_bytes(dir_.path() / "calls");
    // Splits at newlines, relying on echo ending every line with one. For "a\nb\n" the start moves
    // from 0 to 2 to 4, where the loop stops without adding an empty last line.
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  LaunchdTools tools(std::chrono::milliseconds limit = 5s) const {
    return {.launchctl = dir_.path() / "bin" / "launchctl", .id = dir_.path() / "bin" / "id", .limit = limit};
  }
  // Only named, not created: enable has to create the directory, and tests that plant a former
  // agent create it themselves.
  fs::path agents() const { return dir_.path() / "LaunchAgents"; }

 private:
  TempDir dir_;
};

TEST(Launchd, RunsLaunchctlOnTheUsersDomainOrTheProgramsService) {
  Tools tools;
  EXPECT_EQ(launchd(tools.tools(), "print-disabled"), std::string(list_head) + "}\n");
  EXPECT_TRUE(launchd(tools.tools(), "enable").has_value());
  // print-disabled gets the user's domain alone, while enable gets the domain plus the program's
  // label. The 501 comes from the id script.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"print-disabled gui/501", "enable gui/501/Morvane Desktop"}));

  // An exit status other than zero is a failure even with no output, and it gives the text meant
  // for the user.
  tools.set_launchctl("", 1);
  EXPECT_EQ(launchd(tools.tools(), "disable").error(), "系统未能更新登录启动设置，请在系统登录项中允许 Morvane。");
}

TEST(Launchd, UserIdMustBeDigits) {
  for (const std::string user : {"", "  \n", "abc\n", "501x\n", "-1\n"}) {
    Tools tools;
    tools.set_user(user);
    EXPECT_EQ(launchd(tools.tools(), "print-disabled").error(), "无法读取当前登录用户。") << user;
    // The missing log proves that launchctl was not run with a malformed domain. New tools are
    // made for every value so that no earlier log can interfere; agents().parent_path() leads to
    // their directory.
    EXPECT_FALSE(fs::exists(tools.agents().parent_path() / "calls")) << user;
  }
  Tools failing;
  // The output alone would pass as a user id; the exit status must still make the call fail.
  failing.script("id", "echo 501\nexit 1\n");
  EXPECT_EQ(launchd(failing.tools(), "print-disabled").error(), "无法读取当前登录用户。");
  Tools invalid;
  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8. That is reported
  // differently from text that decodes but is not a number.
  invalid.script("id", "printf '5\\377\\n'\n");
  const auto undecodable = launchd(invalid.tools(), "print-disabled");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_NE(undecodable.error(), "无法读取当前登录用户。");
}

TEST(Launchd, MissingToolGivesTheSystemsText) {
  Tools tools;
  auto paths = tools.tools();
  // Nothing exists at this path, so starting the tool fails before there is any output, and the
  // system's reason has to reach the caller.
  paths.id = tools.agents() / "no-such-id";
  const auto run = launchd(paths, "print-disabled");
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().find("No such file or directory"), std::string::npos) << run.error();
}

TEST(Launchd, AHangingToolIsKilledAtTheLimit) {
  Tools tools;
  // The tool's own child keeps the output open: it must go too.
  tools.script("launchctl", "sleep 30 &\nsleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  const auto run = launchd(tools.tools(300ms), "print-disabled");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().find("did not finish within 300 ms"), std::string::npos) << run.error();
  // Far above the 300 ms limit to allow for a slow machine, yet far below the 30 seconds either
  // sleep would take.
  EXPECT_LT(took, 5s);
}

TEST(ChildProcess, OutputAndExitStatus) {
  const auto run = run_child("/bin/sh", {"-c", "printf 'a b'; exit 3"}, 5s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->output, "a b");
  // A status other than zero is still a successful run for run_child; judging it is left to the
  // caller, as launchd does.
  EXPECT_EQ(run->exit_status, 3);
  // Arguments reach the tool as they are: no shell sees them.
  const auto literal = run_child("/bin/echo", {"$HOME;", "`id`"}, 5s);
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->output, "$HOME; `id`\n");
  // The shell kills itself, so it has no exit code of its own. Such an end is reported as -1,
  // which cannot collide with a real status of 0 to 255.
  const auto killed = run_child("/bin/sh", {"-c", "kill -9 $$"}, 5s);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_status, -1);
}

// A launch agent property list as the former program wrote it, with changes.
std::string legacy_plist(const std::string& label, const std::vector<std::string>& arguments, bool binary = false) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "Label", plist_new_string(label.c_str()));
  plist_t list = plist_new_array();
  for (const auto& argument : arguments) plist_array_append_item(list, plist_new_string(argument.c_str()));
  plist_dict_set_item(root, "ProgramArguments", list);
  char* data = nullptr;
  std::uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &data, &length);
  } else {
    plist_to_xml(root, &data, &length);
  }
  // Copies by length because the binary encoding can contain zero bytes. The buffer belongs to the
  // caller and is freed separately from the tree.
  std::string text(data, length);
  std::free(data);
  plist_free(root);
  return text;
}

TEST(LaunchdBackend, AgentIsInstalledCheckedAndRemoved) {
  Tools tools;
  LaunchdBackend backend(tools.agents(), fs::path("/Applications/Morvane Desktop.app/Contents/MacOS/morvane-desktop"),
                         tools.tools());
  EXPECT_EQ(backend.registered(), false);  // no agent file: launchctl is not asked
  ASSERT_TRUE(backend.enable().has_value());
  const auto agent = tools.agents() / "Morvane Desktop.plist";

  const std::string bytes = read_bytes(agent);
  plist_t root = nullptr;
  // Parses the file instead of comparing its text, so formatting does not matter. If parsing fails
  // root stays null, and the assertion stops the test before it is used.
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  ASSERT_NE(root, nullptr);
  char* text = nullptr;
  // The string is a copy that must be freed after each use, while the dictionary items still
  // belong to root and are not freed singly.
  plist_get_string_val(plist_dict_get_item(root, "Label"), &text);
  EXPECT_STREQ(text, "Morvane Desktop");
  std::free(text);
  plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
  ASSERT_EQ(plist_array_get_size(arguments), 2u);
  plist_get_string_val(plist_array_get_item(arguments, 0), &text);
  EXPECT_STREQ(text, "/Applications/Morvane Desktop.app/Contents/MacOS/morvane-desktop");
  std::free(text);
  plist_get_string_val(plist_array_get_item(arguments, 1), &text);
  EXPECT_STREQ(text, "--morvane-login");
  std::free(text);
  std::uint8_t run_at_load = 0;
  plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &run_at_load);
  EXPECT_EQ(run_at_load, 1);
  plist_free(root);

  struct Case {
    std::string line;
    std::expected<bool, std::string> registered;
  };
  // The agent file exists throughout, so launchd's answer decides. A list that names only another
  // label leaves the agent registered, because only an explicit entry disables it.
  const Case cases[] = {
      {"\"Morvane Desktop\" => disabled", false},
      {"\"Morvane Desktop\" => true;", false},
      {"\"Morvane Desktop\" => enabled", true},
      {"\"Morvane Desktop\" => false", true},
      {"\"Other\" => disabled", true},
      {"\"Morvane Desktop\" => maybe", std::unexpected(std::string("系统登录启动状态格式无效。"))},
  };
  for (const auto& c : cases) {
    tools.set_launchctl(std::string(list_head) + "\t" + c.line + "\n}\n");
    EXPECT_EQ(backend.registered(), c.registered) << c.line;
  }
  tools.set_launchctl("services = {}\n");
  EXPECT_EQ(backend.registered().error(), "无法确认系统登录启动状态。");
  // The list is readable and would mean registered, but the failing status counts first.
  tools.set_launchctl(std::string(list_head) + "}\n", 3);
  EXPECT_EQ(backend.registered().error(), "系统未能更新登录启动设置，请在系统登录项中允许 Morvane。");

  tools.set_launchctl(std::string(list_head) + "}\n");
  ASSERT_TRUE(backend.disable().has_value());
  EXPECT_FALSE(fs::exists(agent));
  const auto calls = tools.calls();
  // The first logged call is enable, which confirms that the earlier registered() ran no tool
  // while the agent file was missing.
  EXPECT_EQ(calls.front(), "enable gui/501/Morvane Desktop");
  EXPECT_EQ(calls.back(), "disable gui/501/Morvane Desktop");
}

TEST(LaunchdBackend, FailingLaunchctlFailsTheChangeAfterTheFileIsWritten) {
  Tools tools;
  LaunchdBackend backend(tools.agents(), fs::path("/usr/bin/morvane-desktop"), tools.tools());
  tools.set_launchctl("", 5);
  // enable writes the agent before it runs launchctl and does not undo it on failure, so a caller
  // may get an error and still find the file there.
  EXPECT_EQ(backend.enable().error(), "系统未能更新登录启动设置，请在系统登录项中允许 Morvane。");
  EXPECT_TRUE(fs::exists(tools.agents() / "Morvane Desktop.plist"));
  // Without an agents directory the backend can still be constructed; the reason is kept and
  // returned when it is used.
  LaunchdBackend homeless(std::unexpected(std::string("no home directory")), fs::path("/usr/bin/morvane-desktop"),
                          tools.tools());
  EXPECT_EQ(homeless.registered().error(), "no home directory");
}

TEST(LaunchdBackend, FormerAgentIsOwnedOnlyWhenItMatchesExactly) {
  struct Case {
    std::string name, bytes;
    bool owned;
  };
  const std::vector<std::string> former = {"/Applications/Brastel.app/Contents/MacOS/brastel-desktop", "--brastel-login"};
  // Ownership needs the exact label, exactly two arguments, an absolute path to the former program
  // and its login argument, in either encoding. The last case matches in content but is padded
  // with 16384 spaces, so its size alone rules it out.
  const Case cases[] = {
      {"former agent", legacy_plist("Brastel Desktop", former), true},
      {"binary encoding", legacy_plist("Brastel Desktop", former, true), true},
      {"three arguments", legacy_plist("Brastel Desktop", {former[0], former[1], "-v"}), false},
      {"other label", legacy_plist("Brastel", former), false},
      {"other login argument", legacy_plist("Brastel Desktop", {former[0], "--morvane-login"}), false},
      {"relative program", legacy_plist("Brastel Desktop", {"brastel-desktop", former[1]}), false},
      {"other program", legacy_plist("Brastel Desktop", {"/usr/bin/brastel-desktop2", former[1]}), false},
      {"not a property list", "<plist><dict>", false},
      {"too large", legacy_plist("Brastel Desktop", former) + std::string(16384, ' '), false},
  };
  for (const auto& c : cases) {
    Tools tools;
    fs::create_directories(tools.agents());
    const auto file = tools.agents() / "Brastel Desktop.plist";
    write_bytes(file, c.bytes);
    LaunchdBackend backend(tools.agents(), fs::path("/usr/bin/morvane-desktop"), tools.tools());
    // A file that does not match is no error: the result is a success holding an empty optional,
    // and the same holds for malformed content.
    const auto legacy = backend.legacy_registered();
    ASSERT_TRUE(legacy.has_value()) << c.name << ": " << legacy.error();
    EXPECT_EQ(legacy->has_value(), c.owned) << c.name;
    ASSERT_TRUE(backend.remove_legacy().has_value()) << c.name;
    // remove_legacy succeeds either way, so the file itself has to be checked: it is gone if owned
    // and left in place if it belongs to something else.
    EXPECT_EQ(fs::exists(file), !c.owned) << c.name;
  }
}

TEST(LaunchdBackend, FormerAgentsStateComesFromLaunchd) {
  Tools tools;
  fs::create_directories(tools.agents());
  write_bytes(tools.agents() / "Brastel Desktop.plist",
              legacy_plist("Brastel Desktop", {"/opt/brastel-desktop", "--brastel-login"}));
  LaunchdBackend backend(tools.agents(), fs::path("/usr/bin/morvane-desktop"), tools.tools());
  tools.set_launchctl(std::string(list_head) + "\"Brastel Desktop\" => disabled\n}\n");
  // The outer optional says that a former agent was found, the inner value whether launchd lets it
  // run. Being listed as disabled gives false; not being listed, as below, gives true.
  EXPECT_EQ(backend.legacy_registered().value(), std::optional<bool>(false));
  tools.set_launchctl(std::string(list_head) + "}\n");
  EXPECT_EQ(backend.legacy_registered().value(), std::optional<bool>(true));
  // Once the program's own agent exists, the former one is not consulted.
  write_bytes(tools.agents() / "Morvane Desktop.plist", "x");
  EXPECT_EQ(backend.legacy_registered().value(), std::optional<bool>());
}

}  // namespace
}  // namespace morvane::startup
