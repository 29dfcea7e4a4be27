#include "update/checker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/testing.h"
#include "base/text.h"
#include "testbed/release_feed.h"
#include "update/health.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::update {
namespace {

using namespace std::chrono_literals;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

struct ManifestFields {
  std::string version = "3.2.4";
  std::string issued = "2025-06-01T10:00:00Z";  // "" leaves "issued" out
  std::string channel = "stable";
  std::string product = "roverevodo";
  std::string extra = "";  // further members, each with a leading ","
};

std::string ManifestText(const ManifestFields& s) {
  std::string issued = s.issued.empty() ? "" : fmt::format(R"("issued":"{}",)", s.issued);
  return fmt::format(
      R"({{"product":"{}","channel":"{}","version":"{}",{})"
      R"("artifacts":{{"linux-amd64":{{"url":"pkg.deb","sha256":"{}","size":3,"kind":"deb"}}}}{}}})",
      s.product, s.channel, s.version, issued, std::string(64, 'a'), s.extra);
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(feed_.Listen()); }

  std::string ConfigDir() const { return tmp_.Join("config"); }
  std::string StatePath() const { return tmp_.Join("config/update-state.json"); }

  Checker Make(std::string_view channel = "stable") const {
    Checker c = NewChecker(channel, StatePath());
    c.feed_url = feed_.FeedURL();
    c.keys = {key_.Public()};
    c.current = "3.2.3";
    return c;
  }

  void Publish(const ManifestFields& s) { feed_.Publish(s.channel, ManifestText(s), key_); }

  base::Result<CheckResult> Check(std::string_view channel = "stable") {
    Checker c = Make(channel);
    return c.CheckOffer(base::Context::Background());
  }

  TempDir tmp_;
  testbed::SigningKey key_ = testbed::SigningKey::Generate();
  testbed::ReleaseFeed feed_;
};

TEST_F(CheckerTest, OffersASignedNewerReleaseAndStoresItsTime) {
  Publish({.issued = "2025-06-01T10:00:00.500+02:00", .extra = R"(,"notes":"Fixes.")"});
  auto r = Check();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->offer, (Offer{.action = kOfferUpgrade}));
  EXPECT_TRUE(r->offer.Install());
  EXPECT_EQ(r->manifest.version, "3.2.4");
  EXPECT_EQ(r->manifest.notes, "Fixes.");
  EXPECT_EQ(r->manifest.artifacts.at("linux-amd64").kind, "deb");

  const auto reqs = feed_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, testbed::ReleaseFeed::ManifestPath("stable"));
  EXPECT_EQ(reqs[1].path, testbed::ReleaseFeed::ManifestPath("stable") + ".sig");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("User-Agent"), version::UserAgent());
    EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  }

  // Compact, as the manifest wrote the time, no final newline, owner-only.
  EXPECT_EQ(ReadFileOrEmpty(StatePath()), R"({"issued":"2025-06-01T10:00:00.5+02:00"})");
  EXPECT_EQ(PermissionsOf(StatePath()), 0600);
}

TEST_F(CheckerTest, RefusesReplaysOfOlderManifests) {
  Publish({.issued = "2025-06-01T10:00:00Z"});
  ASSERT_TRUE(Check());
  const std::string stored = ReadFileOrEmpty(StatePath());

  Publish({.issued = "2025-06-01T09:59:59Z"});
  auto older = Check();
  ASSERT_FALSE(older);
  EXPECT_TRUE(base::Is(older.error(), kErrManifestOlder)) << older.error().Text();
  EXPECT_EQ(older.error().Text(), "update manifest is older than one already seen");
  EXPECT_EQ(ReadFileOrEmpty(StatePath()), stored);

  // The same instant is accepted and writes nothing: the stored text, of the
  // same instant in another offset, stays as it is.
  Publish({.issued = "2025-06-01T10:00:00Z"});
  WriteFileOrDie(StatePath(), R"({"issued":"2025-06-01T12:00:00+02:00"})");
  ASSERT_TRUE(Check());
  EXPECT_EQ(ReadFileOrEmpty(StatePath()), R"({"issued":"2025-06-01T12:00:00+02:00"})");

  // A later one moves the time on.
  Publish({.issued = "2025-06-02T00:00:00Z"});
  ASSERT_TRUE(Check());
  EXPECT_EQ(ReadFileOrEmpty(StatePath()), R"({"issued":"2025-06-02T00:00:00Z"})");
}

