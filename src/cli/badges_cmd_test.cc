/*
 * Tests the badges command at three depths: the progress bar alone, the argument parser alone, and
 * whole runs of RunBadges against a test account service. Catalog and Account build the service's
 * data, and the fixture loads them before each run test and gives it a catalog cache in a fresh
 * temporary folder. The run tests compare text after Squeezed has removed the column padding, so
 * they do not depend on column widths.
 */
#include "cli/badges_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "base/json.h"
#include "base/testing.h"
#include "cli/testing.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

using testing::kEmail;

// The text with every run of blanks after a line's indent as one blank: the
// cells without the padding the column writer adds.
std::string Squeezed(const std::string& text) {
  // For example, "  Sharer   Share" becomes "  Sharer Share". Padding at a line's end shrinks to
  // one blank but does not vanish, which is why some expected lines end in a blank before the line
  // break.
  std::string out;
  bool indent = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n')
      indent = true;
    else if (c != ' ')
      indent = false;
    // A blank is dropped only when it follows another one past the indent; the indent is kept
    // because it tells badge lines from level lines.
    if (c == ' ' && !indent && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

TEST(ProgressBar, TenthsRoundedPercentRoundedDown) {
  // The cases at 0.04 and 0.96 hold the two roundings apart: 0.4 tenths gives no mark yet 4%, and
  // 9.6 tenths gives a full bar yet 96%.
  struct Case {
    double fraction;
    std::string bar;
  };
  for (const Case& c : std::vector<Case>{{0, "[----------]   0%"},
                                         {0.04, "[----------]   4%"},
                                         {0.25, "[###-------]  25%"},
                                         {0.5, "[#####-----]  50%"},
                                         {0.96, "[##########]  96%"},
                                         {1, "[##########] 100%"}}) {
    EXPECT_EQ(ProgressBar(c.fraction), c.bar) << c.fraction;
  }
}

TEST(BadgesArgs, FlagsHelpAndOperands) {
  // An empty error marks a case that must parse; the others give the whole error text.
  struct Case {
    Args args;
    std::string error;
  };
  const std::string usage = BadgesUsage();
  for (const Case& c : std::vector<Case>{{{"--all", "--json"}, ""},
                                         {{"mine"}, "unexpected \"mine\"\n\n" + usage},
                                         {{"--new"}, "flag provided but not defined: -new"}}) {
    std::ostringstream err;
    auto r = ParseBadgesArgs(c.args, err);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r);
      EXPECT_TRUE((*r)->all && (*r)->json);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Help is a success without options, and its text goes to the stream rather than into an error.
  std::ostringstream help;
  auto h = ParseBadgesArgs(Args{"-help"}, help);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->has_value());
  EXPECT_THAT(help.str(), ::testing::StartsWith(usage));
  EXPECT_THAT(help.str(), HasSubstr("list every level of every badge"));
  EXPECT_THAT(usage, Not(HasSubstr("zumrodrive")));
}

// Four badges: one earned at levels 2 and 3 (five levels), one earned twice
// at one level, one still to earn, and one hidden until earned.
base::Json Catalog() {
  // BadgeCatalog puts the uploader badge ahead of these three, so uploader has index 0 and monthly
  // index 1 in the tests below. The control characters in the texts check that the text output
  // goes through Printable.
  return testing::BadgeCatalog({
      testing::Badge("monthly", "Regular\x1b]0;x\x07", "Use Zumro every week",
                     {testing::BadgeLevel(1, "")}),
      testing::Badge("sharer", "Sharer", "Share \x1b[2Ja link",
                     {testing::BadgeLevel(1, ""), testing::BadgeLevel(2, "Share ten links")}),
      testing::Badge("secret", "Secret", "Hidden", {testing::BadgeLevel(1, "")}, true),
  });
}

base::Json Account() {
  // The four awards make two earned badges in the text, since repeated awards of a badge merge.
  // The progress values give round fractions: 10 of 40 is 25%, 1 of 2 is 50%. The awards fall at
  // ten in the morning UTC, which keeps the expected local dates the same in nearly every time
  // zone.
  return testing::AccountBadges(
      {testing::EarnedBadge("uploader", 2, "2025-03-01T10:00:00Z", true),
       testing::EarnedBadge("uploader", 3, "2025-03-07T10:00:00Z", false),
       testing::EarnedBadge("monthly", 1, "2025-02-01T10:00:00Z", true),
       testing::EarnedBadge("monthly", 1, "2025-02-20T10:00:00Z", true)},
      {testing::BadgeProgress("uploader", 4, 10, 40, "gb"),
       testing::BadgeProgress("sharer", 2, 1, 2, "count")});
}

class RunBadgesTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    // The base class goes first: the lines below need its service_ and session_.
    SignedInTest::SetUp();
    service_.SetBadgeCatalog(Catalog());
    service_.SetBadges(kEmail, Account());
    cache_ = std::make_unique<apiv2::BadgeCache>(session_->client(), tmp_.Join("badges"));
  }

  base::Status Run(BadgesOpts o) {
    // Cleared so that a test with several runs sees only the last one's output.
    out_.str("");
    return RunBadges(ctx_, *session_, *cache_, o, out_);
  }

  // Declared before cache_, so that the folder outlives the cache that uses it.
  base::testing::TempDir tmp_;
  std::unique_ptr<apiv2::BadgeCache> cache_;
  std::ostringstream out_;
};

