/*
 * Tests the plan command in layers: the argument parser alone, the level and lines of summaries
 * filled in by hand, whole runs against the bed's account service, and the wording of errors. The
 * whole runs go through the fixture's Run, which parses real arguments, captures the output and
 * replaces the browser with a recorder. Changes made to the service last through a test, so the
 * steps inside one build on each other and their order matters.
 */
#include "cli/plan_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/errors.h"
#include "base/fake_clock.h"
#include "cli/testing.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;
using storagelevel::Level;

using testing::kEmail;

// The plan ID may stand before, between or after the flags. Refusals are compared in full,
// including the usage text that follows a misplaced plan ID.
TEST(PlanArgs, PlanIDsAndFlagsInAnyOrder) {
  const std::string usage = PlanUsage();
  struct Case {
    Args args;
    std::string error;  // "" when accepted
    std::string plan_id;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"--upgrade", "plus", "--wait"}, "", "plus"},
      {{"plus", "--upgrade", "--wait"}, "", "plus"},
      {{"--wait", "--upgrade", "plus"}, "", "plus"},
      {{"plus"}, "a plan ID goes with --upgrade\n\n" + usage, ""},
      {{"--upgrade", "plus", "max"}, "a plan ID goes with --upgrade\n\n" + usage, ""},
      {{"--upgrade", "--plans"}, "--upgrade and --plans don't go together", ""},
      {{"--wait"}, "--wait goes with --upgrade", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto r = ParsePlanArgs(c.args, err);
    if (c.error.empty()) {
      // Both layers are checked: r holds a result at all, and *r holds options and not the empty
      // value of a help request.
      ASSERT_TRUE(r && *r) << (r ? "help" : r.error().Text());
      EXPECT_EQ((*r)->plan_id, c.plan_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  std::ostringstream help;
  auto h = ParsePlanArgs(Args{"-h"}, help);
  ASSERT_TRUE(h);
  // Help is a success without options, which is how CmdPlan tells it from a refusal.
  EXPECT_FALSE(h->has_value());
  EXPECT_THAT(help.str(), ::testing::StartsWith(usage));
  EXPECT_THAT(help.str(), HasSubstr("with --upgrade: print the address, don't open it"));
  // Pins the column: 26 characters of command and 15 spaces put the description at column 41.
  EXPECT_THAT(usage, HasSubstr("  roverevodo plan [--json]               show your Zumro plan"));
  EXPECT_THAT(usage, Not(HasSubstr("zumrodrive")));
  std::ostringstream bad;
  auto b = ParsePlanArgs(Args{"--bogus"}, bad);
  ASSERT_FALSE(b);
  // The complaint and the usage go to the stream, apart from the error that is returned.
  EXPECT_THAT(bad.str(), ::testing::StartsWith("flag provided but not defined: -bogus\nUsage:"));
}

// Percentages round down, so 799 of 1000 is 79% and stays below the first warning. A negative
// usage counts as 0% though its bytes are shown as they are, and a zero quota gives no level.
TEST(PlanSummaryLevel, ThresholdsAndTheOverflow) {
  struct Case {
    int64_t used, quota;
    bool known;
    Level level;
    std::string storage_line;  // "" for none
  };
  const std::vector<Case> cases = {
      {799, 1000, true, Level::kOk, "Storage: 799 bytes of 1 KB used (79%)"},
      {800, 1000, true, Level::kWarn80, "Storage: 800 bytes of 1 KB used (80%)"},
      {950, 1000, true, Level::kWarn95, "Storage: 950 bytes of 1 KB used (95%)"},
      {1000, 1000, true, Level::kFull, "Storage: 1 KB of 1 KB used (100%)"},
      {-5, 1000, true, Level::kOk, "Storage: -5 bytes of 1 KB used (0%)"},
      // Near the largest count: the percentage computed without overflowing.
      {INT64_MAX / 10 * 9, INT64_MAX, true, Level::kWarn80, ""},
      {INT64_MAX - 1, INT64_MAX, true, Level::kWarn95, ""},
      {500, 1000, false, Level::kNone, "Storage: 1 KB"},
      {500, 0, true, Level::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    PlanSummary s;
    s.subscription.plan.name = "Plus";
    s.subscription.status = "active";
    s.subscription.quota_bytes = c.quota;
    s.used_bytes = c.used;
    s.usage_known = c.known;
    EXPECT_EQ(s.Level(), c.level);
    const auto lines = s.Lines();
    if (!c.storage_line.empty()) EXPECT_THAT(lines, ::testing::Contains(c.storage_line));
    for (const std::string& l : lines) {
      // Looks for a negative percentage only; the "-5 bytes" of the storage line has no
      // parenthesis before its minus sign.
      EXPECT_EQ(l.find("(-"), std::string::npos) << l;
    }
  }
  PlanSummary near;
  near.subscription.quota_bytes = INT64_MAX;
  near.used_bytes = INT64_MAX / 10 * 9;
  near.usage_known = true;
  // INT64_MAX / 10 drops the remainder, so nine times that is a few bytes short of 90% and rounds
  // down to 89%. Multiplying the usage by 100 first would overflow.
  EXPECT_THAT(near.Lines(), ::testing::Contains(HasSubstr("used (89%)")));
}

class RunPlanTest : public testing::SignedInTest {
 protected:
  // Runs the command as its arguments would, without CmdPlan's session and time limit. The output
  // of the previous run is cleared first, so out_ holds the latest run alone.
  base::Status Run(Args args, PlanEnv env = {}) {
    out_.str("");
    std::ostringstream err;
    auto o = ParsePlanArgs(args, err);
    EXPECT_TRUE(o && *o);
    // Set unless the test brings its own, so that no run here starts a real browser.
    if (!env.open) {
      env.open = [this](std::string_view url) -> base::Status {
        opened_.emplace_back(url);
        return {};
      };
    }
    return RunPlan(ctx_, *session_, out_, **o, env);
  }

  std::ostringstream out_;
  // Addresses given to the default open. Unlike out_ it is not cleared between runs, so its size
  // counts the openings of the whole test.
  std::vector<std::string> opened_;
};

TEST_F(RunPlanTest, SummariesAsLinesAndJSON) {
  // The subscription's own quota counts (the free plan's 5 GB).
  service_.SetUsage(kEmail, 10'000'000'000, 1'000'000'000);
  // The 10 GB in the usage is ignored because the subscription has a quota: 1 GB of 5 GB is 20%.
  // The upgrade hint comes from the free status, not from the level.
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(out_.str(),
            "Plan: Free\n"
            "Storage: 1 GB of 5 GB used (20%)\n"
            "Status: Free plan\n"
            "More space: roverevodo plan --upgrade\n");

  service_.CompletePurchase(kEmail, "plus");
  service_.SetUsage(kEmail, 10'000'000'000, 800'000'000'000);
  ASSERT_TRUE(Run({}));
  EXPECT_THAT(out_.str(),
              HasSubstr("Storage: 800 GB of 1 TB used (80%)\n"
                        "Your Zumro is 80% full. Get more space or tidy up anytime.\n"));
  // At 80% the level alone is enough to bring the hint.
  EXPECT_THAT(out_.str(), HasSubstr("More space: roverevodo plan --upgrade\n"));

  service_.SetUsage(kEmail, 10'000'000'000, 1'000'000'000'000);
  ASSERT_TRUE(Run({"--json"}));
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["used_bytes"], 1'000'000'000'000);
  EXPECT_EQ((*j)["usage_known"], true);
  EXPECT_EQ((*j)["storage_level"], "full");
  EXPECT_EQ((*j)["subscription"]["plan"]["id"], "plus");
  EXPECT_TRUE((*j)["subscription"]["grace_ends_at"].is_null());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The keys come in the order ToJson adds them; sorted by name, storage_level would be first.
  EXPECT_EQ(keys, (std::vector<std::string>{"subscription", "used_bytes", "usage_known",
                                            "storage_level"}));

  // The usage out of reach: no percentage and no level.
  service_.Script("GET", "/account/usage",
                  testbed::AccountService::ProblemReply(503, "unavailable"));
  // The run still succeeds, since only a failed subscription request fails the summary.
  ASSERT_TRUE(Run({"--json"}));
  j = base::ParseJson(out_.str());
  EXPECT_EQ((*j)["usage_known"], false);
  EXPECT_FALSE(j->contains("storage_level"));
}

TEST_F(RunPlanTest, PlansOnOffer) {
  ASSERT_TRUE(Run({"--plans"}));
  // The ID is padded to 12 characters and the name to 8, each followed by one space.
  EXPECT_THAT(out_.str(), HasSubstr("free         Free     free\n"));
  EXPECT_THAT(out_.str(), HasSubstr("plus         Plus     monthly\n"));
  ASSERT_TRUE(Run({"--plans", "--json"}));
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j && j->is_array());
  EXPECT_EQ((*j)[1]["id"], "plus");

  // Text from the service is shown harmlessly.
  service_.SetPlans(
      base::Json::parse(R"([{"id":"x\u001b]0;t\u0007","name":"N","period":"year"}])"));
  ASSERT_TRUE(Run({"--plans"}));
  // Each control character becomes one "?", and the padding is counted on the replaced text: 7
  // characters, then 5 to fill the column and the separating space.
  EXPECT_EQ(out_.str(), "x?]0;t?      N        yearly\n");
}

TEST_F(RunPlanTest, UpgradeOpensPrintsOrGivesTheRecord) {
  ASSERT_TRUE(Run({"--upgrade", "plus", "--no-browser"}));
  // Drops the newline after the address.
  const std::string url = out_.str().substr(0, out_.str().size() - 1);
  EXPECT_THAT(url, ::testing::StartsWith("https://"));
  EXPECT_EQ(out_.str().find('\n'), out_.str().size() - 1) << "the address alone";
  EXPECT_TRUE(opened_.empty());

  ASSERT_TRUE(Run({"--upgrade", "plus"}));
  // One opening and not two, as the --no-browser run before it added none.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(out_.str(), opened_[0] + "\n");

  // The run has to succeed although the opening fails; only the extra line tells the user.
  ASSERT_TRUE(Run({"--upgrade"}, PlanEnv{.open = [](std::string_view) -> base::Status {
                    return base::Fail("exec: \"xdg-open\": executable file not found in $PATH");
                  }}));
  EXPECT_THAT(out_.str(),
              HasSubstr("\nOpen that address in your browser to upgrade (it works for 15 "
                        "minutes).\n"));

  // Returns at once despite --wait. A "Waiting" line in the output would keep it from parsing as
  // JSON.
  ASSERT_TRUE(Run({"--upgrade", "--json", "--wait"}));
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->contains("url") && j->contains("expires_at"));
  EXPECT_EQ(j->size(), 2u);
}

