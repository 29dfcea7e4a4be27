/*
 * Pins the state file's format byte for byte, the way back from it, the errors of loading and the
 * sentences shown for a revert. FullState and kFullFile describe the same state, once as a value
 * and once as text, so a new field has to be added to both. GoldenBytes encodes the value and
 * compares it with the text; LoadHealth goes the other way, through a real file in a temporary
 * folder.
 */
#include "update/health_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing.h"
#include "base/timefmt.h"

namespace zumro::update {
namespace {

using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// For literals in the tests: value() is taken without a check, so the text must be a valid RFC
// 3339 time.
base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Every field set, so that every key is written.
HealthState FullState() {
  HealthState s;
  s.current = Installer{.version = "3.2.3",
                        .path = "/c/updates/rollback/3.2.3-roverevodo-3.2.3.deb",
                        .sha256 = std::string(64, 'a'),
                        .kind = "deb"};
  // The two installers differ in version, path and digest, so a decoder that mixed up installer
  // and previous would be noticed. The digest in capital letters shows that its case is carried
  // through unchanged.
  s.pending = PendingVerification{.version = "3.2.4",
                                  .from = "3.2.3",
                                  .installer = Installer{.version = "3.2.4",
                                                         .path = "/c/updates/roverevodo-3.2.4.deb",
                                                         .sha256 = std::string(64, 'B'),
                                                         .kind = "deb"},
                                  .previous = s.current,
                                  .since = At("2025-06-01T10:00:00.5Z"),
                                  .reverting = true};
  s.running = true;
  s.started_at = At("2025-06-01T10:05:00Z");
  s.version = "3.2.4";
  s.crashes = {At("2025-06-01T10:01:00Z"), At("2025-06-01T10:02:00.25Z")};
  s.blocked = {"3.2.4"};
  Revert r;
  r.from = "3.2.4";
  r.to = "3.2.3";
  r.at = At("2025-06-01T10:05:00Z");
  r.reason = "Zumro Drive 3.2.4 stopped unexpectedly 3 times within 15m0s of being installed";
  r.error = "automatic install is not supported for this platform";
  r.notified = true;
  r.reported = true;
  s.reverts = {r};
  return s;
}

// Compared byte for byte: indentation, key order and the missing newline after the last brace all
// count. An editor that reformats this text breaks the test.
constexpr char kFullFile[] = R"({
  "current": {
    "version": "3.2.3",
    "path": "/c/updates/rollback/3.2.3-roverevodo-3.2.3.deb",
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "kind": "deb"
  },
  "pending": {
    "version": "3.2.4",
    "from": "3.2.3",
    "installer": {
      "version": "3.2.4",
      "path": "/c/updates/roverevodo-3.2.4.deb",
      "sha256": "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
      "kind": "deb"
    },
    "previous": {
      "version": "3.2.3",
      "path": "/c/updates/rollback/3.2.3-roverevodo-3.2.3.deb",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "kind": "deb"
    },
    "since": "2025-06-01T10:00:00.5Z",
    "reverting": true
  },
  "running": true,
  "started_at": "2025-06-01T10:05:00Z",
  "version": "3.2.4",
  "crashes": [
    "2025-06-01T10:01:00Z",
    "2025-06-01T10:02:00.25Z"
  ],
  "blocked": [
    "3.2.4"
  ],
  "reverts": [
    {
      "from": "3.2.4",
      "to": "3.2.3",
      "at": "2025-06-01T10:05:00Z",
      "reason": "Zumro Drive 3.2.4 stopped unexpectedly 3 times within 15m0s of being installed",
      "error": "automatic install is not supported for this platform",
      "notified": true,
      "reported": true
    }
  ]
})";