TEST_F(RunBadgesTest, EarnedThenStillToEarn) {
  ASSERT_TRUE(Run({}));
  const std::string text = Squeezed(out_.str());
  // Earned at levels 2 and 3: level 3.
  EXPECT_THAT(text, ::testing::StartsWith("Earned (2)\n  Uploader (Gold) 7 Mar 2025 NEW\n"));
  EXPECT_THAT(text, HasSubstr("    next: [###-------] 25% 10 GB of 40 GB for Platinum \n"));
  // Earned twice at one level: once, with the later date.
  EXPECT_THAT(text, HasSubstr("  Regular?]0;x?"));
  EXPECT_THAT(text, HasSubstr("20 Feb 2025"));
  // This would match the earlier award of 1 February, but not "20 Feb 2025", where a 0 stands
  // before the blank.
  EXPECT_THAT(text, Not(HasSubstr("1 Feb 2025")));
  // The next level's text, the percentage and the amounts.
  EXPECT_THAT(text,
              HasSubstr("\nStill to earn (1)\n  Sharer Share ten links [#####-----] 50% 1 of 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("Secret")));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Level lines belong to --all alone.
  EXPECT_THAT(text, Not(HasSubstr("[x]")));
  EXPECT_EQ(service_.Count("GET", "/badges/catalog"), 1u);
}

TEST_F(RunBadgesTest, AllAddsTheLevelsOfBadgesWithMoreThanOne) {
  ASSERT_TRUE(Run({.all = true}));
  const std::string text = Squeezed(out_.str());
  EXPECT_THAT(text, HasSubstr("    [x] Bronze Upload 10 GB \n    [x] Silver Upload 20 GB \n"
                              "    [x] Gold Upload 30 GB \n    [ ] Platinum Upload 40 GB \n"
                              "    [ ] Diamond Upload 50 GB \n  Regular"));
  EXPECT_THAT(text, HasSubstr("    [ ] Bronze \n    [ ] Silver Share ten links \n"));
  // The one-level badge has none.
  const size_t regular = text.find("Regular");
  // The first level line after Regular must be Sharer's first one. Uploader's Bronze is ticked, so
  // the unticked Bronze can only be Sharer's.
  EXPECT_EQ(text.find("    [", regular), text.find("    [ ] Bronze", regular));
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

TEST_F(RunBadgesTest, NoneEarnedAndTheDescriptionForALevelWithoutText) {
  base::Json account = Account();
  account["earned"] = base::Json::array();
  // Replaces all progress, so Sharer has none left and shows its description, while 1 of 25 gives
  // uploader 4% and an empty bar.
  account["progress"] = {
      {{"id", "uploader"}, {"next_level", 1}, {"current", 1}, {"target", 25}, {"unit", "gb"}}};
  service_.SetBadges(kEmail, account);
  base::Json catalog = Catalog();
  // Without a text for level 1, uploader's line has to fall back to its description, "Upload
  // files".
  catalog["badges"][0]["levels"][0]["text"] = "";
  service_.SetBadgeCatalog(catalog);
  ASSERT_TRUE(Run({}));
  EXPECT_THAT(out_.str(), ::testing::StartsWith(
                              "No badges yet. Keep using Zumro: your first ones are close.\n\n"
                              "Still to earn (3)\n  Uploader"));
  EXPECT_THAT(out_.str(), HasSubstr("Upload files"));
  EXPECT_THAT(Squeezed(out_.str()), HasSubstr("[----------] 4% 1 GB of 25 GB\n"));
  EXPECT_THAT(out_.str(), HasSubstr("Share ?[2Ja link"));
}

TEST_F(RunBadgesTest, JSONFormsAndTheCatalogLeftAlone) {
  ASSERT_TRUE(Run({.json = true}));
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"catalog_version", "earned", "progress", "evaluated_at"}));
  // JSON keeps all four awards, which the text output merges into two badges.
  EXPECT_EQ((*j)["earned"].size(), 4u);
  // These two checks must come before the run with --all, which does read the catalog.
  EXPECT_EQ(service_.Count("GET", "/badges/catalog"), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("badges")));

  ASSERT_TRUE(Run({.all = true, .json = true}));
  j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  keys.clear();
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "catalog"}));
  // The control characters survive in JSON; only the text output replaces them.
  EXPECT_EQ((*j)["catalog"]["badges"][1]["name"], "Regular\x1b]0;x\x07");
}

TEST_F(RunBadgesTest, ACatalogOutOfReachFailsWithoutACopy) {
  // This run leaves a copy of the catalog in cache_'s folder before the service is set to answer
  // 503.
  ASSERT_TRUE(Run({}));
  service_.Script("GET", "/badges/catalog",
                  testbed::AccountService::ProblemReply(503, "unavailable"));
  // A second folder with no copy in it, so this cache has to ask the service.
  base::testing::TempDir other;
  apiv2::BadgeCache empty(session_->client(), other.Join("badges"));
  out_.str("");
  EXPECT_FALSE(RunBadges(ctx_, *session_, empty, {}, out_));
  // The copy on disk serves when it is fresh.
  ASSERT_TRUE(Run({}));
  EXPECT_THAT(out_.str(), HasSubstr("Earned (2)"));
}

}  // namespace
}  // namespace zumro::cli
