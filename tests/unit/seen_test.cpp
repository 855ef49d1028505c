// Whether a wallpaper can be seen: windows covering a display, the screen saver, display power.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/seen.hpp"

namespace morvane {
namespace {

// The displays touch at x = 1920: the left one spans 0 to 1920, the right one 1920 to 3200 and
// only 1024 high.
constexpr ScreenRect left_display{0, 0, 1920, 1080};
constexpr ScreenRect right_display{1920, 0, 1280, 1024};

// Sets nothing but the frame and viewable. The other flags must default to values that let a
// window cover, or the cases expecting true would fail.
StackedWindow opaque(int x, int y, int width, int height) {
  StackedWindow window;
  window.frame = {x, y, width, height};
  window.viewable = true;
  return window;
}

// Takes the window by value, so the change applies to a copy and each case differs from a plain
// covering window in one property.
template <typename Change>
StackedWindow with(StackedWindow window, Change change) {
  change(window);
  return window;
}

struct CoverCase {
  std::string name;
  ScreenRect area;
  std::vector<StackedWindow> above;
  bool covered;
};

TEST(FullyCovered, DecidesFromTheWindowsAbove) {
  // Cover is judged for the windows together. Two halves meet at 1920 + 640 = 2560 and end at
  // 3200, leaving nothing open; the overlapping pair spans 1900 to 2700 and 2500 to 3200. The four
  // quarters leave rows 500 to 524 open, so they do not cover. The cases with one flag changed use
  // a frame that would otherwise cover, so the flag alone decides.
  const std::vector<CoverCase> cases = {
      {"nothing above", right_display, {}, false},
      {"one window exactly over the display", right_display, {opaque(1920, 0, 1280, 1024)}, true},
      {"a bigger window spilling onto other displays", right_display, {opaque(1000, -30, 3000, 1100)}, true},
      {"partial cover leaves a strip", right_display, {opaque(1920, 0, 1280, 1000)}, false},
      {"one pixel short on the right", right_display, {opaque(1920, 0, 1279, 1024)}, false},
      {"two halves together", right_display, {opaque(1920, 0, 640, 1024), opaque(2560, 0, 640, 1024)}, true},
      {"two overlapping windows together",
       right_display,
       {opaque(1900, -10, 800, 1100), opaque(2500, 0, 700, 1024)},
       true},
      {"four quarters with a hole in the middle",
       right_display,
       {opaque(1920, 0, 600, 500), opaque(2560, 0, 640, 500), opaque(1920, 524, 640, 500),
        opaque(2560, 524, 640, 500)},
       false},
      {"a window on the other display", right_display, {opaque(0, 0, 1920, 1080)}, false},
      {"the other display covered does not cover this one", left_display, {opaque(1920, 0, 1280, 1024)}, false},
      {"an unmapped window", right_display,
       {with(opaque(1920, 0, 1280, 1024), [](auto& w) { w.viewable = false; })}, false},
      {"an input-only window", right_display,
       {with(opaque(1920, 0, 1280, 1024), [](auto& w) { w.input_only = true; })}, false},
      {"a desktop icon layer", right_display,
       {with(opaque(1920, 0, 1280, 1024), [](auto& w) { w.desktop_type = true; })}, false},
      {"a translucent window", right_display,
       {with(opaque(1920, 0, 1280, 1024), [](auto& w) { w.translucent = true; })}, false},
      {"a shaped window", right_display,
       {with(opaque(1920, 0, 1280, 1024), [](auto& w) { w.shaped = true; })}, false},
      {"an opaque window beside an unmapped one", right_display,
       {opaque(1920, 0, 640, 1024), with(opaque(2560, 0, 640, 1024), [](auto& w) { w.viewable = false; })}, false},
      {"an empty display is never covered", ScreenRect{0, 0, 0, 0}, {opaque(0, 0, 100, 100)}, false},
  };
  for (const auto& c : cases) {
    // Only records a failure, so one run lists all the cases that are wrong by name.
    EXPECT_EQ(fully_covered(c.area, c.above), c.covered) << c.name;
  }
}

TEST(FullyCovered, MirroredDisplaysShareOneAnswer) {
  // Two displays showing the same area get one wallpaper; a window over that area hides both.
  const std::vector<StackedWindow> above{opaque(0, 0, 1920, 1080)};
  // The second rectangle has the same numbers as the first, so the answer rests on geometry and
  // not on which display is asked about. The right display begins where the window ends, and
  // touching an edge covers nothing.
  EXPECT_TRUE(fully_covered(left_display, above));
  EXPECT_TRUE(fully_covered(ScreenRect{0, 0, 1920, 1080}, above));
  EXPECT_FALSE(fully_covered(right_display, above));
}

TEST(WallpaperSeen, AnyReasonHidesIt) {
  struct Case {
    bool covered;
    ScreenState screen;
    bool seen;
  };
  // Seen needs all three conditions to be false. Each is tried alone before all are set together,
  // so ignoring any one of them fails a row.
  const std::vector<Case> cases = {
      {false, {false, false}, true}, {true, {false, false}, false}, {false, {true, false}, false},
      {false, {false, true}, false}, {true, {true, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wallpaper_seen(c.covered, c.screen), c.seen)
        << c.covered << c.screen.saver_active << c.screen.display_off;
  }
}

TEST(SeenScript, SetsTheGlobalAndAnnouncesIt) {
  // The text is compared exactly, including the order: the global is set before the event is sent,
  // so a listener that reads the global already finds the new value. The same value also travels
  // in the event's detail.
  EXPECT_EQ(seen_script(false),
            "window.__BRASTEL_VISIBLE__ = false; window.dispatchEvent(new CustomEvent(\"brastel:visibility\", "
            "{ detail: { visible: false } }));");
  EXPECT_EQ(seen_script(true),
            "window.__BRASTEL_VISIBLE__ = true; window.dispatchEvent(new CustomEvent(\"brastel:visibility\", "
            "{ detail: { visible: true } }));");
}

}  // namespace
}  // namespace morvane
