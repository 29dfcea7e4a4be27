/*
 * Checks how errors combine and are found again: trees are built with Wrap, Join and payloads,
 * then searched with Is, As and ErrnoOf. kErrFixed is the instance that identity checks compare
 * against.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zumro::base {
namespace {

const Error kErrFixed{"fixed thing"};

struct Pending {
  int files = 0;
};

TEST(ErrorTest, WrapKeepsCauseAndPrefixesText) {
  Error e = Wrap(Wrap(kErrFixed, "inner"), "outer");
  EXPECT_EQ(e.Text(), "outer: inner: fixed thing");
  EXPECT_TRUE(Is(e, kErrFixed));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "inner: fixed thing");
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  // Equal text is not enough: this constructor makes a representation of its own, while the copy
  // below shares that of kErrFixed.
  Error same_text{"fixed thing"};
  EXPECT_FALSE(Is(same_text, kErrFixed));
  EXPECT_FALSE(Is(kErrFixed, same_text));
  Error copy = kErrFixed;
  EXPECT_TRUE(Is(copy, kErrFixed));
}

TEST(ErrorTest, JoinedTextsAndLookups) {
  Error typed = Error::WithPayload("3 files pending", Pending{3});
  Error j = Join({Error("first"), Wrap(typed, "quit"), kErrCanceled});
  EXPECT_EQ(j.Text(), "first\nquit: 3 files pending\ncontext canceled");
  EXPECT_TRUE(Is(j, kErrCanceled));
  EXPECT_FALSE(Is(j, kErrDeadlineExceeded));
  // The search goes from the wrap to j, passes "first" and finds Pending behind "quit". The
  // pointer outlives the temporary wrap because j still holds the payload.
  const Pending* p = As<Pending>(Wrap(j, "stop"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->files, 3);
  EXPECT_EQ(As<int>(j), nullptr);
}

TEST(ErrorTest, PayloadBehindAWrapWithCause) {
  // The text is given in full, so the cause adds nothing to it.
  Error e = Error::WithPayload("remote failed: boom", Pending{7}, kErrFixed);
  EXPECT_TRUE(Is(e, kErrFixed));
  EXPECT_EQ(As<Pending>(Wrap(e, "call"))->files, 7);
}

TEST(ErrorTest, SystemErrors) {
  Error e = Wrap(PathError("mkdir", "/x/y", ENOENT), "create /x/y");
  EXPECT_EQ(e.Text(), "create /x/y: mkdir /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_EQ(ErrnoOf(SysErr("bind", EADDRINUSE)), EADDRINUSE);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

TEST(ErrorTest, ResultAndStatus) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(f(false).error().Text(), "nope");
  Status s = Fail(kErrFixed);
  EXPECT_TRUE(Is(s.error(), kErrFixed));
}

}  // namespace
}  // namespace zumro::base
