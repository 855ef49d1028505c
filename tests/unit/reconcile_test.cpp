// The window plan: which displays get a window, which windows move, which close.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/reconcile.hpp"

namespace morvane {
namespace {

// Position y, size and scale are fixed, so x alone decides the layout: two screens with the same x
// cover the same area and count as mirrored, while x = 1920 starts exactly where a 1920 wide
// screen at 0 ends.
DisplayInfo screen(std::string id, double x, bool primary = false, std::string name = "Screen") {
  return DisplayInfo{std::move(id), std::move(name), x, 0, 1920, 1080, 2, primary};
}

// Keeps the order of the plan, so the comparisons below check the order as well as the members.
std::vector<std::string> ids(const std::vector<DisplayInfo>& displays) {
  std::vector<std::string> out;
  for (const auto& display : displays) out.push_back(display.id);
  return out;
}

// One situation and the plan expected for it. healthy maps a display's id to the details its
// existing window is compared with; when the current details differ, the id is expected in
// reattach.
struct PlanCase {
  std::string name;
  std::vector<DisplayInfo> displays;
  std::map<std::string, DisplayInfo> healthy;
  std::set<std::string> disabled;
  bool paused = false;
  std::vector<std::string> create;
  std::vector<std::string> reattach;
  std::vector<std::string> close;
};

class ReconcilePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReconcilePlanTest, Plans) {
  const auto& c = GetParam();
  const auto plan = reconcile(c.displays, c.healthy, c.disabled, c.paused);
  EXPECT_EQ(ids(plan.create), c.create);
  EXPECT_EQ(ids(plan.reattach), c.reattach);
  EXPECT_EQ(plan.close, c.close);
}

// The ids run against the positions and the list order: mac-b is on the left, primary and listed
// first, yet creation must give mac-a before mac-b.
const DisplayInfo left = screen("mac-b", 0, true);
const DisplayInfo right = screen("mac-a", 1920);

// Takes the display by value, so the shared left and right stay as they are for the other cases.
DisplayInfo changed(DisplayInfo display, void (*change)(DisplayInfo&)) {
  change(display);
  return display;
}

// Disabled displays drop out before a mirrored group picks its one window: with primary mac-b
// disabled, mac-a gets it. Otherwise the primary wins, even over a mirror that already has a
// window, and without a primary the first listed wins. Pausing leaves no display wanted, so
// existing windows close. The last argument names each case for GoogleTest, which accepts only
// letters, digits and underscores there and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Reconcile, ReconcilePlanTest,
    ::testing::Values(
        // Creation goes by identity, not by the system's order or the primary flag.
        PlanCase{"TwoDisplaysNoWindows", {left, right}, {}, {}, false, {"mac-a", "mac-b"}, {}, {}},
        PlanCase{"NothingToDo", {left, right}, {{"mac-a", right}, {"mac-b", left}}, {}, false, {}, {}, {}},
        PlanCase{"MirroredWithPrimaryListedSecond",
                 {screen("mac-a", 0), screen("mac-b", 0, true)}, {}, {}, false, {"mac-b"}, {}, {}},
        PlanCase{"MirroredWithoutPrimaryTakesTheFirstListed",
                 {screen("mac-b", 0), screen("mac-a", 0)}, {}, {}, false, {"mac-b"}, {}, {}},
        PlanCase{"MirrorLosesItsWindowToThePrimary",
                 {screen("mac-a", 0), screen("mac-b", 0, true)}, {{"mac-a", screen("mac-a", 0)}}, {}, false,
                 {"mac-b"}, {}, {"mac-a"}},
        PlanCase{"DisabledMirrorLetsTheOtherShow",
                 {screen("mac-a", 0), screen("mac-b", 0, true)}, {}, {"mac-b"}, false, {"mac-a"}, {}, {}},
        PlanCase{"DisabledDisplayClosesItsWindow", {left, right}, {{"mac-a", right}, {"mac-b", left}}, {"mac-a"},
                 false, {}, {}, {"mac-a"}},
        PlanCase{"PausedWantsNothing", {left, right}, {{"mac-a", right}}, {}, true, {}, {}, {"mac-a"}},
        PlanCase{"NameChangeReattaches",
                 {left, changed(right, [](DisplayInfo& d) { d.name = "Renamed"; })}, {{"mac-a", right}, {"mac-b", left}},
                 {}, false, {}, {"mac-a"}, {}},
        PlanCase{"ScaleChangeReattaches",
                 {changed(left, [](DisplayInfo& d) { d.scale_factor = 1; }), right}, {{"mac-a", right}, {"mac-b", left}},
                 {}, false, {}, {"mac-b"}, {}},
        PlanCase{"PrimaryFlagChangeReattaches",
                 {changed(left, [](DisplayInfo& d) { d.primary = false; }), right},
                 {{"mac-a", right}, {"mac-b", left}}, {}, false, {}, {"mac-b"}, {}},
        PlanCase{"DisappearedDisplayClosesItsWindow", {left}, {{"mac-a", right}, {"mac-b", left}}, {}, false, {}, {},
                 {"mac-a"}},
        PlanCase{"UnknownDisabledIdentityChangesNothing", {left}, {}, {"mac-zzz"}, false, {"mac-b"}, {}, {}},
        PlanCase{"NoDisplays", {}, {{"mac-b", left}}, {}, false, {}, {}, {"mac-b"}}),
    [](const ::testing::TestParamInfo<PlanCase>& param) { return param.param.name; });

}  // namespace
}  // namespace morvane
