// The program's spine without a display: tray glyph, launch arguments, hand-over routing,
// the asset origin and the companion executable.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "app/launch_args.hpp"
#include "app/launch_routing.hpp"
#include "platform/core/asset_origin.hpp"
#include "platform/core/tray_image.hpp"

namespace morvane {
namespace {

TEST(TrayImage, DrawsTheGlyphPixelByPixel) {
  const auto image = draw_tray_image();
  // A hand-drawn picture of the 32 x 32 glyph: '#' opaque black, '.' transparent.
  const char* expected[32] = {
      "................................",
      "................................",
      "................................",
      "................................",
      "................................",
      "......#########.................",
      "......#############.............",
      "......###############...........",
      "......################..........",
      "......####........#####.........",
      "......####..........####........",
      "......####...........###........",
      "......####...........####.......",
      "......####............###.......",
      "......####............###.......",
      "......####............###.......",
      "......####............####......",
      "......####............###.......",
      "......####............###.......",
      "......####............###.......",
      "......####...........####.......",
      "......####...........###........",
      "......####..........####........",
      "......####........#####.........",
      "......################..........",
      "......###############...........",
      "......#############.............",
      "................................",
      "................................",
      "................................",
      "................................",
      "................................"
};
  int opaque = 0;
  for (int y = 0; y < 32; ++y) {
    std::string row;
    for (int x = 0; x < 32; ++x) {
      // Pixels lie row by row with four bytes each, the fourth being opacity. The glyph's first
      // pixel, at x 6 and y 5, starts at (5 * 32 + 6) * 4 = 664.
      const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
      // The colour bytes must be zero in transparent pixels too, not just in the drawn ones.
      EXPECT_EQ(image[at], 0);
      EXPECT_EQ(image[at + 1], 0);
      EXPECT_EQ(image[at + 2], 0);
      // The picture has two signs only, so a half-transparent edge pixel would be shown as '#' and
      // go unnoticed without this check.
      ASSERT_TRUE(image[at + 3] == 0 || image[at + 3] == 255);
      row += image[at + 3] ? '#' : '.';
      opaque += image[at + 3] ? 1 : 0;
    }
    EXPECT_EQ(row, expected[y]) << "row " << y;
  }
  EXPECT_GT(opaque, 0);
}

// The symbolic icon covers exactly the glyph's pixels: every path piece is one run of a row,
// read back here into a picture.
TEST(TrayImage, SymbolicIconIsTheGlyphAndTheColourFormKeepsItInWhite) {
  const auto glyph = draw_tray_image();
  const std::string svg = tray_symbolic_svg();
  // This id and the class below are the marks by which KDE's icon loading recolours a symbolic
  // icon to the theme's text colour. Without them the icon would keep a fixed colour.
  EXPECT_NE(svg.find("id=\"current-color-scheme\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"ColorScheme-Text\""), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 32 32\""), std::string::npos);
  // The leading space matters: without it the search would stop at the end of an id=" attribute,
  // and the SVG has one.
  const auto d_at = svg.find(" d=\"");
  ASSERT_NE(d_at, std::string::npos);
  // Skips the four characters of the match and takes everything up to the closing quote.
  const std::string d = svg.substr(d_at + 4, svg.find('"', d_at + 4) - d_at - 4);
  std::array<bool, 32 * 32> drawn{};
  int x = 0, y = 0, length = 0, back = 0, pieces = 0;
  for (const char* at = d.c_str(); *at;) {
    int consumed = 0;
    // A piece such as "M6 5h9v1h-9z" starts at x 6, y 5, runs nine pixels right, one down and nine
    // back, which fills pixels 6 to 14 of row 5. sscanf does not count %n, so a match returns 4,
    // and consumed receives the 12 characters to step over.
    ASSERT_EQ(std::sscanf(at, "M%d %dh%dv1h-%dz%n", &x, &y, &length, &back, &consumed), 4) << at;
    // A different way back would leave a slanted shape instead of a rectangle one pixel high.
    ASSERT_EQ(length, back);
    for (int column = x; column < x + length; ++column) {
      ASSERT_FALSE(drawn[static_cast<std::size_t>(y * 32 + column)]) << "drawn twice at " << column << "," << y;
      drawn[static_cast<std::size_t>(y * 32 + column)] = true;
    }
    ++pieces;
    at += consumed;
  }
  // The glyph fills rows 5 to 26, which makes 22. Rows 9 to 23 have a gap between stem and curve
  // and so need two runs each.
  EXPECT_GE(pieces, 22);  // at least one run on every row the glyph spans

