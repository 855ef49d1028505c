// Display identities come from what a monitor reports about itself, never from list order.
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "model/display_identity.hpp"

namespace morvane {
namespace {

std::vector<std::uint8_t> edid_with_name(const std::string& name, std::uint8_t serial) {
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  edid[12] = serial;
  // Third descriptor: the monitor name, ended by a line feed and padded with spaces.
  const std::size_t at = 54 + 2 * 18;
  edid[at + 3] = 0xFC;
  std::size_t i = at + 5;
  for (char c : name) edid[i++] = static_cast<std::uint8_t>(c);
  if (i < at + 18) edid[i++] = 0x0A;
  while (i < at + 18) edid[i++] = ' ';
  return edid;
}

TEST(DisplayIdentity, HasTheTwoShapes) {
  const auto edid = edid_with_name("DELL U2720Q", 1);
  const auto id = display_identity(edid, "DP-1");
  EXPECT_TRUE(std::regex_match(id, std::regex("x11-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(display_identity({}, "HDMI-2"), "x11-display-HDMI-2");
}

TEST(DisplayIdentity, DependsOnTheMonitorAndItsConnectorOnly) {
  const auto first = edid_with_name("Studio", 1);
  const auto second = edid_with_name("Studio", 2);
  EXPECT_EQ(display_identity(first, "DP-1"), display_identity(first, "DP-1"));
  EXPECT_NE(display_identity(first, "DP-1"), display_identity(second, "DP-1"));
  // Twins without serial numbers on two connectors still differ.
  EXPECT_NE(display_identity(first, "DP-1"), display_identity(first, "DP-2"));
}

TEST(WaylandDisplayIdentity, HasTheTwoShapesAndFollowsTheMonitor) {
  const WaylandOutputFacts dell{"DP-1", "Dell Inc.", "DELL U2720Q", "7XJ9"};
  const auto id = wayland_display_identity(dell);
  EXPECT_TRUE(std::regex_match(id, std::regex("wl-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(wayland_display_identity(dell), id);  // the same on every start
  EXPECT_EQ(wayland_display_identity({"HDMI-A-2", "", "", ""}), "wl-display-HDMI-A-2");

  const std::vector<WaylandOutputFacts> others = {
      {"DP-1", "Dell Inc.", "DELL U2720Q", "8ABC"},  // its twin
      {"DP-2", "Dell Inc.", "DELL U2720Q", "7XJ9"},  // the same monitor on another connector
      {"DP-1", "Dell Inc.", "DELL U2720Q", ""},      // a compositor that gives no serial
      {"DP-1", "Dell Inc.DELL", " U2720Q", "7XJ9"},  // the same letters cut elsewhere
  };
  for (const auto& other : others) EXPECT_NE(wayland_display_identity(other), id) << other.make << other.model;
}

TEST(RenamedOutputs, OnlyTheNamesXWaylandMakesUpAreRenamedOnReturn) {
  for (const char* name : {"XWAYLAND0", "XWAYLAND1", "XWAYLAND17"}) EXPECT_TRUE(renamed_on_return(name)) << name;
  for (const char* name : {"XWAYLAND", "XWAYLAND1a", "xwayland1", "DP-1", "HDMI-A-1", "DUMMY1", ""}) {
    EXPECT_FALSE(renamed_on_return(name)) << name;
  }
}

// A monitor that XWayland names anew when it comes back is the same display again, as long as
// it is the same monitor (its EDID or size) where it stood; a different one is not.
TEST(RenamedOutputs, AMonitorThatComesBackIsTheSameDisplay) {
  const auto dell = edid_with_name("DELL U2720Q", 7);
  const auto lg = edid_with_name("LG HDR 4K", 3);
  struct Case {
    const char* what;
    std::vector<RenamedOutputFacts> before, after;
    std::size_t before_index, after_index;
    bool same;
  };
  const RenamedOutputFacts bare_left{{}, 0, 0, 0, 0}, bare_right{{}, 0, 0, 1920, 0};
  const std::vector<Case> cases = {
      {"virtual monitors: the second comes back where it was", {bare_left, bare_right}, {bare_left, bare_right}, 1, 1, true},
      {"virtual monitors: switched off, the first stays the first", {bare_left, bare_right}, {bare_left}, 0, 0, true},
      {"virtual monitors: another place is another display", {bare_left, bare_right}, {bare_left, {{}, 0, 0, 0, 1080}}, 1, 1, false},
      {"its EDID follows it to another place", {{dell, 597, 336, 0, 0}, {lg, 600, 340, 2560, 0}},
       {{lg, 600, 340, 0, 0}, {dell, 597, 336, 3840, 0}}, 0, 1, true},
      {"another EDID is another display", {{dell, 597, 336, 0, 0}}, {{lg, 597, 336, 0, 0}}, 0, 0, false},
      {"without EDID its physical size follows it", {{{}, 597, 336, 0, 0}, {{}, 527, 296, 2560, 0}},
       {{{}, 597, 336, 0, 0}, {{}, 527, 296, 1920, 0}}, 1, 1, true},
      {"another size is another display", {{{}, 597, 336, 0, 0}}, {{{}, 527, 296, 0, 0}}, 0, 0, false},
      {"twins are told apart by their places", {{dell, 597, 336, 0, 0}, {dell, 597, 336, 2560, 0}},
       {{dell, 597, 336, 0, 0}, {dell, 597, 336, 2560, 0}}, 1, 1, true},
  };
  for (const auto& c : cases) {
    const auto before = renamed_output_identities(c.before);
    const auto after = renamed_output_identities(c.after);
    ASSERT_EQ(before.size(), c.before.size()) << c.what;
    ASSERT_EQ(after.size(), c.after.size()) << c.what;
    for (const auto& id : before) EXPECT_TRUE(std::regex_match(id, std::regex("x11-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(before[c.before_index] == after[c.after_index], c.same) << c.what;
  }
}

TEST(RenamedOutputs, NoTwoOutputsOfAListingShareAnIdentity) {
  const auto dell = edid_with_name("DELL U2720Q", 7);
  const std::vector<std::vector<RenamedOutputFacts>> listings = {
      {{{}, 0, 0, 0, 0}, {{}, 0, 0, 1920, 0}, {{}, 0, 0, 3200, 0}},
      {{dell, 597, 336, 0, 0}, {dell, 597, 336, 2560, 0}},
      {{{}, 527, 296, 0, 0}, {{}, 527, 296, 1920, 0}, {dell, 527, 296, 3840, 0}},
  };
  for (const auto& listing : listings) {
    const auto ids = renamed_output_identities(listing);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]) << i << " and " << j;
    }
  }
  // Nor an identity that a connector-named output could have.
  EXPECT_NE(renamed_output_identities({{dell, 597, 336, 0, 0}})[0], display_identity(dell, ""));
}

TEST(DisplayIdentity, ReadsTheMonitorNameFromItsEdid) {
  EXPECT_EQ(edid_monitor_name(edid_with_name("DELL U2720Q", 1)), "DELL U2720Q");
  EXPECT_EQ(edid_monitor_name(edid_with_name("ABCDEFGHIJKLM", 1)), "ABCDEFGHIJKLM");  // 13 bytes, no line feed
  EXPECT_EQ(edid_monitor_name(std::vector<std::uint8_t>(127, 0)), std::nullopt);
  EXPECT_EQ(edid_monitor_name(std::vector<std::uint8_t>(128, 0)), std::nullopt);
  EXPECT_EQ(edid_monitor_name(edid_with_name("Caf\xe9", 1)), "Caf\xEF\xBF\xBD");  // invalid UTF-8 replaced
}

}  // namespace
}  // namespace morvane
