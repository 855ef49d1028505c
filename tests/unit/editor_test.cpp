// Opening the schedule editor: which website, which URL, and what the user sees when the
// browser does not start, on the in-memory shell.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "commands/editor_commands.hpp"
#include "editor/editor.hpp"
#include "relay_config.hpp"
#include "host_fixture.hpp"
#include "model/caller.hpp"

namespace morvane::editor {
namespace {

using host::testing::HostFixture;
using nlohmann::json;

// Checks how the schedule editor's address is chosen and what happens when it cannot be opened.
// The first tests call the pure functions: the default website, the check of an origin against the
// known ones, reading the origin from the stored connection, and building the event script. The
// fixture tests then run the whole path on the in-memory shell, once directly, once as a bridge
// command and once from the tray. The two messages here are the failures a user can see, and they
// must come through unchanged on each path.
const std::string unsupported(unsupported_website_message);
const std::string no_browser(browser_unavailable_message);

// Where development is not allowed, the relay makes no difference: the production website is the
// answer even with no relay given. Where it is allowed, the relay's origin has to equal the
// production one character for character; one trailing slash is enough to get the development
// editor.
TEST(DefaultEditorOrigin, DevelopmentEditorUnlessTheProgramTalksToTheProductionRelay) {
  struct Case {
    bool development_allowed;
    std::optional<std::string_view> api_origin;
    std::string_view expected;
  };
  const Case cases[] = {
      {true, std::nullopt, "http://localhost:3000"},
      {true, "http://localhost:3001", "http://localhost:3000"},
      {true, "https://relay.example.org", "http://localhost:3000"},
      {true, "https://api.morvane.app/", "http://localhost:3000"},  // not the origin as written
      {true, "https://api.morvane.app", "https://morvane.app"},
      {false, std::nullopt, "https://morvane.app"},
      {false, "https://relay.example.org", "https://morvane.app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_editor_origin(c.development_allowed, c.api_origin), c.expected)
        << c.development_allowed << " " << c.api_origin.value_or("(none)");
  }
}

// Origins are compared as text and not parsed, so forms that a browser treats as equal are
// refused: capitals in the host, the default port 443 written out, a slash at the end. An empty
// text is refused too and does not count as a missing origin, which would open the default.
TEST(EditorUrl, AcceptsKnownOriginsExactlyAsWritten) {
  struct Case {
    std::optional<std::string_view> origin;
    bool development_allowed;
    std::optional<std::string_view> url;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, true, "http://localhost:3000/editor/"},
      {std::nullopt, false, "https://morvane.app/editor/"},
      {"https://morvane.app", false, "https://morvane.app/editor/"},
      {"https://morvane.app", true, "https://morvane.app/editor/"},
      {"http://localhost:3000", true, "http://localhost:3000/editor/"},
      {"http://127.0.0.1:3000", true, "http://127.0.0.1:3000/editor/"},
      {"http://localhost:3000", false, std::nullopt},
      {"http://127.0.0.1:3000", false, std::nullopt},
      {"http://localhost:3000/", true, std::nullopt},
      {"http://localhost:3001", true, std::nullopt},
      {"http://localhost", true, std::nullopt},
      {"https://localhost:3000", true, std::nullopt},
      {"http://LOCALHOST:3000", true, std::nullopt},
      {"https://morvane.app/", true, std::nullopt},
      {"https://morvane.app:443", true, std::nullopt},
      {"http://morvane.app", true, std::nullopt},
      {"https://evil.example", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = editor_url(c.origin, c.development_allowed);
    const auto shown = c.origin.value_or("(none)");
    if (c.url) {
      // Comparing the whole result also fails when it holds an error, so no separate check for a
      // value is needed.
      EXPECT_EQ(url, std::string(*c.url)) << shown;
    } else {
      EXPECT_EQ(url, std::unexpected(unsupported)) << shown;
    }
  }
}

TEST(ConnectedOrigin, OnlyATextAtConnectionOriginCounts) {
  EXPECT_EQ(connected_origin(json{{"connection", {{"origin", "https://morvane.app"}}}}), "https://morvane.app");
  EXPECT_EQ(connected_origin(nullptr), std::nullopt);
  EXPECT_EQ(connected_origin(json::object()), std::nullopt);
  EXPECT_EQ(connected_origin(json{{"connection", nullptr}}), std::nullopt);
  EXPECT_EQ(connected_origin(json{{"connection", {{"origin", 3000}}}}), std::nullopt);
  // The inner braces make a JSON array with one text in it, which must not be taken for the text
  // itself.
  EXPECT_EQ(connected_origin(json{{"connection", {{"origin", {"https://morvane.app"}}}}}), std::nullopt);
  // The origin counts one level down, inside "connection", and not at the top.
  EXPECT_EQ(connected_origin(json{{"origin", "https://morvane.app"}}), std::nullopt);
}

// The message is written as a JSON string, which is also a valid JavaScript literal: a quote in it
// becomes \" and a line break becomes \n, so neither can end the literal early.
TEST(BrowserOpenErrorScript, CarriesTheMessageAsAJsonString) {
  EXPECT_EQ(browser_open_error_script(no_browser),
            "window.dispatchEvent(new CustomEvent('morvane:browser-open-error',{detail:\"" + no_browser + "\"}));");
  // Quotes and line breaks stay inside the string.
  EXPECT_EQ(browser_open_error_script("a\"b\n</script>"),
            R"(window.dispatchEvent(new CustomEvent('morvane:browser-open-error',{detail:"a\"b\n</script>"}));)");
}

