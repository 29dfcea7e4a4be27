/*
 * Checks the texts of the account errors and that their payloads and causes can be found again.
 * Errors are built directly, with no service involved, wrapped or nested, and then searched by
 * type, by cause and by code.
 */
#include "apiv2/errors.h"

#include <gtest/gtest.h>

namespace zumro::apiv2 {
namespace {

// Covers each step of the wording: detail before title before the status line, then the action.
// The 403 case has its action already inside the detail, so nothing is added and the final full
// stop stays. ProblemError must give the same text as the Problem itself.
TEST(ProblemTest, Text) {
  struct Case {
    Problem problem;
    const char* want;
  };
  const Case cases[] = {
      {{.status = 400, .code = "c", .title = "Title", .detail = "Detail."}, "Detail."},
      {{.status = 400, .code = "c", .title = "Title"}, "Title"},
      {{.status = 418, .code = "teapot"}, "Zumro answered 418 (teapot)"},
      {{.status = 0}, "Zumro answered 0 ()"},
      {{.status = 401, .code = "c", .title = "Wrong password", .action = "Try again."},
       "Wrong password. Try again."},
      {{.status = 429, .code = "c", .detail = "Slow down...", .action = "Wait a minute."},
       "Slow down. Wait a minute."},
      {{.status = 403,
        .code = "c",
        .detail = "Run `roverevodo login` to sign in again.",
        .action = "`roverevodo login`"},
       "Run `roverevodo login` to sign in again."},
      {{.status = 418, .code = "teapot", .action = "Use a kettle."},
       "Zumro answered 418 (teapot). Use a kettle."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.problem.Text(), c.want);
    EXPECT_EQ(ProblemError(c.problem).Text(), c.want);
  }
}

TEST(ErrorsTest, UnreachableKeepsItsCause) {
  const base::Error cause = base::Wrap(base::kErrCanceled, R"(Get "http://x/v2/me")");
  const base::Error err = UnreachableError(cause, "https://dash.example/recovery/");
  EXPECT_EQ(err.Text(),
            "Zumro's account service can't be reached right now (Get \"http://x/v2/me\": context "
            "canceled). You can also do this on the Zumro dashboard: "
            "https://dash.example/recovery/");
  // The cancellation sits two levels down, behind the Unreachable and the wrapped request line,
  // and must still be found.
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  const Unreachable* u = base::As<Unreachable>(err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->fallback, "https://dash.example/recovery/");
  // SameAs asks for the very same error, not just one with an equal text.
  EXPECT_TRUE(u->err.SameAs(cause));
}

TEST(ErrorsTest, InvalidInputIsItsSentence) {
  const base::Error err = InvalidInputError("Enter your name.");
  EXPECT_EQ(err.Text(), "Enter your name.");
  ASSERT_NE(base::As<InvalidInput>(err), nullptr);
  EXPECT_EQ(base::As<InvalidInput>(err)->sentence, "Enter your name.");
}

TEST(ErrorsTest, IsCode) {
  const base::Error not_found = ProblemError({.status = 404, .code = "not_found"});
  const base::Error unavailable =
      UnreachableError(ProblemError({.status = 503, .code = "unavailable"}), "https://d");
  // The outer Problem decides, not the one behind it.
  const base::Error outer = base::Error::WithPayload("outer", Problem{.code = "outer"}, not_found);

  EXPECT_TRUE(IsCode(not_found, "not_found"));
  // Codes are compared exactly: a trailing blank or a change of case is a different code.
  EXPECT_FALSE(IsCode(not_found, "not_found "));
  EXPECT_FALSE(IsCode(not_found, "NOT_FOUND"));
  EXPECT_TRUE(IsCode(base::Wrap(not_found, "share"), "not_found"));
  EXPECT_TRUE(IsCode(unavailable, "unavailable"));
  EXPECT_TRUE(IsCode(outer, "outer"));
  EXPECT_FALSE(IsCode(outer, "not_found"));
  // The text alone doesn't count; without a Problem payload there is no code to match.
  EXPECT_FALSE(IsCode(base::Error("not_found"), "not_found"));
  // A success has no error to look into, so the overload for results has to answer false before
  // calling error().
  EXPECT_FALSE(IsCode(base::Status(), "not_found"));
  EXPECT_TRUE(IsCode(base::Status(base::Fail(not_found)), "not_found"));
}

}  // namespace
}  // namespace zumro::apiv2
