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

TEST(DisplayIdentity, ReadsTheMonitorNameFromItsEdid) {
  EXPECT_EQ(edid_monitor_name(edid_with_name("DELL U2720Q", 1)), "DELL U2720Q");
  EXPECT_EQ(edid_monitor_name(edid_with_name("ABCDEFGHIJKLM", 1)), "ABCDEFGHIJKLM");  // 13 bytes, no line feed
  EXPECT_EQ(edid_monitor_name(std::vector<std::uint8_t>(127, 0)), std::nullopt);
  EXPECT_EQ(edid_monitor_name(std::vector<std::uint8_t>(128, 0)), std::nullopt);
  EXPECT_EQ(edid_monitor_name(edid_with_name("Caf\xe9", 1)), "Caf\xEF\xBF\xBD");  // invalid UTF-8 replaced
}

}  // namespace
}  // namespace morvane