// Loads the host state on construction, then gives the tests three ways in: setting the connected
// website, opening the editor directly, and sending the command through a bridge.
class EditorLauncher : public HostFixture {
 protected:
  EditorLauncher() { load(); }

  // Stores the same nesting that connected_origin reads. The origin is taken as JSON and not as a
  // string, so that a test can store a number there.
  void connect_to(json origin) {
    state->with_inner([&origin](host::Inner& inner) {
      inner.connection = json{{"connection", {{"id", "c1"}, {"origin", std::move(origin)}}}};
    });
  }

  // Turns the callback into a return value. This works only because the answer arrives before
  // open_in_browser returns: the callback writes to a local variable, which a later answer would
  // find gone.
  std::expected<void, std::string> open() {
    std::optional<std::expected<void, std::string>> outcome;
    open_in_browser(*state, [&outcome](std::expected<void, std::string> result) {
      EXPECT_FALSE(outcome.has_value()) << "answered twice";
      outcome = std::move(result);
    });
    EXPECT_TRUE(outcome.has_value()) << "the in-memory shell answers at once";
    // Without an answer the optional is empty; the fallback error lets the test go on to fail
    // normally instead of reading an empty optional.
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  // The command through the bridge, as a page calls it.
  commands::Result command(std::string_view caller) {
    // Declared before the bridge that uses it, so it is destroyed after it.
    WorkerPool workers(1);
    commands::Bridge bridge(workers);
    route_editor_commands(bridge, *state);
    std::promise<commands::Result> answer;
    bridge.dispatch(caller, "open_schedule_editor", json::object(),
                    [&answer](commands::Result result) { answer.set_value(std::move(result)); });
    // Blocks until the bridge answers, so the caller may look at the shell right afterwards.
    return answer.get_future().get();
  }

  // Throws when there is no control window, so a test has to create one first.
  std::vector<std::string> control_scripts() { return shell.windows().at("control").scripts; }

  // The relay is fixed when the program is built, so a test that needs the development one can
  // only skip itself in other builds.
  static bool development_relay() { return connection::build::relay_base == "http://localhost:3001"; }
};

TEST_F(EditorLauncher, WithoutAConnectionTheDevelopmentBuildOpensTheDevelopmentEditor) {
  if (!development_relay()) GTEST_SKIP() << "built with a release relay";
  EXPECT_EQ(build_api_origin(), "http://localhost:3001");
  ASSERT_TRUE(open());
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"http://localhost:3000/editor/"});
}

