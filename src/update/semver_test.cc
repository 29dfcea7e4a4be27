/*
 * Checks version parsing and ordering with two tables, one of texts that are or are not versions
 * and one of pairs with their expected order. Each pair is compared in both directions and also
 * passed to Newer, so the update check is held to the same order as CompareSemver.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

#include "update/checker.h"

namespace zumro::update {
namespace {

// The 30-digit major number is valid because numbers are checked as text and never converted to an
// integer.
TEST(SemverTest, Validity) {
  struct Case {
    const char* v;
    bool valid;
  } cases[] = {
      {"3.2.4", true},
      {"3.3", true},
      {"3", true},
      {"0.0.0", true},
      {"3.3.0-beta.1", true},
      {"1.0.0-rc.1+build.7", true},
      {"1.0.0+001", true},  // build identifiers may have leading zeros
      {"1.0.0-x-y.0a", true},
      {"123456789012345678901234567890.0.0", true},
      {"v3.2.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.0.0-01", false},  // numeric pre-release with a leading zero
      {"1.2-rc.1", false},  // short forms take no pre-release
      {"1+b", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3-a_b", false},
      {"1.2.3.4", false},
      {"1.2.", false},
      {"", false},
      {" 1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSemver(c.v), c.valid) << c.v;
}

TEST(SemverTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    // The result for (a, b); the loop expects its negation for (b, a), so a pair needs only one
    // row.
    int want;
  } cases[] = {
      {"3.3", "3.3.0", 0},
      {"3", "3.0.0", 0},
      {"3.2.4+build.7", "3.2.4", 0},
      {"3.2.4+a", "3.2.4+b", 0},
      {"3.2.4-beta.1", "3.2.4", -1},
      {"3.2.5-beta.1", "3.2.4", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // a number before a word
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numerically, not by text
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-B", "1.0.0-a", -1},  // words by their bytes
      {"2.0.0", "10.0.0", -1},
      {"3.10.0", "3.9.9", 1},
      {"99999999999999999999.0.0", "9999999999999999999.0.0", 1},
      {"v3.2.4", "3.2.4", -1},  // not a version: below every version
      {"bad", "worse", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    // Newer must be strict: "3.2.4+build.7" against "3.2.4" has want 0, so neither counts as an
    // update over the other.
    EXPECT_EQ(Newer(c.a, c.b), c.want > 0) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zumro::update
