/*
 * Pins the exact text of log records by comparing whole lines, final newline included, so a
 * changed order, quote or digit fails. The cases build records from a fixed time, a level, a
 * message and key-value pairs. Between them they cover level parsing, the choice between raw and
 * quoted text, the hiding of secrets and the UTC time text that backup file names also use.
 */
#include "logging/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace zumro::logging {
namespace {

using namespace std::chrono_literals;

// 2026-12-18T19:30:00.123456789Z
const base::Time kT = base::Time::FromUnix(1797622200, 123456789);

// Nothing is trimmed or guessed: " debug" with its leading space and "warning" fall back to info,
// just as the empty text does.
TEST(ParseLevelTest, NamesInAnyCaseElseInfo) {
  struct Case {
    std::string_view text;
    Level want;
  };
  const Case cases[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"error", Level::kError},  {"DEBUG", Level::kDebug}, {"Warn", Level::kWarn},
      {"ERROR", Level::kError},  {"", Level::kInfo},       {"verbose", Level::kInfo},
      {"warning", Level::kInfo}, {" debug", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

// A wrapped error prints its outer text first and is quoted for its spaces, while /x stays bare.
// The leading time is cut to milliseconds, yet a whole second still shows .000.
TEST(RecordTest, LeadingKeysThenPairsInOrder) {
  base::Error err = base::Wrap(base::Error("exit status 1"), "rclone exited");
  EXPECT_EQ(FormatRecord(kT, Level::kWarn, "mount failed", {{{"err", err}, {"path", "/x"}}}),
            "time=2026-12-18T19:30:00.123Z level=WARN msg=\"mount failed\" "
            "err=\"rclone exited: exit status 1\" path=/x\n");
  EXPECT_EQ(FormatRecord(base::Time::FromUnix(1797622200, 0), Level::kDebug, "started", {}),
            "time=2026-12-18T19:30:00.000Z level=DEBUG msg=started\n");
}

TEST(RecordTest, AwkwardValuesAreQuotedOthersRaw) {
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  const std::string newline = "two\nlines";
  const base::Secret secret{"hunter 2"};
  // The raw literals show the characters expected in the line: the newline case wants a backslash
  // and an n, not a line break. A backslash alone brings no quotes. The uint case is 2^64 - 1,
  // which a signed conversion would print as -1.
  const Case cases[] = {
      {"newline", newline, R"("two\nlines")"},
      {"quote", "say \"hi\"", R"("say \"hi\"")"},
      {"empty", "", R"("")"},
      {"equals", "a=b", R"("a=b")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"control", std::string_view("a\x01", 2), R"("a\x01")"},
      {"nbsp", "a\u00a0b", R"("a\u00a0b")"},
      {"bad utf-8", "a\xff", R"("a\xff")"},
      {"plain", "rclone", "rclone"},
      {"backslash", R"(C:\dir)", R"(C:\dir)"},
      {"unicode", "café→x", "café→x"},
      {"secret", secret, "[redacted]"},
      {"int", -42, "-42"},
      {"uint", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"bool", true, "true"},
      {"double", 1.5, "1.5"},
      {"duration", 90s, "1m30s"},
      {"short duration", 750ms, "750ms"},
      {"time", kT, "2026-12-18T19:30:00.123456789Z"},
      {"error", base::Error("boom"), "boom"},
  };
  for (const auto& c : cases) {
    std::string line = FormatRecord(kT, Level::kInfo, "m", {{{"k", c.value}}});
    EXPECT_EQ(line, "time=2026-12-18T19:30:00.123Z level=INFO msg=m k=" + c.want + "\n") << c.name;
  }
}

TEST(RecordTest, SecretTextNeverAppears) {
  base::Secret secret{"hunter2"};
  std::string line = FormatRecord(kT, Level::kInfo, "sign in", {{{"password", secret}}});
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // The key must still be there, so leaving out the whole pair would not pass.
  EXPECT_NE(line.find("password=[redacted]"), std::string::npos) << line;
}

TEST(RecordTest, MessagesAndKeysAreQuotedAlike) {
  EXPECT_EQ(FormatRecord(kT, Level::kError, "", {{{"odd key", "v"}}}),
            "time=2026-12-18T19:30:00.123Z level=ERROR msg=\"\" \"odd key\"=v\n");
  EXPECT_EQ(FormatRecord(kT, Level::kInfo, "line\r\nbreak", {}),
            "time=2026-12-18T19:30:00.123Z level=INFO msg=\"line\\r\\nbreak\"\n");
}

TEST(RecordTest, FormatUTCMillis) {
  EXPECT_EQ(FormatUTCMillis(kT, ':'), "2026-12-18T19:30:00.123");
  EXPECT_EQ(FormatUTCMillis(kT, '-'), "2026-12-18T19-30-00.123");
  // The offset a time carries does not change the UTC text.
  EXPECT_EQ(FormatUTCMillis(kT.WithOffset(3600), ':'), "2026-12-18T19:30:00.123");
  // One nanosecond before the epoch: the fraction counts forward from second -1 and is cut, since
  // rounding up would give 1970.
  EXPECT_EQ(FormatUTCMillis(base::Time::FromUnix(-1, 999'999'999), ':'), "1969-12-31T23:59:59.999");
  EXPECT_EQ(FormatUTCMillis(base::Time::FromUnix(951782400, 0), ':'), "2000-02-29T00:00:00.000");
}

}  // namespace
}  // namespace zumro::logging
