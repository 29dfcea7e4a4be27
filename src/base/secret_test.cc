/*
 * Checks that a Secret shows only the marker through streams, fmt and GoogleTest, while Reveal and
 * comparison still use the real text.
 */
#include "base/secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace zumro::base {
namespace {

TEST(SecretTest, PrintsRedactedAndRevealsOnlyOnRequest) {
  Secret s{"hunter2"};
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_EQ(fmt::format("{}", s), "[redacted]");
  // GoogleTest prints values this way in failure messages.
  EXPECT_EQ(testing::PrintToString(s), "[redacted]");
  EXPECT_EQ(s.Reveal(), "hunter2");
  EXPECT_FALSE(s.Empty());
  EXPECT_TRUE(Secret().Empty());
  EXPECT_EQ(s, Secret("hunter2"));
  EXPECT_NE(s, Secret("hunter3"));
}

}  // namespace
}  // namespace zumro::base
