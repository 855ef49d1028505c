// The user's own wallpaper setting, kept beside the program's pictures so that a run that
// could not put it back leaves it to the next one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/gtk/placement/picture/remembered.hpp"

namespace morvane::gtk {
namespace {

class RememberedSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("morvane-remembered-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(RememberedSettingTest, KnowsItsOwnPicturesByPathOrUri) {
  const RememberedSetting remembered(folder_, "test");
  const std::string own = (folder_ / "poster-12-3.png").string();
  struct Case {
    std::string value;
    bool ours;
  };
  const std::vector<Case> cases = {
      {own, true},
      {"file://" + own, true},
      {(folder_ / "user-test.json").string(), false},  // the kept setting is no picture
      {"/usr/share/backgrounds/mate/desktop/Stripes.png", false},
      {"", false},
      {(folder_.parent_path() / "poster-1.png").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(remembered.is_ours(c.value), c.ours) << c.value;
}

TEST_F(RememberedSettingTest, AKeptSettingOutlivesTheRunAndGoesOnceRestored) {
  {
    RememberedSetting first(folder_, "test");
    EXPECT_TRUE(first.recall().is_null());  // nothing kept yet
    first.keep({{"picture-filename", "/home/user/cat.jpg"}, {"picture-options", "zoom"}});
  }
  RememberedSetting next(folder_, "test");
  const auto kept = next.recall();
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["picture-filename"], "/home/user/cat.jpg");
  EXPECT_EQ(kept["picture-options"], "zoom");
  EXPECT_TRUE(RememberedSetting(folder_, "other").recall().is_null());  // each setting its own
  next.forget();
  EXPECT_TRUE(RememberedSetting(folder_, "test").recall().is_null());
}

TEST_F(RememberedSettingTest, AKeptFileThatIsNotJsonIsNothingKept) {
  std::filesystem::create_directories(folder_);
  {
    RememberedSetting setting(folder_, "test");
    setting.keep({{"a", 1}});
  }
  std::filesystem::resize_file(folder_ / "user-test.json", 3);  // cut off by a crash
  EXPECT_TRUE(RememberedSetting(folder_, "test").recall().is_null());
}

}  // namespace
}  // namespace morvane::gtk
