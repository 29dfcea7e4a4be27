#include "agent/rclone_backend.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/rclone_options.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/testing.h"
#include "logging/memory_writer.h"
#include "rclone/fake_rc_server.h"
#include "rclone/fake_rclone.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::SelfExe;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr char kEmail[] = "alice@example.com";
constexpr char kRemote[] = "zumro:alice@example.com";

// Makes an executable shell script, so that a test can pass its path as the rclone binary.
void WriteScript(const std::string& path, const std::string& body) {
  WriteFileOrDie(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// rclone's metadata of one cached file.
void WriteMeta(const std::string& path, int64_t size, bool dirty) {
  // Cache paths lie several folders deep and the write needs its parent to exist.
  fs::create_directories(fs::path(path).parent_path());
  // The size goes in twice, as Size and as one Rs entry from position 0: size 5 gives an entry of
  // Pos 0 and Size 5.
  WriteFileOrDie(path, "{\"ModTime\":\"2024-05-01T10:00:00Z\",\"Size\":" + std::to_string(size) +
                           ",\"Rs\":[{\"Pos\":0,\"Size\":" + std::to_string(size) +
                           "}],\"Fingerprint\":\"\",\"Dirty\":" + (dirty ? "true" : "false") + "}");
}

// A cached file's data.
void WriteData(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFileOrDie(path, data);
}

// Joins name and size, as in "docs/a.txt:5", so that one matcher checks both. The order of the
// items is kept, which lets a caller choose whether to insist on it.
std::vector<std::string> Names(const std::vector<rclone::QueueItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name + ":" + std::to_string(i.size));
  return out;
}

// Owns everything a backend under test touches: a temporary home, the fake server, the log and the
// thread that passes logins on. The order of the members matters for both construction and
// destruction.
class RcloneBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_ = paths::Under(tmp_.Join("home"));
    ASSERT_TRUE(dirs_.Ensure());
    ASSERT_TRUE(rc_.ListenUnix(tmp_.Join("fake-rc.sock")));
    // Defaults for a plain start. With no mount listed there is nothing to adopt, so Start has to
    // mount; tests override single answers later.
    rc_.Answer("core/version", {{"version", "v1.71.2"}});
    rc_.Answer("core/quit", base::Json::object());
    rc_.Answer("mount/unmountall", base::Json::object());
    rc_.Answer("mount/mount", base::Json::object());
    rc_.AnswerMounts({});
    rc_.AnswerStats({});
    rc_.AnswerQueue({});

    // The backend starts a real process through rclone::Start, the fake
    // rclone, which relays to rc_; its login comes back through creds_.
    rclone::fake::RelayTo(tmp_.Join("fake-rc.sock"), creds_, "1.71.2");
    // Polls on a thread of its own because the login appears while the test's thread is still
    // inside Start.
    creds_thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::string text = ReadFileOrEmpty(creds_);
        // The first line is the user and the rest the password: "u\np" becomes SetAuth("u", "p").
        // Without a newline there is no login yet, and the next round looks again.
        if (size_t nl = text.find('\n'); nl != std::string::npos) {
          rc_.SetAuth(text.substr(0, nl), text.substr(nl + 1));
          ::unlink(creds_.c_str());
          // The file is removed before the next round, so one login counts once and the total
          // tells how many daemons were started.
          ++daemons_;
        }
        std::this_thread::sleep_for(2ms);
      }
    });

    deps_.rclone_binary = SelfExe();
    deps_.remote = [](const zumro::Account& a) { return a.Remote(); };
    deps_.remote_env = [](const zumro::Account&) { return std::vector<std::string>{}; };
    settings_.mount_point = tmp_.Join("mnt");
    log_writer_ = std::make_shared<logging::MemoryWriter>();
    log_ = logging::Logger(log_writer_, logging::Level::kDebug);
  }

  // Ends the daemon while rc_ can still answer its last calls. backend_ is null when a test never
  // called Backend().
  void TearDown() override {
    if (backend_) (void)backend_->Stop(base::Context::Background());
    backend_.reset();
    ::unsetenv(rclone::fake::kMode);
  }

  // Builds a backend from deps_ and log_ as they are now, so a test has to change those before the
  // call. A second call replaces the first backend, and a reference from the earlier call must not
  // be used any more.
  RcloneBackend& Backend(std::shared_ptr<base::Clock> clock = nullptr) {
    RcloneBackendOptions opts = RcloneOptions(deps_);
    opts.clock = std::move(clock);
    opts.limits.ready = 10s;
    opts.limits.stop_grace = 3s;
    backend_ = std::make_shared<RcloneBackend>(dirs_, opts, log_);
    return *backend_;
  }

  // Needs a prior Backend(). The default quota of 1 byte counts as a quota of the container; a
  // quota of 0 is what can bring in the older API's look-up.
  base::Result<Backend::StartResult> Start(zumro::Info info = {.quota_bytes = 1}) {
    return backend_->Start(base::Context::Background(), account_, settings_, info);
  }

  // Counts lines that contain the text, not occurrences: a line holding it twice still adds 1.
  int LogCount(std::string_view text) const {
    int n = 0;
    for (const std::string& line : log_writer_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // The folder is the remote's name as rclone writes it, such as "zumro{new}", and below it comes
  // the container, here the email.
  std::string MetaPath(std::string_view folder, std::string_view rel) const {
    return dirs_.VFSCache() + "/vfsMeta/" + std::string(folder) + "/" + kEmail + "/" +
           std::string(rel);
  }
  // Same tail as MetaPath under "vfs" instead of "vfsMeta", which is how a file's data and its
  // metadata are paired.
  std::string DataPath(std::string_view folder, std::string_view rel) const {
    return dirs_.VFSCache() + "/vfs/" + std::string(folder) + "/" + kEmail + "/" + std::string(rel);
  }

  const base::Context ctx_ = base::Context::Background();
  TempDir tmp_{"rclone-backend-"};
  // Built from tmp_, so it has to be declared after it.
  const std::string creds_ = tmp_.Join("creds");
  paths::Dirs dirs_;
  rclone::FakeRcServer rc_;
  // Atomic because the login thread adds to it while tests read it.
  std::atomic<int> daemons_{0};
  Deps deps_;
  config::Settings settings_;
  zumro::Account account_{kEmail, base::Secret("pw")};
  std::shared_ptr<logging::MemoryWriter> log_writer_;
  logging::Logger log_;
  std::shared_ptr<RcloneBackend> backend_;
  // Declared last so that it is destroyed first: the jthread's destructor asks for a stop and
  // joins while rc_, creds_ and daemons_ still exist.
  std::jthread creds_thread_;
};

TEST_F(RcloneBackendTest, MountsOnceAndThenAdoptsTheListedMount) {
  RcloneBackend& b = Backend();
  auto first = Start();
  ASSERT_TRUE(first) << ResultText(first);
  EXPECT_EQ(first->mount_point, settings_.mount_point);
  EXPECT_EQ(first->message, "");
  ASSERT_EQ(rc_.Calls("mount/mount"), 1);
  const base::Json params = rc_.Params("mount/mount").at(0);
  EXPECT_EQ(params["fs"], kRemote);
  EXPECT_EQ(params["mountPoint"], settings_.mount_point);
  EXPECT_EQ(params["vfsOpt"]["CacheMaxSize"], "10G");
  // The container has a quota and no look-up is configured, so no total size is sent.
  EXPECT_FALSE(params["vfsOpt"].contains("DiskSpaceTotalSize"));
  EXPECT_FALSE(params.contains("mountType"));
  EXPECT_EQ(LogCount("msg=mounted"), 1);
  EXPECT_EQ(b.Location(), settings_.mount_point);

  // The daemon still runs and lists a mount: nothing is mounted again.
  rc_.AnswerMounts({{.fs = "zumro{x}:other", .mount_point = "/elsewhere"}});
  auto second = Start();
  ASSERT_TRUE(second) << ResultText(second);
  // The listed mount names another remote and another folder than the settings, and is adopted all
  // the same: the result carries the listed path.
  EXPECT_EQ(second->mount_point, "/elsewhere");
  EXPECT_EQ(second->message, "");
  EXPECT_EQ(rc_.Calls("mount/mount"), 1);
  EXPECT_EQ(LogCount("msg=mounted"), 1);
  // Both starts were served by the same process.
  EXPECT_EQ(daemons_, 1);
  EXPECT_EQ(b.Location(), "/elsewhere");
}

TEST_F(RcloneBackendTest, UnusableRcloneIsAConfigurationError) {
  struct Case {
    std::string name;
    std::string script;  // empty: no program at all
    std::string want;
  };
  // The name of a case doubles as the file name of its program, which is why the expected texts
  // contain it.
  const std::vector<Case> cases = {
      {"too old", "echo 'rclone v1.70.9'\n",
       "rclone 1.70.9 at " + tmp_.Join("too old") + " is too old (need 1.71.0 or newer)"},
      {"no version", "echo 'hello'\n", "unrecognised rclone version output"},
      {"missing", "", "run " + tmp_.Join("missing") + " version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.Join(c.name);
    // With no script the file is never created, and running it is what fails.
    if (!c.script.empty()) WriteScript(path, c.script);
    deps_.rclone_binary = path;
    RcloneBackend& b = Backend();
    auto started = Start();
    ASSERT_FALSE(started);
    // Start marks the failure as a configuration error, while FindRclone below returns the same
    // text without that mark.
    EXPECT_TRUE(IsConfigError(started.error()));
    EXPECT_THAT(started.error().Text(), HasSubstr(c.want));
    // No daemon came up, so the name carries no version.
    EXPECT_EQ(b.Name(), "rclone");
    EXPECT_FALSE(b.Check(ctx_).mounted);
    // The same program asked for by the tool server: the error as it is.
    auto program = FindRclone(ctx_, path);
    ASSERT_FALSE(program);
    EXPECT_FALSE(IsConfigError(program.error()));
    EXPECT_THAT(program.error().Text(), HasSubstr(c.want));
  }
  // The version check ends each of these starts before a daemon is launched.
  EXPECT_EQ(daemons_, 0);
  const std::string good = tmp_.Join("good");
  // A suffix is dropped before comparing: "v1.71.0-beta.1" is read as 1.71.0, which just meets the
  // minimum.
  WriteScript(good, "echo 'rclone v1.71.0-beta.1'\n");
  auto program = FindRclone(ctx_, good);
  ASSERT_TRUE(program) << ResultText(program);
  EXPECT_EQ(program->path, good);
  EXPECT_EQ(program->version, "1.71.0");
}

TEST_F(RcloneBackendTest, FailuresOfTheMountItself) {
  Backend();
  // A folder that holds something cannot be mounted on: no retry mends it.
  fs::create_directories(settings_.mount_point);
  WriteFileOrDie(settings_.mount_point + "/keep.txt", "x");
  auto busy = Start();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsConfigError(busy.error()));
  EXPECT_THAT(busy.error().Text(), HasSubstr("is not empty"));
  // The folder is checked before rclone is asked, so no mount call was made.
  EXPECT_EQ(rc_.Calls("mount/mount"), 0);

  // rclone refusing the mount is retried by the agent.
  fs::remove(settings_.mount_point + "/keep.txt");
  rc_.AnswerError("mount/mount", 500, "fuse: device not found");
  auto refused = Start();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsConfigError(refused.error()));
  // Each layer puts its prefix in front: the step, then the remote call, then the server's own
  // text.
  EXPECT_EQ(refused.error().Text(), "mount drive: rclone mount/mount: fuse: device not found");
  // Whichever attempt launched the daemon, the two together needed only one.
  EXPECT_EQ(daemons_, 1);
}