TEST_F(CheckerTest, ManifestWithoutIssueTime) {
  Publish({.issued = ""});
  ASSERT_TRUE(Check()) << "accepted while nothing is stored";
  EXPECT_EQ(ReadFileOrEmpty(StatePath()), "");

  // A damaged state file fails one check and is kept beside itself; the
  // next check starts afresh.
  WriteFileOrDie(StatePath(), "{not json");
  ASSERT_FALSE(Check());
  ASSERT_TRUE(Check());

  WriteFileOrDie(StatePath(), R"({"issued":"2025-01-01T00:00:00Z"})");
  auto r = Check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrManifestOlder));
}

TEST_F(CheckerTest, EachChannelKeepsItsOwnIssueTime) {
  // A beta check first: the stable time stays the zero time.
  Publish({.version = "3.3.0-beta.1", .issued = "2025-06-10T00:00:00Z", .channel = "beta"});
  auto beta = Check("beta");
  ASSERT_TRUE(beta) << beta.error().Text();
  EXPECT_EQ(beta->offer.action, kOfferUpgrade);
  EXPECT_EQ(ReadFileOrEmpty(StatePath()),
            R"({"issued":"0001-01-01T00:00:00Z",)"
            R"("issued_by_channel":{"beta":"2025-06-10T00:00:00Z"}})");

  // Then an older stable manifest: compared with the stable time only.
  Publish({.version = "3.2.4", .issued = "2025-06-01T00:00:00Z"});
  auto stable = Check("stable");
  ASSERT_TRUE(stable) << stable.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(StatePath()),
            R"({"issued":"2025-06-01T00:00:00Z",)"
            R"("issued_by_channel":{"beta":"2025-06-10T00:00:00Z"}})");

  // A beta manifest older than the beta time is refused; stable's is untouched.
  Publish({.version = "3.3.0-beta.0", .issued = "2025-06-05T00:00:00Z", .channel = "beta"});
  auto old_beta = Check("beta");
  ASSERT_FALSE(old_beta);
  EXPECT_TRUE(base::Is(old_beta.error(), kErrManifestOlder));

  // Only the stable time is checked against "issued"; a file of the older
  // one-key form still works for stable.
  WriteFileOrDie(StatePath(), R"({"issued":"2025-06-01T00:00:00Z"})");
  ASSERT_TRUE(Check("stable"));
  ASSERT_TRUE(Check("beta")) << "no beta time stored";
}

