/*
 * Checks, from two tables, which texts parse as a version and which features and exit code a
 * version reports. The first table goes through PosedVersion so that it can cover the empty value;
 * the second calls ParseVersion directly.
 */
#include "testbed/rclone_compat/version.h"

#include <string>

#include <gtest/gtest.h>

namespace zumro::testbed::compat {
namespace {

TEST(PosedVersionTest, ReadsThreeNumbers) {
  struct Case {
    const char* env;
    std::string want;  // Text(), or "" for an error
  };
  // "1.70" runs out where the second dot is due, and "v" has no digits left once the prefix is
  // removed.
  const Case cases[] = {
      {"", "v1.71.0"},       {"1.70.0", "v1.70.0"}, {"v1.67.3", "v1.67.3"},
      {"2.0.10", "v2.0.10"}, {"1.70", ""},          {"1.70.0-beta", ""},
      {"1.-1.0", ""},        {"x.1.0", ""},         {"v", ""},
  };
  for (const Case& c : cases) {
    auto v = PosedVersion(c.env);
    if (c.want.empty()) {
      EXPECT_FALSE(v) << c.env;
    } else {
      ASSERT_TRUE(v) << c.env << ": " << v.error().Text();
      EXPECT_EQ(v->Text(), c.want);
    }
  }
}

TEST(PosedVersionTest, WhatEachVersionHas) {
  struct Case {
    const char* version;
    bool text_durations, queue, relative, unix_auth, rotation;
    int usage_exit;
  };
  // Rows sit on both sides of the thresholds 1.68, 1.69 and 1.71; 2.0.0 shows that a higher major
  // wins although its minor, 0, is below them.
  const Case cases[] = {
      {"1.67.9", false, false, false, false, false, 1},
      {"1.68.0", true, true, false, false, false, 1},
      {"1.69.0", true, true, true, true, false, 2},
      {"1.70.3", true, true, true, true, false, 2},
      {"1.71.0", true, true, true, true, true, 2},
      {"2.0.0", true, true, true, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto v = ParseVersion(c.version);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->TextDurations(), c.text_durations);
    EXPECT_EQ(v->HasQueue(), c.queue);
    EXPECT_EQ(v->RelativeExpiry(), c.relative);
    EXPECT_EQ(v->AuthOnUnixSocket(), c.unix_auth);
    EXPECT_EQ(v->LogFileRotation(), c.rotation);
    EXPECT_EQ(v->UsageExitCode(), c.usage_exit);
  }
}

}  // namespace
}  // namespace zumro::testbed::compat