TEST_F(RunPlanTest, WaitEndsWithThePurchaseAfterTheCursorOnly) {
  // Bought before the wait began: not this purchase.
  service_.CompletePurchase(kEmail, "plus");
  // The change lies before the cursor, so the wait runs into its limit, cut to 300 ms here because
  // it is real time that passes.
  auto st = Run({"--upgrade", "plus", "--wait"}, PlanEnv{.wait_for = 300ms, .poll = 20ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "no purchase arrived in 30 minutes; run `roverevodo plan` later to check");

  // Bought once the page is open.
  PlanEnv env{.open = [this](std::string_view) -> base::Status {
                service_.CompletePurchase(kEmail, "plus");
                return {};
              },
              .wait_for = 60s,
              .poll = 20ms};
  ASSERT_TRUE(Run({"--upgrade", "plus", "--wait"}, env));
  EXPECT_THAT(out_.str(), HasSubstr("Waiting for your purchase to go through\u2026\n"
                                    "Your plan changed:\nPlan: Plus"));
}

// A known code puts its words before the service's title; any other code, like "other" here,
// leaves the text as it was.
TEST(PlanErrors, ByProblemCode) {
  struct Case {
    std::string code, prefix;
  };
  for (const Case& c :
       std::vector<Case>{{"billing_disabled", "upgrades are paused right now; try again later: "},
                         {"session_revoked", "Zumro Drive could not sign in: "},
                         {"invalid_credentials", "Zumro Drive could not sign in: "},
                         {"other", ""}}) {
    const base::Error p = apiv2::ProblemError({.status = 400, .code = c.code, .title = "No."});
    EXPECT_EQ(PlanErr(p).Text(), c.prefix + "No.") << c.code;
  }
}

}  // namespace
}  // namespace zumro::cli
