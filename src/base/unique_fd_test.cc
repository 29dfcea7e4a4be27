#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace zumro::base {
namespace {

// Whether fd is an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor; the tests watch what happens to it.
int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesWhatItHoldsWhenItGoes) {
  const int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.Get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(UniqueFd());
  EXPECT_FALSE(UniqueFd(-1));
}

TEST(UniqueFdTest, ReleaseHandsItOverOpen) {
  const int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.Release(), raw);
    EXPECT_FALSE(fd);
  }
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(UniqueFdTest, MovesAndResetsCloseEachDescriptorOnce) {
  const int a = OpenNull();
  const int b = OpenNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  UniqueFd first(a);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.Get(), a);

  // Taking another's descriptor closes the one held before.
  UniqueFd third(b);
  second = std::move(third);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_EQ(second.Get(), b);
  second = std::move(second);
  EXPECT_TRUE(IsOpen(b));

  // Resetting to the same number keeps it open; to nothing closes it.
  second.Reset(b);
  EXPECT_TRUE(IsOpen(b));
  second.Reset();
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace zumro::base
