// Which display server the program opens, decided from the session's environment alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/desktop_session.hpp"

namespace morvane {
namespace {

struct SessionCase {
  std::string name;
  SessionFacts facts;
  std::string backend;  // empty: no backend fits
};

TEST(ChooseBackend, OpensOnlyADisplayThatCanHoldWallpapers) {
  const std::vector<SessionCase> cases = {
      {"plain X11", {"", ":0"}, "x11"},
      {"Wayland with XWayland beside it", {"wayland-0", ":0"}, "xwayland"},
      {"Wayland socket given as a path", {"/run/user/1000/wayland-1", ":1"}, "xwayland"},
      {"Wayland without an X display", {"wayland-0", ""}, ""},
      {"no session at all", {"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto backend = choose_backend(c.facts);
    if (c.backend.empty()) {
      ASSERT_FALSE(backend.has_value());
      EXPECT_FALSE(backend.error().empty());
    } else {
      ASSERT_TRUE(backend.has_value()) << backend.error();
      EXPECT_EQ(backend_name(*backend), c.backend);
      // GTK must never be left to pick Wayland for a window it would then treat as X11.
      EXPECT_EQ(gdk_backends_for(*backend), "x11");
    }
  }
}

TEST(ChooseBackend, SaysWhatAWaylandSessionLacks) {
  const auto backend = choose_backend({"wayland-0", ""});
  ASSERT_FALSE(backend.has_value());
  EXPECT_NE(backend.error().find("XWayland"), std::string::npos) << backend.error();
}

}  // namespace
}  // namespace morvane