  const auto colour = draw_tray_colour_image();
  for (std::size_t pixel = 0; pixel < 32 * 32; ++pixel) {
    const bool in_glyph = glyph[pixel * 4 + 3] != 0;
    // Compared in both directions: a pixel missing from the path fails, and so does one drawn
    // outside the glyph.
    EXPECT_EQ(drawn[pixel], in_glyph) << "pixel " << pixel % 32 << "," << pixel / 32;
    if (in_glyph) {
      // The parentheses around each array keep the macro from splitting it at its commas. Pixels
      // outside the glyph are not compared here, since they belong to the background.
      EXPECT_EQ((std::array{colour[pixel * 4], colour[pixel * 4 + 1], colour[pixel * 4 + 2], colour[pixel * 4 + 3]}),
                (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    }
  }
  // A rounded square: the very corners stay clear, the middle of each edge is filled.
  for (const auto& [cx, cy] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(colour[static_cast<std::size_t>((cy * 32 + cx) * 4 + 3)], 0) << cx << "," << cy;
  }
  for (const auto& [ex, ey] : {std::pair{16, 0}, {0, 16}, {31, 16}, {16, 31}}) {
    EXPECT_EQ(colour[static_cast<std::size_t>((ey * 32 + ex) * 4 + 3)], 255) << ex << "," << ey;
  }
}

TEST(LaunchArgs, LoginArgumentsMatchExactly) {
  EXPECT_TRUE(is_login_arg("--morvane-login"));
  EXPECT_TRUE(is_login_arg("--brastel-login"));
  // Case, an added value and a leading space each turn the argument into something else. A prefix
  // or case-blind comparison would accept some of these.
  for (const char* other : {"--Morvane-login", "--morvane-login=1", " --morvane-login", "--login", ""}) {
    EXPECT_FALSE(is_login_arg(other)) << other;
  }
  // The whole argument list is passed, program path included, and the flag is found after it.
  EXPECT_TRUE(has_login_arg({"/usr/bin/morvane-desktop", "--brastel-login"}));
  EXPECT_FALSE(has_login_arg({"/usr/bin/morvane-desktop"}));
}

TEST(LaunchArgs, AppUrlsKeepTheirOrderAndBothSchemes) {
  // Besides the two app URLs the list holds near misses: a web address, a flag, a scheme with one
  // letter too many and the bare scheme name without "://".
  const std::vector<std::string> args{"/usr/bin/morvane-desktop", "https://example.test/x",
                                      "brastel-desktop://connect?a=1", "--morvane-login",
                                      "MORVANE-DESKTOP://wake", "morvane-desktopx://no", "morvane-desktop"};
  // The scheme is matched without regard to case, but the URL comes back spelled as it was given.
  EXPECT_EQ(app_urls(args), (std::vector<std::string>{"brastel-desktop://connect?a=1", "MORVANE-DESKTOP://wake"}));
}

TEST(HandoverRouting, ShowsTheControlWindowOnlyForAPlainLaterStart) {
  struct Case {
    std::vector<std::string> args;
    bool show;
    std::vector<std::string> urls;
  };
  // A login flag or an app URL each keeps the window hidden; with neither, a second start shows
  // it. URLs of both schemes are passed on in the order of the arguments.
  const Case cases[] = {
      {{"morvane-desktop"}, true, {}},
      {{"morvane-desktop", "--morvane-login"}, false, {}},
      {{"brastel-desktop", "--brastel-login"}, false, {}},
      {{"morvane-desktop", "morvane-desktop://connect?x=1", "brastel-desktop://wake"},
       false,
       {"morvane-desktop://connect?x=1", "brastel-desktop://wake"}},
  };
  for (const auto& c : cases) {
    const auto action = route_handover({c.args, "/tmp"});
    EXPECT_EQ(action.show_control, c.show) << c.args.back();
    EXPECT_EQ(action.urls, c.urls);
  }
}

TEST(AssetOrigin, NavigationStaysOnTheApplicationAssets) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/wallpaper.html#x", true},
      {"APP://LOCALHOST/", true},
      {"app://localhost", true},
      {"app://localhost:8080/index.html", false},
      {"app://user@localhost/index.html", false},
      {"app://localhost.example.com/", false},
      {"app://evil/localhost/", false},
      {"http://localhost/index.html", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_asset_url(c.url), c.allowed) << c.url;
}

TEST(AssetOrigin, RequestPathsMapOnlyToPageFiles) {
  // The bare root stands for index.html, and a query is cut off before the name is looked up.
  EXPECT_EQ(asset_resource_key("/"), "/com/brastel/desktop/pages/index.html");
  EXPECT_EQ(asset_resource_key("/wallpaper.html?x=1"), "/com/brastel/desktop/pages/wallpaper.html");
  EXPECT_EQ(asset_resource_key("/control.js"), "/com/brastel/desktop/pages/control.js");
  EXPECT_EQ(asset_resource_key("/../secret"), std::nullopt);
  // Pages lie directly in one folder, so a path with a further directory gives no key even without
  // any "..".
  EXPECT_EQ(asset_resource_key("/a/b.js"), std::nullopt);
  EXPECT_EQ(content_type_for("control.css"), "text/css");
  // An extension without a known type falls back to plain bytes.
  EXPECT_EQ(content_type_for("x.bin"), "application/octet-stream");
}

TEST(CompanionExecutable, LinksOnlyTheCLibraryAndExitsZero) {
  // Needs readelf on the machine that runs the tests. The quotes keep a path with spaces in one
  // piece for the shell.
  const std::string command = std::string("readelf -d '") + MORVANE_STUB_PATH + "'";
  // The deleter runs pclose on each way out of the test, including a failed ASSERT, and is not
  // called when popen returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  std::vector<std::string> needed;
  // readelf prints one line per library, ending like "Shared library: [libc.so.6]", and the name
  // is taken from between the brackets. If readelf fails, the list stays empty and the comparison
  // below fails rather than passing by accident.
  for (std::size_t at = output.find("(NEEDED)"); at != std::string::npos; at = output.find("(NEEDED)", at + 1)) {
    const auto open = output.find('[', at);
    needed.push_back(output.substr(open + 1, output.find(']', open) - open - 1));
  }
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"}) << output;
  for (const char* args : {"", " --brastel-login", " --morvane-login x y"}) {
    // system() returns 0 when the shell ran and the program exited with zero; a signal or another
    // exit code gives a different value. Input comes from /dev/null, so a program that read it
    // would meet the end at once instead of waiting on a terminal.
    EXPECT_EQ(std::system((std::string("'") + MORVANE_STUB_PATH + "'" + args + " </dev/null").c_str()), 0);
  }
}

}  // namespace
}  // namespace morvane
