/*
 * Checks, without any server, the container name, the remote's path and the environment lines that
 * an Account yields.
 */
#include "zumro/storage.h"

#include <gtest/gtest.h>

namespace zumro::zumro {
namespace {

TEST(AccountTest, RcloneEnvIsSixLinesInOrder) {
  Account a{"ann+box@mail.example", base::Secret("pa ss=word")};
  EXPECT_EQ(a.Container(), "ann+box@mail.example");
  EXPECT_EQ(a.Remote(), "zumro:ann+box@mail.example");
  std::vector<std::string> want = {
      "RCLONE_CONFIG_ZUMRO_TYPE=swift",     "RCLONE_CONFIG_ZUMRO_USER=ann+box@mail.example",
      "RCLONE_CONFIG_ZUMRO_KEY=pa ss=word", "RCLONE_CONFIG_ZUMRO_AUTH=https://id.example/v2.0/",
      "RCLONE_CONFIG_ZUMRO_TENANT=storage", "RCLONE_CONFIG_ZUMRO_AUTH_VERSION=2",
  };
  // The password's space and = and the address's final slash must come through unchanged, without
  // quoting.
  EXPECT_EQ(a.RcloneEnv("https://id.example/v2.0/"), want);
  EXPECT_EQ(Account{}.RcloneEnv("").size(), 6u);
}

}  // namespace
}  // namespace zumro::zumro