// Damage in the state file of two channels. A check that cannot read its
// channel's time fails and offers nothing; the damage is kept beside the
// file (".damaged") and leaves it, so the next check starts afresh; the other
// channel's entry, good or bad, is never lost.
TEST_F(CheckerTest, DamagedStateFile) {
  const std::string damaged = StatePath() + ".damaged";
  const std::string beta_time = R"("issued_by_channel":{"beta":"2025-06-10T00:00:00Z"})";
  struct Case {
    std::string name;
    std::string state;
    std::string channel;      // checked first: fails
    std::string error;        // its text
    std::string left;         // the file afterwards ("" when moved away)
    std::string other;        // then checked: goes through
    std::string after_other;  // the file afterwards
  } cases[] = {
      {"not JSON", "{\"issued\":\"2025-06-01", "stable",
       "update state unreadable: parse " + StatePath() + ": ", "", "beta",
       R"({"issued":"0001-01-01T00:00:00Z",)" + beta_time + "}"},
      {"not an object", "[]", "beta",
       "update state unreadable: parse " + StatePath() + ": cannot unmarshal array into object", "",
       "stable", R"({"issued":"2025-06-01T00:00:00Z"})"},
      {"one bad channel entry",
       R"({"issued":"2025-06-01T00:00:00Z","issued_by_channel":{"beta":5,"nightly":"x"}})", "beta",
       "update state unreadable: field \"issued_by_channel\": field \"beta\": ",
       R"({"issued":"2025-06-01T00:00:00Z","issued_by_channel":{"nightly":"x"}})", "stable",
       R"({"issued":"2025-06-01T00:00:00Z","issued_by_channel":{"nightly":"x"}})"},
      {"a bad stable entry", R"({"issued":"yesterday",)" + beta_time + "}", "stable",
       "update state unreadable: field \"issued\": ",
       R"({"issued":"0001-01-01T00:00:00Z",)" + beta_time + "}", "beta",
       R"({"issued":"0001-01-01T00:00:00Z",)" + beta_time + "}"},
      {"channels not an object", R"({"issued":"2025-06-01T00:00:00Z","issued_by_channel":[]})",
       "beta",
       "update state unreadable: field \"issued_by_channel\": cannot unmarshal array into map",
       R"({"issued":"2025-06-01T00:00:00Z"})", "stable", R"({"issued":"2025-06-01T00:00:00Z"})"},
  };
  std::filesystem::create_directories(ConfigDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(damaged);
    Publish({.issued = "2025-06-01T00:00:00Z"});
    Publish({.version = "3.3.0-beta.1", .issued = "2025-06-10T00:00:00Z", .channel = "beta"});
    WriteFileOrDie(StatePath(), c.state);

    auto r = Check(c.channel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    EXPECT_EQ(ReadFileOrEmpty(damaged), c.state);
    if (!c.left.empty()) {
      EXPECT_EQ(PermissionsOf(damaged), 0600) << "a copy";
    }
    EXPECT_EQ(std::filesystem::exists(StatePath()), !c.left.empty());
    EXPECT_EQ(ReadFileOrEmpty(StatePath()), c.left);

    auto other = Check(c.other);
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(ReadFileOrEmpty(StatePath()), c.after_other);
    // The damage is gone from the file: the failed channel goes through now.
    auto again = Check(c.channel);
    EXPECT_TRUE(again) << again.error().Text();
  }
}

TEST_F(CheckerTest, AStateFileThatCannotBeWrittenFailsTheCheck) {
  Publish({});
  // The state's folder is a link to nowhere: nothing is stored yet, and
  // nothing can be.
  std::filesystem::create_symlink(tmp_.Join("gone/folder"), tmp_.Join("dangling"));
  Checker c = Make();
  c.state_path = tmp_.Join("dangling/update-state.json");
  auto r = c.CheckOffer(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("save update state: ")) << r.error().Text();
}

TEST_F(CheckerTest, SignatureFailures) {
  const std::string text = ManifestText({});
  const std::string sig = key_.Sign(text);
  const auto other = testbed::SigningKey::Generate();
  std::string flipped = text;
  flipped[flipped.find("3.2.4")] = '4';
  std::string trailing_space = text + " ";
  // Signed in full, but longer than the 1 MiB that is read.
  const std::string huge =
      ManifestText({.extra = R"(,"notes":")" + std::string(1 << 20, 'n') + "\""});
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
  } cases[] = {
      {"one byte changed", flipped, testbed::Base64(sig)},
      {"white space added", trailing_space, testbed::Base64(sig)},
      {"over 1 MiB", huge, key_.SignBase64(huge)},
      {"another key", text, other.SignBase64(text)},
      {"63 bytes", text, testbed::Base64(sig.substr(0, 63))},
      {"65 bytes", text, testbed::Base64(sig + "x")},
      {"not Base64", text, "%%%%"},
      {"unpadded", text, testbed::Base64(sig).substr(0, 86)},
      {"empty", text, ""},
  };
  for (const Case& c : cases) {
    feed_.SetManifest("stable", c.manifest, c.signature);
    auto r = Check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), kErrBadSignature)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "update manifest signature is not valid") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(CheckerTest, SignatureFormsThatVerify) {
  const std::string text = ManifestText({});
  const auto other = testbed::SigningKey::Generate();
  for (const std::string& sig : {key_.SignBase64(text) + "\n",
                                 "  " + key_.SignBase64(text) + " \r\n", key_.SignBase64(text)}) {
    feed_.SetManifest("stable", text, sig);
    auto r = Check();
    EXPECT_TRUE(r) << base::Quote(sig) << ": " << r.error().Text();
  }

  // Signed by the second key of the list only.
  feed_.SetManifest("stable", text, other.SignBase64(text));
  Checker c = Make();
  c.keys = {key_.Public(), other.Public()};
  auto r = c.CheckOffer(base::Context::Background());
  EXPECT_TRUE(r) << r.error().Text();
}