// Each case runs both ways. The exact bytes guard the format for files already on disk, and
// decoding them again shows that every key left out comes back as the default it stood for.
TEST(HealthFileTest, GoldenBytes) {
  struct Case {
    std::string name;
    HealthState state;
    std::string file;
  };
  HealthState pending_only;
  // emplace() gives a record with default fields; only the three keys that are written for every
  // pending update are then filled in.
  pending_only.pending.emplace();
  pending_only.pending->version = "3.2.4";
  pending_only.pending->from = "3.2.3";
  pending_only.pending->since = At("2025-06-01T10:00:00Z");
  HealthState stopped;
  // 12:00 at +02:00 is 10:00 in UTC, which is what the expected text holds. Without UTC() the
  // offset would be written as it is, as the next test shows.
  stopped.started_at = At("2025-06-01T12:00:00+02:00").UTC();
  // at stays the zero time, which is still written, as year 1; error, notified and reported are
  // unset and must leave no key.
  Revert plain;
  plain.from = "3.2.4";
  plain.to = "3.2.3";
  plain.reason = "r";
  stopped.reverts.push_back(plain);
  const Case cases[] = {
      {"empty", {}, "{\n  \"running\": false,\n  \"started_at\": \"0001-01-01T00:00:00Z\"\n}"},
      {"full", FullState(), kFullFile},
      // Optional installers and false flags are left out.
      {"pending without installers", pending_only,
       "{\n  \"pending\": {\n    \"version\": \"3.2.4\",\n    \"from\": \"3.2.3\",\n"
       "    \"since\": \"2025-06-01T10:00:00Z\"\n  },\n  \"running\": false,\n"
       "  \"started_at\": \"0001-01-01T00:00:00Z\"\n}"},
      {"revert without error or flags", stopped,
       "{\n  \"running\": false,\n  \"started_at\": \"2025-06-01T10:00:00Z\",\n"
       "  \"reverts\": [\n    {\n      \"from\": \"3.2.4\",\n      \"to\": \"3.2.3\",\n"
       "      \"at\": \"0001-01-01T00:00:00Z\",\n      \"reason\": \"r\"\n    }\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> bytes = EncodeHealth(c.state);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.file);
    base::Result<HealthState> back = DecodeHealth(*bytes);
    ASSERT_TRUE(back) << back.error().Text();
    // Equality covers all fields of the state, so a field that was encoded but not decoded fails
    // here.
    EXPECT_EQ(*back, c.state);
  }
}

// "Running" with a capital letter still sets running, and null for pending leaves it unset. The
// unknown keys lie both at the top and inside a revert, since each level has its own reader.
TEST(HealthFileTest, DecodingIgnoresUnknownKeysAndKeepsOffsets) {
  base::Result<HealthState> s = DecodeHealth(R"({
    "future": {"x": [1, 2]},
    "Running": true,
    "started_at": "2025-06-01T12:00:00.5+02:00",
    "pending": null,
    "reverts": [{"from": "3.2.4", "to": "3.2.3", "at": "2025-06-01T10:00:00Z",
                 "reason": "r", "reported": true, "extra": 1}]
  })");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->running);
  EXPECT_FALSE(s->pending.has_value());
  ASSERT_EQ(s->reverts.size(), 1u);
  EXPECT_TRUE(s->reverts[0].reported);
  // Encoding again shows what a load followed by a save does to a file: unknown keys are gone,
  // while reported and the +02:00 offset of started_at survive.
  base::Result<std::string> bytes = EncodeHealth(*s);
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, Not(HasSubstr("future")));
  EXPECT_THAT(*bytes, Not(HasSubstr("extra")));
  EXPECT_THAT(*bytes, HasSubstr("\"started_at\": \"2025-06-01T12:00:00.5+02:00\""));
  EXPECT_THAT(*bytes, HasSubstr("\"reported\": true"));
}

TEST(HealthFileTest, LoadHealth) {
  TempDir dir("zumro-health-file-");
  const std::string path = dir.Join("update-health.json");

  base::Result<HealthState> missing = LoadHealth(path);
  // Loading before the file exists must succeed with the default state.
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, HealthState{});

  WriteFileOrDie(path, kFullFile);
  base::Result<HealthState> full = LoadHealth(path);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(*full, FullState());

  // Each text fails at a different depth: broken syntax, valid JSON that is no object, a string
  // where a bool belongs, and a list entry that is no time. All must carry the same prefix with
  // the path; the cause behind it is left open.
  const struct {
    std::string text;
    std::string error_start;
  } damaged[] = {
      {"{not json", "parse " + path + ": "},
      {"[]", "parse " + path + ": "},
      {R"({"running": "yes"})", "parse " + path + ": "},
      {R"({"crashes": ["yesterday"]})", "parse " + path + ": "},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.text);
    WriteFileOrDie(path, c.text);
    base::Result<HealthState> s = LoadHealth(path);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), StartsWith(c.error_start));
  }

  // A folder where the file belongs: the read error, not a parse error.
  const std::string folder = dir.Join("folder");
  // Opening or reading a folder as a file fails with EISDIR, not with "does not exist", so
  // LoadHealth must neither return the empty state nor call the file damaged.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  base::Result<HealthState> unreadable = LoadHealth(folder);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Text(), Not(StartsWith("parse")));
  EXPECT_EQ(base::ErrnoOf(unreadable.error()), EISDIR);
}

TEST(HealthFileTest, RevertMessage) {
  Revert r;
  r.from = "3.2.4";
  r.to = "3.2.3";
  EXPECT_EQ(r.Message(),
            "Zumro Drive 3.2.4 kept stopping unexpectedly, so version 3.2.3 was restored. You'll "
            "be offered a fixed version when it is ready.");
  // Setting error is enough to switch the same record to the second sentence.
  r.error = "automatic install is not supported for this platform";
  EXPECT_THAT(r.Message(),
              StartsWith("Zumro Drive 3.2.4 kept stopping unexpectedly and could not be restored "
                         "to 3.2.3 automatically (automatic install is not supported for this "
                         "platform). Please reinstall 3.2.3 from "));
  // The host comes from the program's configured address and is not pinned. The end and the absent
  // "://" show that it is a bare name inside the sentence.
  EXPECT_THAT(r.Message(), EndsWith("."));
  EXPECT_THAT(r.Message(), Not(HasSubstr("://")));
}

}  // namespace
}  // namespace zumro::update
