/*
 * Checks the fitting arithmetic with tables of plain numbers, so no screen or toolkit is needed.
 * Each row's name is printed when it fails.
 */
#include "app/fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zumro::app {
namespace {

TEST(RoomUnits, Cases) {
  struct Case {
    std::string name;
    int mt, mb, at, ab, rt, rb;
    float scale;
    float want;
  };
  // At scale 1.25 the middle is 720 and the upper side 660, so 1320 / 1.25 = 1056, less one is
  // 1055. In the last row 2 / 2 leaves 1, and taking one off gives 0.
  const std::vector<Case> cases = {
      {"1080 with a top panel", 0, 1080, 27, 1080, 48, 0, 1.0f, 929},
      {"768 with a bottom panel", 0, 768, 0, 728, 48, 0, 1.0f, 671},
      {"1440 at 1.25", 0, 1440, 0, 1440, 60, 0, 1.25f, 1055},
      {"scale 0 counts as 1", 0, 768, 0, 728, 48, 0, 0.0f, 671},
      {"negative scale counts as 1", 0, 768, 0, 728, 48, 0, -2.0f, 671},
      {"monitor upside down", 1080, 0, 0, 1080, 48, 0, 1.0f, 0},
      {"empty work area", 0, 1080, 500, 500, 48, 0, 1.0f, 0},
      {"negative reserve", 0, 1080, 0, 1080, -1, 0, 1.0f, 0},
      {"reserve eats the room", 0, 100, 0, 100, 50, 0, 1.0f, 0},
      {"work area below the middle", 0, 1000, 600, 1000, 0, 0, 1.0f, 0},
      {"room of 1 unit rounds to 0", 0, 4, 0, 4, 1, 0, 2.0f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoomUnits(c.mt, c.mb, c.at, c.ab, c.rt, c.rb, c.scale), c.want) << c.name;
  }
}

TEST(PageHeight, FitsScrollsOrTakesTheWholePage) {
  struct Case {
    std::string name;
    int min_height;
    float room;
    int p;
    PageHeights want;
  };
  // With padding 6, a height of 888 needs exactly 900 and is kept. A room of 10 leaves 10 - 12,
  // raised to 0, so the content is 12, more than the room.
  const std::vector<Case> cases = {
      {"short page", 300, 900, 6, {300, 312}},
      {"exactly fits", 888, 900, 6, {888, 900}},
      {"taller than the room", 2000, 900, 6, {888, 900}},
      {"room smaller than the padding", 2000, 10, 6, {0, 12}},
      {"no screen information", 2000, 0, 6, {2000, 2012}},
  };
  for (const Case& c : cases) {
    const PageHeights got = PageHeight(c.min_height, c.room, c.p);
    EXPECT_EQ(got.scroll, c.want.scroll) << c.name;
    EXPECT_EQ(got.content, c.want.content) << c.name;
  }
}

}  // namespace
}  // namespace zumro::app
