/*
 * Pins the version texts, so a new version number must be entered here too.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace zumro::version {
namespace {

TEST(VersionTest, Texts) {
  EXPECT_EQ(Version(), "3.2.3");
  EXPECT_FALSE(Commit().empty());
  // The build must give both macros the same revision.
  EXPECT_EQ(Commit(), ZUMRO_TEST_COMMIT);
  EXPECT_EQ(String(), "Zumro Drive 3.2.3 (" + std::string(Commit()) + ")");
  EXPECT_EQ(UserAgent(), "RoverEvodo/3.2.3");
}

}  // namespace
}  // namespace zumro::version