TEST_F(RcloneBackendTest, OlderApiQuotaOnlyWhenTheContainerHasNone) {
  struct Case {
    std::string name;
    int64_t quota_bytes;
    std::string api_base;
    bool lookup_fails;
    bool want_lookup;
    std::string want_size;  // empty: not sent
  };
  // The look-up needs both a quota of 0 and a base URL. A quota of 5000 skips it although a URL is
  // set, and an empty URL skips it although the quota is 0.
  const std::vector<Case> cases = {
      {"no quota in the container", 0, "http://legacy.test", false, true, "20G"},
      {"quota in the container", 5000, "http://legacy.test", false, false, ""},
      {"lookup switched off", 0, "", false, false, ""},
      {"lookup fails", 0, "http://legacy.test", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lookups = 0;
    deps_.api_base_url = c.api_base;
    // Captures the locals of this round by reference, so the backend holding it has to be stopped
    // before the round ends.
    deps_.legacy_quota = [&](const base::Context& ctx, const std::string& base,
                             const zumro::Account& a) -> base::Result<std::string> {
      ++lookups;
      EXPECT_EQ(base, c.api_base);
      EXPECT_EQ(a.email, kEmail);
      // Start passes the background context, so a deadline seen here was added on the way to the
      // look-up.
      EXPECT_TRUE(ctx.Deadline().has_value());
      if (c.lookup_fails) return base::Fail("older API: 503");
      return std::string("20G");
    };
    Backend();
    // rc_ keeps counting over all rounds, so the round is judged by the difference.
    const int mounts_before = rc_.Calls("mount/mount");
    auto started = Start({.quota_bytes = c.quota_bytes});
    // A failed look-up costs only the size: the mount goes ahead and a log line says so.
    ASSERT_TRUE(started) << ResultText(started);
    EXPECT_EQ(lookups, c.want_lookup ? 1 : 0);
    ASSERT_EQ(rc_.Calls("mount/mount"), mounts_before + 1);
    const base::Json vfs_opt = rc_.Params("mount/mount").back()["vfsOpt"];
    if (c.want_size.empty()) {
      EXPECT_FALSE(vfs_opt.contains("DiskSpaceTotalSize"));
    } else {
      EXPECT_EQ(vfs_opt["DiskSpaceTotalSize"], c.want_size);
    }
    EXPECT_EQ(LogCount("quota lookup failed; drive will show rclone's default capacity"),
              c.lookup_fails ? 1 : 0);
    ASSERT_TRUE(backend_->Stop(ctx_));
    // A fresh writer keeps LogCount to a single round. It takes effect with the next Backend(),
    // which copies log_ into the new backend.
    log_writer_ = std::make_shared<logging::MemoryWriter>();
    log_ = logging::Logger(log_writer_, logging::Level::kDebug);
  }
}

TEST_F(RcloneBackendTest, ResumingMessageCountsTheQueueAfterTheMount) {
  Backend();
  // The message counts entries, not bytes: three items give "Resuming 3 upload(s)".
  rc_.AnswerQueue({{.name = "a", .id = 1}, {.name = "b", .id = 2}, {.name = "c", .id = 3}});
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  EXPECT_EQ(started->message, "Resuming 3 upload(s) from your last session");
  ASSERT_TRUE(backend_->Stop(ctx_));

  // A queue that cannot be read leaves the message out; the mount stands.
  rc_.AnswerError("vfs/queue", 500, "boom");
  auto again = Start();
  ASSERT_TRUE(again) << ResultText(again);
  EXPECT_EQ(again->message, "");
}

TEST_F(RcloneBackendTest, CheckCopiesTheCountsOfItsFourCalls) {
  RcloneBackend& b = Backend();
  EXPECT_FALSE(b.Check(ctx_).mounted);  // no daemon
  ASSERT_TRUE(Start());

  rc_.AnswerMounts({{.fs = "zumro{x}:alice@example.com", .mount_point = "/mnt/z"}});
  rc_.AnswerStats({.disk_cache = {.errored_files = 1,
                                  .out_of_space = true,
                                  .uploads_in_progress = 2,
                                  .uploads_queued = 3}});
  // The pending bytes are the sum over the queue, 10 + 32 = 42.
  rc_.AnswerQueue({{.name = "a", .id = 1, .size = 10}, {.name = "b", .id = 2, .size = 32}});
  // The number of transfers is the length of this array, here 2.
  rc_.Answer("core/stats", *base::ParseJson(R"({"transferring":[{"name":"a"},{"name":"b"}]})"));
  // Start has made calls of its own; they are cut off below so that only those of this Check are
  // compared.
  const int calls_before = static_cast<int>(rc_.Methods().size());
  Backend::CheckResult seen = b.Check(ctx_);
  ASSERT_TRUE(seen.mounted);
  EXPECT_EQ(seen.stats.location, "/mnt/z");
  EXPECT_EQ(seen.stats.uploads_queued, 3);
  EXPECT_EQ(seen.stats.uploads_in_progress, 2);
  EXPECT_EQ(seen.stats.pending_bytes, 42);
  EXPECT_EQ(seen.stats.errored_files, 1);
  EXPECT_TRUE(seen.stats.cache_out_of_space);
  EXPECT_EQ(seen.stats.transfers, 2);
  EXPECT_FALSE(seen.stats.offline);  // the first probe has only just started
  EXPECT_TRUE(seen.stats.quota_refused_at.IsZero());
  // Check also updates the location the backend remembers, which Start had set to the configured
  // mount point.
  EXPECT_EQ(b.Location(), "/mnt/z");
  std::vector<std::string> methods = rc_.Methods();
  methods.erase(methods.begin(), methods.begin() + calls_before);
  // Its place among the other calls is not fixed, so it is taken out before the order is compared.
  std::erase(methods, "operations/about");  // the probe, on a thread of its own
  EXPECT_THAT(methods, ElementsAre("mount/listmounts", "vfs/stats", "vfs/queue", "core/stats"));

  // Failing queue and transfer counts are zero; the rest stands.
  rc_.AnswerError("vfs/queue", 500, "x");
  rc_.AnswerError("core/stats", 500, "x");
  seen = b.Check(ctx_);
  ASSERT_TRUE(seen.mounted);
  EXPECT_EQ(seen.stats.pending_bytes, 0);
  EXPECT_EQ(seen.stats.transfers, 0);
  // This count comes from vfs/stats and not from the queue, so it survives the failed vfs/queue
  // call.
  EXPECT_EQ(seen.stats.uploads_queued, 3);

  // Nothing listed: not mounted.
  rc_.AnswerMounts({});
  EXPECT_FALSE(b.Check(ctx_).mounted);
  // A list that cannot be read is treated like an empty one.
  rc_.AnswerError("mount/listmounts", 500, "x");
  EXPECT_FALSE(b.Check(ctx_).mounted);
}

TEST_F(RcloneBackendTest, CheckWhenVfsStatsFailsKeepsTheMountAndTheRefusal) {
  RcloneBackend& b = Backend();
  ASSERT_TRUE(Start());
  rc_.AnswerMounts({{.fs = kRemote, .mount_point = "/mnt/z"}});
  rc_.AnswerStats({.disk_cache = {.uploads_queued = 3}});
  rc_.AnswerQueue({{.name = "a", .id = 1, .size = 10}});
  // A refusal in rclone's log, seen by the watch of the daemon's log. The
  // watch reads only what is written after its first look, which it takes on
  // a thread of its own: the line is written until it is seen.
  ASSERT_TRUE(Eventually([&] {
    // Opened for appending and closed in each round, so that the line reaches the file before the
    // wait and the Check.
    std::FILE* f = std::fopen(dirs_.RcloneLog().c_str(), "a");
    std::fputs("2024/05/01 10:00:09 ERROR : big.iso: Failed to copy: Quota exceeded\n", f);
    std::fclose(f);
    std::this_thread::sleep_for(100ms);
    return !b.Check(ctx_).stats.quota_refused_at.IsZero();
  }, 10s));
  // The loop may have written the line several times, yet the refusal is logged once.
  EXPECT_EQ(LogCount("Zumro refused an upload: storage full"), 1);

  rc_.AnswerError("vfs/stats", 500, std::string(rclone::FakeRcServer::kNoVFSText));
  Backend::CheckResult seen = b.Check(ctx_);
  ASSERT_TRUE(seen.mounted);
  EXPECT_EQ(seen.stats.location, "/mnt/z");
  EXPECT_FALSE(seen.stats.quota_refused_at.IsZero());
  // Comparing whole objects shows that everything else stays at its default: neither the 3 queued
  // uploads nor the 10 pending bytes appear.
  Stats only;
  only.location = "/mnt/z";
  // The time of the refusal cannot be predicted, so it is taken from the result, after the check
  // above that it is set.
  only.quota_refused_at = seen.stats.quota_refused_at;
  EXPECT_EQ(seen.stats, only);
}

TEST_F(RcloneBackendTest, ProbeMarksTheServiceOfflineWithItsReason) {
  // This clock moves only through Advance, which puts the timing of the probes in the test's
  // hands.
  auto clock = std::make_shared<base::FakeClock>();
  RcloneBackend& b = Backend(clock);
  ASSERT_TRUE(Start());
  rc_.AnswerMounts({{.fs = kRemote, .mount_point = settings_.mount_point}});
  rc_.AnswerError("operations/about", 500,
                  "Get \"http://127.0.0.1:1/v1/AUTH_storage\": dial tcp 127.0.0.1:1: connect: "
                  "connection refused");
  // A Check does not wait for the probe. It reports what is known so far, and at first that is no
  // outage.
  EXPECT_FALSE(b.Check(ctx_).stats.offline);
  ASSERT_TRUE(rc_.WaitForCalls("operations/about", 1, 5s));
  ASSERT_EQ(rc_.Params("operations/about").at(0)["fs"], kRemote);
  Backend::CheckResult seen;
  // The probe's result arrives on another thread, so Check is repeated until it shows. The long
  // dial error is turned into a short reason.
  ASSERT_TRUE(Eventually([&] { return (seen = b.Check(ctx_)).stats.offline; }, 10s));
  EXPECT_EQ(seen.stats.offline_reason, "no network connection");
  EXPECT_FALSE(seen.stats.offline_since.IsZero());

  // The service answers, but cannot tell its capacity: reachable.
  rc_.AnswerError("operations/about", 500, "doesn't support about: not implemented");
  // While offline, 11 seconds are enough for the next Check to start another probe.
  clock->Advance(11s);
  b.Check(ctx_);
  ASSERT_TRUE(rc_.WaitForCalls("operations/about", 2, 5s));
  ASSERT_TRUE(Eventually([&] { return !b.Check(ctx_).stats.offline; }, 10s));

  // Stopping forgets the outage.
  rc_.AnswerError("operations/about", 500, "dial tcp: connection refused");
  // After a probe that found the service reachable, the test moves on by 31 seconds to get the
  // third one.
  clock->Advance(31s);
  b.Check(ctx_);
  ASSERT_TRUE(rc_.WaitForCalls("operations/about", 3, 5s));
  ASSERT_TRUE(Eventually([&] { return b.Check(ctx_).stats.offline; }, 10s));
  ASSERT_TRUE(b.Stop(ctx_));
  ASSERT_TRUE(Start());
  // The fake still answers with the error, so this holds because Stop cleared the outage and a new
  // probe has not reported yet.
  EXPECT_FALSE(b.Check(ctx_).stats.offline);
}

TEST_F(RcloneBackendTest, ExpediteAsksEveryItemThatIsNotUploading) {
  RcloneBackend& b = Backend();
  auto none = b.Expedite(ctx_);
  ASSERT_TRUE(none);
  // Without a daemon there is nothing to hurry, which is a count of 0 and not an error.
  EXPECT_EQ(*none, 0);  // no daemon
  ASSERT_TRUE(Start());
  rc_.AnswerQueue(
      {{.name = "a", .id = 7}, {.name = "b", .id = 8, .uploading = true}, {.name = "c", .id = 9}});
  rc_.Answer("vfs/queue-set-expiry", base::Json::object());
  auto asked = b.Expedite(ctx_);
  ASSERT_TRUE(asked) << ResultText(asked);
  // Item 8 is already uploading and is left out, so 2 of the 3 are asked.
  EXPECT_EQ(*asked, 2);
  std::vector<int64_t> ids;
  for (const base::Json& p : rc_.Params("vfs/queue-set-expiry")) {
    ids.push_back(p["id"].get<int64_t>());
    EXPECT_EQ(p["expiry"], -1000000000);
    EXPECT_FALSE(p.contains("fs"));
  }
  EXPECT_THAT(ids, ElementsAre(7, 9));

  // An item that rclone rejects makes the whole call fail, with rclone's text passed on.
  rc_.AnswerError("vfs/queue-set-expiry", 500, "no such item");
  auto failed = b.Expedite(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rclone vfs/queue-set-expiry: no such item");

  // This particular text means that rclone has no active VFS, and it counts as an empty queue. Any
  // other failure of the queue call, such as the one below, is returned as an error.
  rc_.AnswerError("vfs/queue", 500, std::string(rclone::FakeRcServer::kNoVFSText));
  auto no_vfs = b.Expedite(ctx_);
  ASSERT_TRUE(no_vfs) << ResultText(no_vfs);
  EXPECT_EQ(*no_vfs, 0);
  rc_.AnswerError("vfs/queue", 500, "boom");
  EXPECT_FALSE(b.Expedite(ctx_));
}

TEST_F(RcloneBackendTest, NameRefreshAndStopAroundADaemon) {
  RcloneBackend& b = Backend();
  EXPECT_EQ(b.Name(), "rclone");
  EXPECT_EQ(b.Refresh(ctx_).error().Text(), "drive is not mounted");
  ASSERT_TRUE(Start());
  EXPECT_EQ(b.Name(), "rclone 1.71.2");
  rc_.Answer("vfs/refresh", {{"result", {{"", "OK"}}}});
  ASSERT_TRUE(b.Refresh(ctx_));
  // The flag travels as the string "true", not as a JSON boolean.
  EXPECT_EQ(rc_.Params("vfs/refresh").at(0)["recursive"], "true");

  ASSERT_TRUE(b.Stop(ctx_));
  EXPECT_EQ(rc_.Calls("mount/unmountall"), 1);
  EXPECT_EQ(rc_.Calls("core/quit"), 0) << "ended by SIGTERM once unmounted";
  // The version found at the start outlives the daemon, while the location is cleared.
  EXPECT_EQ(b.Name(), "rclone 1.71.2");
  EXPECT_EQ(b.Location(), "");
  EXPECT_FALSE(b.Check(ctx_).mounted);
  EXPECT_EQ(b.Refresh(ctx_).error().Text(), "drive is not mounted");
  // Twice: nothing more happens.
  ASSERT_TRUE(b.Stop(ctx_));
  EXPECT_EQ(rc_.Calls("mount/unmountall"), 1);
  // An exit that Stop brought about is not reported as unexpected.
  EXPECT_EQ(LogCount("rclone exited unexpectedly"), 0);
}

TEST_F(RcloneBackendTest, DeadRcloneIsNoticedOnceAndReplaced) {
  RcloneBackend& b = Backend();
  ASSERT_TRUE(Start());
  // rc_ lives in the test's process and would go on listing this mount after the kill, so a result
  // of not mounted comes from the daemon being gone and not from the list.
  rc_.AnswerMounts({{.fs = kRemote, .mount_point = settings_.mount_point}});
  ASSERT_TRUE(b.Check(ctx_).mounted);
  // std::stoi throws on an empty file, so this relies on the PID having been written by the time
  // Start returns.
  const pid_t pid = std::stoi(ReadFileOrEmpty(dirs_.RclonePIDFile()));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The daemon's exit is seen at the next look, and logged once.
  ASSERT_TRUE(Eventually(
      [&] { return !b.Check(ctx_).mounted && LogCount("rclone exited unexpectedly") == 1; }, 10s));
  // Looking again must not log the exit a second time.
  EXPECT_FALSE(b.Check(ctx_).mounted);
  EXPECT_EQ(LogCount("rclone exited unexpectedly"), 1);
  EXPECT_EQ(LogCount("signal: killed"), 1);

  // Without this, the next Start would adopt the listed mount and make no second mount call.
  rc_.AnswerMounts({});
  auto again = Start();
  ASSERT_TRUE(again) << ResultText(again);
  EXPECT_EQ(daemons_, 2);
  EXPECT_EQ(rc_.Calls("mount/mount"), 2);
  EXPECT_EQ(b.Name(), "rclone 1.71.2");
}

TEST_F(RcloneBackendTest, PendingWithoutRcloneReadsTheCacheAsDrivePaths) {
  RcloneBackend& b = Backend();
  // Nothing cached at all.
  auto empty = b.Pending(ctx_);
  ASSERT_TRUE(empty) << ResultText(empty);
  EXPECT_THAT(*empty, IsEmpty());

  WriteMeta(MetaPath("zumro{_CPSF}", "docs/a.txt"), 5, true);
  // Not dirty, so it is already uploaded and must not show up as pending.
  WriteMeta(MetaPath("zumro{_CPSF}", "done.txt"), 9, false);
  WriteMeta(MetaPath("zumro{PcBa3}", "b.txt"), 7, true);  // an earlier sign-in's
  WriteMeta(dirs_.VFSCache() + "/vfsMeta/zumro{_CPSF}/bob@example.com/c.txt", 3, true);
  auto before_start = b.Pending(ctx_);
  ASSERT_TRUE(before_start) << ResultText(before_start);
  // With no remote known yet, dirty files of every container count, bob's among them. The order in
  // which folders are read is not fixed, hence the unordered match.
  EXPECT_THAT(Names(*before_start), UnorderedElementsAre("docs/a.txt:5", "b.txt:7", "c.txt:3"));

  // Once the remote is known, only its container counts.
  ASSERT_TRUE(Start());
  // rclone is running but has no queue to show, so the cache on disk is read instead.
  rc_.AnswerError("vfs/queue", 500, std::string(rclone::FakeRcServer::kNoVFSText));
  auto no_vfs = b.Pending(ctx_);
  ASSERT_TRUE(no_vfs) << ResultText(no_vfs);
  EXPECT_THAT(Names(*no_vfs), UnorderedElementsAre("docs/a.txt:5", "b.txt:7"));
  ASSERT_TRUE(b.Stop(ctx_));
  auto stopped = b.Pending(ctx_);
  ASSERT_TRUE(stopped) << ResultText(stopped);
  // The remote is remembered after Stop, so bob's file stays out.
  EXPECT_THAT(Names(*stopped), UnorderedElementsAre("docs/a.txt:5", "b.txt:7"));
}

TEST_F(RcloneBackendTest, UploadsOfAnEarlierSignInMoveToTheCurrentFolder) {
  RcloneBackend& b = Backend();
  // Left by a sign-in with another password: one that can move, one whose
  // data is gone, one whose file changed again under the current sign-in.
  WriteMeta(MetaPath("zumro{old}", "docs/a.txt"), 5, true);
  WriteData(DataPath("zumro{old}", "docs/a.txt"), "hello");
  WriteMeta(MetaPath("zumro{old}", "gone.txt"), 4, true);
  WriteMeta(MetaPath("zumro{old}", "both.txt"), 6, true);
  WriteData(DataPath("zumro{old}", "both.txt"), "older!");
  WriteMeta(MetaPath("zumro{new}", "both.txt"), 3, true);
  WriteData(DataPath("zumro{new}", "both.txt"), "new");

  // Tells the backend which folder belongs to the current sign-in; dirty files in another folder
  // of the same container are then leftovers.
  rc_.Answer("operations/fsinfo", {{"Name", "zumro{new}"}, {"Root", kEmail}});
  // The metadata folder reported here is what MetaRoot() returns at the end.
  rc_.AnswerStats(
      {.disk_cache = {.path_meta = dirs_.VFSCache() + "/vfsMeta/zumro{new}/" + kEmail}});
  // A canned answer: the fake does not look at the cache, so the moved file is listed here by
  // hand.
  rc_.AnswerQueue(
      {{.name = "docs/a.txt", .id = 1, .size = 5}, {.name = "both.txt", .id = 2, .size = 3}});
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  EXPECT_EQ(started->message, "Resuming 2 upload(s) from your last session");
  // The fsinfo call came before the mount.
  std::vector<std::string> methods = rc_.Methods();
  auto at = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m); };
  // If fsinfo was never called, its iterator is the end and the comparison fails as well.
  EXPECT_LT(at("operations/fsinfo"), at("mount/mount"));
  EXPECT_EQ(rc_.Params("operations/fsinfo").at(0)["fs"], kRemote);

  EXPECT_EQ(ReadFileOrEmpty(DataPath("zumro{new}", "docs/a.txt")), "hello");
  EXPECT_THAT(ReadFileOrEmpty(MetaPath("zumro{new}", "docs/a.txt")), HasSubstr("\"Dirty\":true"));
  // Data and metadata move together, and no copy stays in the old folder.
  EXPECT_FALSE(fs::exists(MetaPath("zumro{old}", "docs/a.txt")));
  EXPECT_FALSE(fs::exists(DataPath("zumro{old}", "docs/a.txt")));
  // The newer change wins: the old folder's "older!" must not overwrite it.
  EXPECT_EQ(ReadFileOrEmpty(DataPath("zumro{new}", "both.txt")), "new");
  EXPECT_TRUE(fs::exists(MetaPath("zumro{old}", "both.txt")));
  EXPECT_TRUE(fs::exists(MetaPath("zumro{old}", "gone.txt")));
  // The two are both.txt, whose name is taken, and gone.txt, which has no data. Only docs/a.txt is
  // resumed.
  EXPECT_EQ(LogCount("an upload left by an earlier sign-in cannot be resumed"), 2);
  EXPECT_EQ(LogCount("resuming an upload left by an earlier sign-in"), 1);
  EXPECT_EQ(b.MetaRoot(), dirs_.VFSCache() + "/vfsMeta/zumro{new}/" + kEmail);

  // Those left behind still count as pending, once per name.
  auto pending = b.Pending(ctx_);
  ASSERT_TRUE(pending) << ResultText(pending);
  // The queue comes first and the leftovers in the cache follow. both.txt appears with the queue's
  // size 3, not with the 6 of its older copy.
  EXPECT_THAT(Names(*pending), ElementsAre("docs/a.txt:5", "both.txt:3", "gone.txt:4"));
}

