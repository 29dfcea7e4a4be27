/*
 * Pins the exact wording users see, without any window or service. Errors are built by hand,
 * mostly wrapped once, to check that the rules look through the wrapping and apply in order. The
 * upload tests then follow the numbers from queue items to an error payload, and from a payload to
 * the finished question.
 */
#include "app/texts.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "zumro/storage.h"

namespace zumro::app {
namespace {

TEST(Friendly, FirstRuleThatMatches) {
  const base::Error pending = agent::PendingUploadsError(3, 2'500'000);
  const base::Error terms = base::Error::WithPayload(
      "terms", apiv2::Problem{.status = 403, .code = "terms_required", .title = "Accept"});
  // Carries the same payload type as the terms error but another code, so it must not get the
  // terms sentence.
  const base::Error other_problem =
      base::Error::WithPayload("plan: nope", apiv2::Problem{.status = 404, .code = "not_found"});
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // Wrapped cases check that the added context, such as "sign in", does not reach the user. The
  // case with a problem over a deadline has two candidates: its code is not terms_required, so the
  // search goes on and finds the deadline in its cause. Cancellation has no rule and keeps its own
  // text.
  const std::vector<Case> cases = {
      {"bad credentials, wrapped", base::Wrap(zumro::kErrBadCredentials, "sign in"),
       "That email and password don't match a Zumro account. Check them and try again. If you "
       "just created your account, open the confirmation email first."},
      {"pending uploads, wrapped: only its own text", base::Wrap(pending, "log out"),
       pending.Text()},
      {"terms required, wrapped", base::Wrap(terms, "badges"),
       "accept Zumro's Terms of Service and Privacy Policy first: Settings > Review terms"},
      {"another problem goes on to its text", other_problem, "plan: nope"},
      {"another problem over a deadline",
       base::Error::WithPayload("slow", apiv2::Problem{.code = "x"}, base::kErrDeadlineExceeded),
       "Zumro took too long to answer. Check your internet connection and try again."},
      {"deadline, wrapped", base::Wrap(base::kErrDeadlineExceeded, "sign in"),
       "Zumro took too long to answer. Check your internet connection and try again."},
      {"cancelled is its own text", base::kErrCanceled, "context canceled"},
      {"anything else", base::Error("enter your Zumro email and password"),
       "enter your Zumro email and password"},
  };
  // EXPECT lets the loop continue after a mismatch, and the name tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(Friendly(c.err), c.want) << c.name;
}

TEST(PendingErr, CountsAndSums) {
  // An empty queue must give no error at all, not one that counts zero files.
  EXPECT_FALSE(PendingErr({}).has_value());
  auto err =
      PendingErr({{.name = "a", .size = 1}, {.name = "b", .size = 2}, {.name = "c", .size = 3}});
  ASSERT_TRUE(err.has_value());
  const auto* p = base::As<agent::PendingUploads>(*err);
  // ASSERT stops the test here, because the next lines dereference the pointer.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->files, 3);
  EXPECT_EQ(p->bytes, 6);
}

TEST(AskPendingTexts, QuitUpdateAndLogOut) {
  // The size is printed in decimal units: 2,500,000 bytes read as "2.5 MB".
  const agent::PendingUploads three{.files = 3, .bytes = 2'500'000};
  const PendingQuestion quit = AskPendingTexts(three, PendingAction::kQuit);
  EXPECT_EQ(quit.text,
            "3 file(s) (2.5 MB) haven't finished uploading to Zumro yet.\n\nIf you quit now, "
            "nothing is lost: they stay on this computer and finish uploading automatically the "
            "next time Zumro Drive starts.");
  EXPECT_EQ(quit.upload_first, "Upload now, then quit");
  EXPECT_EQ(quit.second, "Quit now, upload later");
  EXPECT_EQ(quit.cancel, "Cancel");

  const PendingQuestion update = AskPendingTexts(three, PendingAction::kInstallUpdate);
  EXPECT_EQ(update.upload_first, "Upload now, then install the update");
  // Only the first letter is raised; the rest of the phrase stays as it is.
  EXPECT_EQ(update.second, "Install the update now, upload later");
  // A fragment is enough here, since the text differs from the quit question only in the phrase.
  EXPECT_NE(update.text.find("If you install the update now, nothing is lost"), std::string::npos);

  const PendingQuestion logout = AskPendingTexts(three, PendingAction::kLogout);
  // The whole text is compared, so the promise that nothing is lost cannot slip into the logout
  // question.
  EXPECT_EQ(logout.text,
            "3 file(s) (2.5 MB) haven't finished uploading to Zumro yet.\n\nLogging out removes "
            "this account's cached files from this computer, so files that haven't uploaded would "
            "be lost.");
  EXPECT_EQ(logout.upload_first, "Upload now, then log out");
  EXPECT_EQ(logout.second, "Discard them and log out…");
  EXPECT_EQ(DiscardText(3), "3 file(s) will be permanently lost. This cannot be undone.");
}

}  // namespace
}  // namespace zumro::app
