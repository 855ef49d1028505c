// Which display server the program opens, decided from the session's environment and what
// its Wayland compositor offers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/desktop_session.hpp"

namespace morvane {
namespace {

// Checks choose_backend against hand-built session facts: a Wayland display name, an X display
// name and the outcome of probing the compositor. The three probes shared by both tests are a
// compositor with layer-shell, one without it, and one that did not answer. The first test pins
// the backend chosen and the GDK backend that goes with it, the second what a refusal tells the
// user.
const WaylandProbe wlroots{{"wl_compositor", "xdg_wm_base", "zwlr_layer_shell_v1", "wl_output"}};
const WaylandProbe mutter{{"wl_compositor", "xdg_wm_base", "wl_output"}};
// An error here differs from the std::nullopt in the cases without a Wayland display name: a probe
// was tried and failed, and its text is kept.
const std::expected<WaylandProbe, std::string> unreachable = std::unexpected(std::string("cannot connect"));

struct SessionCase {
  std::string name;
  SessionFacts facts;
  std::string backend;  // empty: no backend fits
};

TEST(ChooseBackend, OpensOnlyADisplayThatCanHoldWallpapers) {
  const std::vector<SessionCase> cases = {
      {"plain X11", {"", ":0", std::nullopt}, "x11"},
      {"a layer-shell compositor", {"wayland-0", "", wlroots}, "wayland-layer-shell"},
      {"a layer-shell compositor with XWayland", {"wayland-0", ":0", wlroots}, "wayland-layer-shell"},
      {"GNOME: no layer-shell, XWayland", {"wayland-0", ":0", mutter}, "xwayland"},
      {"an unreachable compositor beside an X display", {"wayland-9", ":0", unreachable}, "xwayland"},
      {"no layer-shell and no X display", {"wayland-0", "", mutter}, ""},
      {"an unreachable compositor alone", {"/run/user/1000/wayland-9", "", unreachable}, ""},
      {"no session at all", {"", "", std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto backend = choose_backend(c.facts);
    if (c.backend.empty()) {
      // Has to stop the test when it fails, because error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(backend.has_value());
      EXPECT_FALSE(backend.error().empty());
    } else {
      ASSERT_TRUE(backend.has_value()) << backend.error();
      EXPECT_EQ(backend_name(*backend), c.backend);
      // GTK opens exactly the kind of display the wallpapers are placed on.
      EXPECT_EQ(gdk_backends_for(*backend), c.backend == "wayland-layer-shell" ? "wayland" : "x11");
    }
  }
}

TEST(ChooseBackend, SaysWhatAWaylandSessionLacks) {
  const auto backend = choose_backend({"wayland-0", "", mutter});
  ASSERT_FALSE(backend.has_value());
  EXPECT_NE(backend.error().find("layer-shell"), std::string::npos) << backend.error();
  EXPECT_NE(backend.error().find("XWayland"), std::string::npos) << backend.error();
  // With no X display to fall back on, the refusal has to name the display that was tried.
  const auto silent = choose_backend({"wayland-9", "", unreachable});
  ASSERT_FALSE(silent.has_value());
  EXPECT_NE(silent.error().find("wayland-9"), std::string::npos) << silent.error();
}

}  // namespace
}  // namespace morvane
