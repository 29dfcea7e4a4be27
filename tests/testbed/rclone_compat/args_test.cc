/*
 * Checks the command-line functions with tables of inputs and expected results, without starting a
 * process or opening a socket. The cases concentrate on the edges: joined and separate values,
 * names that merely begin like a known flag, the first and last valid port, and hosts just outside
 * loopback. Loops label their failures with the case, since one assertion serves many inputs.
 */
#include "testbed/rclone_compat/args.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zumro::testbed::compat {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

TEST(ParseRcdArgsTest, TakesTheAddressAndDropsTheRotationFlags) {
  struct Case {
    const char* name;
    Args in;
    std::string addr;
    Args passed;
  };
  // The look-alike case guards the test for '=' right after the name: with a bare prefix match
  // "--rc-addrx=1" would be taken as an address. In the last case the rotation flag's name is
  // consumed as the address and must not be matched again.
  const Case cases[] = {
      {"the program's arguments",
       {"--rc-addr", "unix:///run/r.sock", "--config", "c.conf", "--log-file", "r.log",
        "--log-file-max-size", "10M", "--log-file-max-backups", "5", "--user-agent", "UA/1"},
       "unix:///run/r.sock",
       {"--config", "c.conf", "--log-file", "r.log", "--user-agent", "UA/1"}},
      {"joined values, any values",
       {"--log-file-max-size=1G", "--rc-addr=127.0.0.1:9", "--log-file-max-backups=0", "-v"},
       "127.0.0.1:9",
       {"-v"}},
      {"no address: rclone's default", {"--config", "x"}, "localhost:5572", {"--config", "x"}},
      {"look-alike flags pass",
       {"--rc-addrx=1", "--log-file=f", "--log-file-max-sizes", "2"},
       "localhost:5572",
       {"--rc-addrx=1", "--log-file=f", "--log-file-max-sizes", "2"}},
      {"a value that looks like a flag is a value",
       {"--rc-addr", "--log-file-max-size", "--x"},
       "--log-file-max-size",
       {"--x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRcdArgs(c.in);
    // ASSERT_TRUE leaves the test on failure, so the lines below never read the value of a failed
    // result.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->rc_addr, c.addr);
    EXPECT_THAT(got->passed, ElementsAreArray(c.passed));
  }
}

TEST(ParseRcdArgsTest, RefusesMissingValuesAndSecondAddresses) {
  struct Case {
    Args in;
    const char* error;
  };
  // "a:1" and "b:2" are no addresses ParseListenAddr would take; ParseRcdArgs does not look into
  // the value, so the error is about the second flag alone.
  const Case cases[] = {
      {{"--config", "c", "--rc-addr"}, "flag needs an argument: --rc-addr"},
      {{"--log-file-max-backups"}, "flag needs an argument: --log-file-max-backups"},
      {{"--rc-addr", "a:1", "--rc-addr=b:2"}, "one --rc-addr only"},
  };
  for (const Case& c : cases) {
    auto got = ParseRcdArgs(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
  }
}

TEST(UnknownFlagTest, TheFirstRotationFlagBefore171) {
  const Args program = {
      "--rc-addr", "unix:///r.sock",         "--log-file", "r.log", "--log-file-max-size",
      "10M",       "--log-file-max-backups", "5"};
  struct Case {
    const char* version;
    Args args;
    std::optional<std::string> want;
  };
  // The 1.67.0 case gives the backups flag first to show that the order of the arguments decides,
  // and that the name comes back without its "=5".
  const Case cases[] = {
      {"1.71.0", program, std::nullopt},
      {"1.70.0", program, "--log-file-max-size"},
      {"1.67.0", {"--log-file-max-backups=5", "--log-file-max-size=1M"}, "--log-file-max-backups"},
      {"1.70.0", {"--log-file", "r.log", "--log-file-max-sizes", "1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.version);
    ASSERT_TRUE(v);
    EXPECT_EQ(UnknownFlag(c.args, *v), c.want) << c.version;
  }
}

TEST(RealRcdArgvTest, PutsTheRealPortFirst) {
  // The unix address is set to show that it does not reach the real rclone's arguments.
  RcdArgs args{.rc_addr = "unix:///s", .passed = {"--config", "c"}};
  EXPECT_THAT(
      RealRcdArgv("/usr/bin/rclone", args, 40123),
      ElementsAre("/usr/bin/rclone", "rcd", "--rc-addr", "127.0.0.1:40123", "--config", "c"));
}

TEST(ParseListenAddrTest, UnixSocketsAndLoopbackTcp) {
  auto unix = ParseListenAddr("unix:///tmp/x/rclone.sock");
  ASSERT_TRUE(unix) << unix.error().Text();
  EXPECT_TRUE(unix->unix_socket);
  EXPECT_EQ(unix->path, "/tmp/x/rclone.sock");

  struct Tcp {
    const char* in;
    const char* host;
    int port;
  };
  for (const Tcp& c : {Tcp{"127.0.0.1:5572", "127.0.0.1", 5572}, Tcp{"localhost:1", "127.0.0.1", 1},
                       Tcp{"127.1.2.3:65535", "127.1.2.3", 65535}}) {
    auto got = ParseListenAddr(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_FALSE(got->unix_socket);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }

  // The entries fail at different checks: an empty path, no colon, a port out of range or with a
  // letter behind it, an IPv4 address outside 127, and hosts that inet_pton cannot read, the empty
  // one among them.
  for (const char* bad :
       {"unix://", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:5x", "0.0.0.0:5572",
        ":5572", "10.0.0.1:80", "example.com:80", "127.0.0.1.5:80"}) {
    EXPECT_FALSE(ParseListenAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace zumro::testbed::compat