TEST_F(CheckerTest, FetchFailures) {
  const std::string url = feed_.FeedURL() + "/stable/manifest.json";
  auto missing = Check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fetch " + url + ": HTTP 404");

  Publish({});
  feed_.Script(testbed::ReleaseFeed::ManifestPath("stable") + ".sig",
               testbed::Reply::Text(404, "gone"));
  auto no_sig = Check();
  ASSERT_FALSE(no_sig);
  EXPECT_EQ(no_sig.error().Text(), "fetch " + url + ".sig: HTTP 404");

  feed_.Script(testbed::ReleaseFeed::ManifestPath("stable"), testbed::Reply::Text(503, "busy"));
  auto busy = Check();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "fetch " + url + ": HTTP 503");

  // The caller's context ends the check with its own error.
  feed_.SetDelay(testbed::ReleaseFeed::ManifestPath("stable"), 10s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  Checker c = Make();
  auto late = c.CheckOffer(ctx);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kErrDeadlineExceeded)) << late.error().Text();
}

// The manifest and its signature follow a redirect only where a download
// would: https, or plain http from this machine to this machine.
TEST_F(CheckerTest, RedirectsFollowTheDownloadsRule) {
  const std::string manifest = testbed::ReleaseFeed::ManifestPath("stable");
  auto redirect = [](std::string to) {
    testbed::Reply r{.status = 302};
    r.headers.Add("Location", std::move(to));
    return r;
  };
  struct Case {
    const char* name;
    std::string path;      // redirected
    std::string location;  // to
    std::string error;     // "" when the check goes through
  } cases[] = {
      {"manifest to plain http elsewhere", manifest, "http://feed.example.invalid/manifest.json",
       "refusing non-HTTPS update URL http://feed.example.invalid/manifest.json"},
      {"signature to plain http elsewhere", manifest + ".sig",
       "http://feed.example.invalid/manifest.json.sig",
       "refusing non-HTTPS update URL http://feed.example.invalid/manifest.json.sig"},
      {"manifest to a host name on this machine", manifest,
       fmt::format("http://localhost:{}/m.json",
                   feed_.BaseURL().substr(feed_.BaseURL().rfind(':') + 1)),
       fmt::format("refusing non-HTTPS update URL http://localhost:{}/m.json",
                   feed_.BaseURL().substr(feed_.BaseURL().rfind(':') + 1))},
      {"manifest to another path on this machine", manifest, "/moved/manifest.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StatePath());
    Publish({});
    feed_.SetFile("/moved/manifest.json", ManifestText({}));
    feed_.Script(c.path, redirect(c.location));
    auto r = Check();
    feed_.ClearScripts(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(CheckerTest, NoKeyFetchesNothing) {
  Publish({});
  Checker c = Make();
  c.keys.clear();
  auto r = c.CheckOffer(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrNoSigningKey));
  EXPECT_EQ(r.error().Text(), "updates disabled: this build has no release signing key");
  EXPECT_EQ(feed_.RequestCount(), 0u);
}

TEST_F(CheckerTest, ManifestContentFailures) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string channel;
    std::string error;
  } cases[] = {
      {"stable manifest for a beta checker", ManifestText({}), "beta",
       "manifest is for roverevodo/stable, not roverevodo/beta"},
      {"another product", ManifestText({.product = "other"}), "stable",
       "manifest is for other/stable, not roverevodo/stable"},
      {"channel in another case", ManifestText({.channel = "Stable"}), "stable",
       "manifest is for roverevodo/Stable, not roverevodo/stable"},
      {"leading v", ManifestText({.version = "v3.2.4"}), "stable",
       R"(manifest version "v3.2.4" is not semver)"},
      {"leading zero", ManifestText({.version = "03.2.4"}), "stable",
       R"(manifest version "03.2.4" is not semver)"},
  };
  for (const Case& c : cases) {
    feed_.Publish(c.channel, c.manifest, key_);
    auto r = Check(c.channel);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }

  for (const std::string& bad : {std::string("[1]"), std::string("{\"version\":3}"),
                                 std::string("{\"issued\":\"yesterday\"}"), std::string("{")}) {
    feed_.Publish("stable", bad, key_);
    auto r = Check();
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("parse manifest: ")) << r.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(CheckerTest, BlockListComesFromTheHealthFile) {
  ASSERT_EQ(::mkdir(ConfigDir().c_str(), 0700), 0);
  WriteFileOrDie(tmp_.Join("config/update-health.json"),
                 R"({"running":false,"started_at":"0001-01-01T00:00:00Z","blocked":["3.2.4"]})");
  Publish({});
  Checker c = Make();
  EXPECT_EQ(c.blocked, std::vector<std::string>{"3.2.4"});
  auto r = c.CheckOffer(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->offer, (Offer{.version_blocked = true}));

  WriteFileOrDie(tmp_.Join("config/update-health.json"), "{damaged");
  EXPECT_TRUE(Make().blocked.empty());
}

// While the list of versions reverted here cannot be read, no upgrade is
// offered: it could be to one of them. A signed rollback does not consult the
// list and is still offered.
TEST_F(CheckerTest, NoUpgradeWhileTheBlockListCannotBeRead) {
  const std::string health = tmp_.Join("config/update-health.json");
  const std::string damaged_text = R"({"running":false,"blocked":["3.2.4")";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;  // the start of the upgrade check's error
  } cases[] = {
      {"damaged", [&] { WriteFileOrDie(health, damaged_text); },
       "update health unreadable: parse " + health + ": "},
      {"damaged, then rewritten by the tracker",
       [&] {
         WriteFileOrDie(health, damaged_text);
         Health(health, tmp_.Join("rollback")).Stopped();
       },
       "update health unreadable: " + health +
           ".damaged holds versions blocked after a crash loop, and cannot be read; no upgrade "
           "is offered while it is there"},
      {"unreadable", [&] { std::filesystem::create_directories(health); },
       "update health unreadable: read " + health + ": "},
  };
  ASSERT_EQ(::mkdir(ConfigDir().c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    Publish({.issued = ""});
    auto upgrade = Check();
    ASSERT_FALSE(upgrade);
    EXPECT_TRUE(upgrade.error().Text().starts_with(c.error)) << upgrade.error().Text();

    Publish({.version = "3.2.2", .issued = "", .extra = R"(,"rollback":true)"});
    auto rollback = Check();
    ASSERT_TRUE(rollback) << rollback.error().Text();
    EXPECT_EQ(rollback->offer, (Offer{.action = kOfferRollback}));

    std::filesystem::remove_all(health);
    std::filesystem::remove(health + ".damaged");
    Publish({.issued = ""});
    auto fixed = Check();
    ASSERT_TRUE(fixed) << fixed.error().Text();
    EXPECT_EQ(fixed->offer, (Offer{.action = kOfferUpgrade}));
  }
}

TEST_F(CheckerTest, NewCheckerDefaults) {
  Checker c = NewChecker("", StatePath());
  EXPECT_EQ(c.channel, "stable");
  EXPECT_EQ(c.current, version::Version());
  EXPECT_EQ(c.state_path, StatePath());
  EXPECT_EQ(c.keys, PublicKeys());
  EXPECT_EQ(c.install_id.size(), 32u);
  EXPECT_EQ(ReadFileOrEmpty(ConfigDir() + "/install-id"), c.install_id + "\n");
  EXPECT_TRUE(c.blocked.empty());
  EXPECT_EQ(NewChecker("", StatePath()).install_id, c.install_id);
}

TEST_F(CheckerTest, WithoutStatePath) {
  Publish({.extra = R"(,"rollout":50)"});
  Checker c = NewChecker("stable", "");
  c.feed_url = feed_.FeedURL();
  c.keys = {key_.Public()};
  c.current = "3.2.3";
  EXPECT_TRUE(c.install_id.empty());
  auto r = c.CheckOffer(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->offer, (Offer{.held_back = true}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST(ManifestURLTest, EscapesTheChannelAsOneSegment) {
  struct Case {
    std::string feed;
    std::string channel;
    std::string want;
  } cases[] = {
      {"https://example.com/Releases/RoverEvodo", "stable",
       "https://example.com/Releases/RoverEvodo/stable/manifest.json"},
      {"https://example.com/Releases/RoverEvodo//", "beta",
       "https://example.com/Releases/RoverEvodo/beta/manifest.json"},
      {"https://example.com/r", "a/b c", "https://example.com/r/a%2Fb%20c/manifest.json"},
  };
  for (const Case& c : cases) {
    Checker checker{.feed_url = c.feed, .channel = c.channel};
    EXPECT_EQ(checker.ManifestURL(), c.want);
  }
}

TEST(DecideTest, Table) {
  const std::string in = "0000000000000000000000000000002a";   // bucket 49 for its version
  const std::string out = "00000000000000000000000000000010";  // bucket 50
  struct Case {
    const char* name;
    std::string version;
    bool rollback;
    std::vector<std::string> blocked;
    std::string id;
    Offer want;
  } cases[] = {
      {"newer", "3.2.4", false, {}, in, {.action = kOfferUpgrade}},
      {"newer, rollback set", "3.2.4", true, {}, in, {.action = kOfferUpgrade}},
      {"newer, outside", "3.2.4", false, {}, out, {.held_back = true}},
      {"newer, blocked", "3.2.4", false, {"3.2.4"}, in, {.version_blocked = true}},
      {"newer, blocked and outside", "3.2.4", false, {"3.2.4"}, out, {.version_blocked = true}},
      {"older", "3.2.2", false, {}, in, {}},
      {"older, rollback", "3.2.2", true, {}, in, {.action = kOfferRollback}},
      {"older, rollback, blocked", "3.2.2", true, {"3.2.2"}, in, {.action = kOfferRollback}},
      {"older, rollback, outside", "3.2.2", true, {}, out, {.held_back = true}},
      {"same, rollback", "3.2.3", true, {}, in, {}},
      {"same with build", "3.2.3+build.7", true, {}, in, {}},
      {"pre-release of the running one", "3.2.3-beta.1", false, {}, in, {}},
      {"pre-release of the running one, rollback",
       "3.2.3-beta.1",
       true,
       {},
       in,
       {.action = kOfferRollback}},
  };
  for (const Case& c : cases) {
    // The roll-out of 50 % with a salt that keeps the buckets of the ids
    // above whatever the version.
    Manifest m{
        .version = c.version, .rollout = 50, .rollout_salt = "3.2.4", .rollback = c.rollback};
    Checker checker{.current = "3.2.3", .install_id = c.id, .blocked = c.blocked};
    EXPECT_EQ(checker.Decide(m), c.want) << c.name;
  }
  // Blocked versions compare by their exact text.
  Checker checker{.current = "3.2.3", .blocked = {"3.2.4+b"}};
  EXPECT_EQ(checker.Decide(Manifest{.version = "3.2.4"}), (Offer{.action = kOfferUpgrade}));
}

TEST(PublicKeysTest, ADevelopmentBuildAddsTheTestsKeys) {
  const testbed::SigningKey key = testbed::SigningKey::Generate();
  const size_t built_in = PublicKeys().size();
  ::setenv("ROVEREVODO_DEV_RELEASE_KEYS", (key.PublicBase64() + ",not-a-key").c_str(), 1);
  const std::vector<PublicKey> keys = PublicKeys();
  ::unsetenv("ROVEREVODO_DEV_RELEASE_KEYS");
  if (!version::DevEndpoints()) {
    EXPECT_EQ(keys.size(), built_in) << "a release build never reads the variable";
    return;
  }
  ASSERT_EQ(keys.size(), built_in + 1);
  EXPECT_EQ(keys.back(), key.Public());
}

}  // namespace
}  // namespace zumro::update
