/*
 * Checks that an environment variable replaces the identity address in a development build and
 * changes nothing in any other.
 */
#include "version/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zumro::version {
namespace {

TEST(EndpointsTest, DevelopmentBuildReadsItsVariables) {
  // Taken before the variable is set; the test needs an environment where it is not already
  // defined, since the last comparison runs after unsetenv.
  const std::string built_in = IdentityURL();
  ::setenv("ROVEREVODO_DEV_IDENTITY_URL", "http://127.0.0.1:9/v2.0", 1);
  const std::string replaced = IdentityURL();
  ::unsetenv("ROVEREVODO_DEV_IDENTITY_URL");
  if (DevEndpoints()) {
    EXPECT_EQ(replaced, "http://127.0.0.1:9/v2.0");
  } else {
    EXPECT_EQ(replaced, built_in);
  }
  EXPECT_EQ(IdentityURL(), built_in);
  EXPECT_TRUE(built_in.ends_with("/v2.0")) << built_in;
}

}  // namespace
}  // namespace zumro::version