TEST_F(EditorLauncher, TheConnectedWebsiteDecidesAndUnknownOnesOpenNothing) {
  connect_to("http://127.0.0.1:3000");
  ASSERT_TRUE(open());
  connect_to("https://morvane.app");
  ASSERT_TRUE(open());
  // The list shows that the connection is read anew at each opening: the second website took
  // effect without a reload.
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"http://127.0.0.1:3000/editor/", "https://morvane.app/editor/"}));

  for (const auto* refused : {"http://localhost:3000/", "http://localhost:8080", "https://evil.example"}) {
    connect_to(refused);
    EXPECT_EQ(open(), std::unexpected(unsupported)) << refused;
  }
  // Still the two openings from before: none of the refused origins reached the browser.
  EXPECT_EQ(shell.opened_urls().size(), 2u);

  // An origin that is not a text is no connection: the default website opens.
  connect_to(42);
  ASSERT_TRUE(open());
  // The expected address is computed from the build's own relay, so this check holds for
  // development and release builds alike.
  EXPECT_EQ(shell.opened_urls().back(), default_editor_origin(true, build_api_origin()) + "/editor/");
}

TEST_F(EditorLauncher, ABrowserThatDoesNotStartGivesTheFixedMessage) {
  shell.fail_browser("Failed to find default application for URI scheme \"http\"");
  // The shell's own error text is replaced by the fixed message and does not reach the user.
  EXPECT_EQ(open(), std::unexpected(no_browser));
  EXPECT_TRUE(shell.opened_urls().empty());
}

TEST_F(EditorLauncher, TheCommandAnswersNullOnlyForTheControlWindow) {
  EXPECT_EQ(command("wallpaper-1"), commands::Result(std::unexpected(std::string(control_only_error))));
  EXPECT_TRUE(shell.opened_urls().empty());

  // Success is a JSON null, which differs from the error held by a refused call.
  EXPECT_EQ(command("control"), commands::Result(nullptr));
  EXPECT_EQ(shell.opened_urls().size(), 1u);

  shell.fail_browser("no handler");
  EXPECT_EQ(command("control"), commands::Result(std::unexpected(no_browser)));
  connect_to("https://localhost:3000");
  // The browser is still set to fail here, yet the answer is about the website: the origin is
  // checked before a browser is started.
  EXPECT_EQ(command("control"), commands::Result(std::unexpected(unsupported)));
  // The command reports to its caller only; the window stays as it was.
  EXPECT_FALSE(shell.control_visible());
}

TEST_F(EditorLauncher, TheTrayItemWithoutABrowserBringsTheControlWindowForwardWithTheEvent) {
  // The in-memory shell starts without windows, and the control window is made by the same call as
  // the wallpaper's.
  ASSERT_TRUE(shell.create_wallpaper_window({"control", 760, 750, ""}));
  ASSERT_TRUE(shell.create_wallpaper_window({"wallpaper-1", 1920, 1080, ""}));

  // A browser that starts: nothing else happens.
  open_from_tray(*state);
  EXPECT_EQ(shell.opened_urls().size(), 1u);
  EXPECT_FALSE(shell.control_visible());
  EXPECT_TRUE(control_scripts().empty());

  shell.fail_browser("no handler");
  open_from_tray(*state);
  EXPECT_TRUE(shell.control_visible());
  EXPECT_TRUE(shell.control_focused());
  // Exactly one script: the earlier opening that worked left none behind.
  EXPECT_EQ(control_scripts(), std::vector<std::string>{browser_open_error_script(no_browser)});
  EXPECT_TRUE(shell.windows().at("wallpaper-1").scripts.empty());

  // An unknown website is reported the same way, with its own message.
  connect_to("http://localhost:3000/");
  open_from_tray(*state);
  EXPECT_EQ(control_scripts().back(), browser_open_error_script(unsupported));
}

// There is no window to show or to run the script in, so the tray item must return quietly and
// must not make one appear.
TEST_F(EditorLauncher, TheTrayItemDropsTheFailureWhenThereIsNoControlWindow) {
  shell.fail_browser("no handler");
  open_from_tray(*state);
  EXPECT_FALSE(shell.control_visible());
}

TEST_F(EditorLauncher, TheTrayItemIgnoresAControlWindowThatCannotBeShown) {
  ASSERT_TRUE(shell.create_wallpaper_window({"control", 760, 750, ""}));
  shell.fail_browser("no handler");
  shell.fail_control("the window is gone");
  open_from_tray(*state);
  // Showing the window and sending the event are separate steps: the script still arrives when the
  // first one fails.
  EXPECT_EQ(control_scripts(), std::vector<std::string>{browser_open_error_script(no_browser)});
}

}  // namespace
}  // namespace morvane::editor