TEST_F(RcloneBackendTest, MetaRootWithoutRcloneIsTheContainersFolder) {
  RcloneBackend& b = Backend();
  EXPECT_EQ(b.MetaRoot(), "");  // no remote known yet
  ASSERT_TRUE(Start());
  EXPECT_EQ(b.MetaRoot(), "");  // rclone reported none, and none is cached
  ASSERT_TRUE(b.Stop(ctx_));
  WriteMeta(MetaPath("zumro{_CPSF}", "a.txt"), 1, false);
  // Once stopped, the folder is found by searching the cache for the container. A file that is not
  // dirty is enough for that.
  EXPECT_EQ(b.MetaRoot(), dirs_.VFSCache() + "/vfsMeta/zumro{_CPSF}/" + kEmail);
}

TEST_F(RcloneBackendTest, ForgetRemovesTheCacheFolder) {
  RcloneBackend& b = Backend();
  ASSERT_TRUE(b.Forget(ctx_));  // nothing there
  WriteMeta(MetaPath("zumro{_CPSF}", "a.txt"), 1, true);
  // Forget does not wait for uploads: the dirty file goes with the rest.
  ASSERT_TRUE(b.Forget(ctx_));
  EXPECT_FALSE(fs::exists(dirs_.VFSCache()));
  // A missing cache folder gives an empty list, not an error.
  EXPECT_THAT(*b.Pending(ctx_), IsEmpty());
}

}  // namespace
}  // namespace zumro::agent
