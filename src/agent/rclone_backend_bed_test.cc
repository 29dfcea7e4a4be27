// The rclone backend end to end: the compatibility layer as the rclone
// program, over Debian's rclone, mounting a container of the shared Swift bed
// through FUSE, signed in through the identity stand-in.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/rclone_backend.h"
#include "agent/rclone_options.h"
#include "agent/testing.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/testing.h"
#include "logging/memory_writer.h"
#include "testbed/swift_bed.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::Md5Hex;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testing::Bytes;
using testing::KillLayerAndRclone;
using testing::Resume;
using testing::WriteThrough;

class RcloneBackendBedTest : public testing::BedTest {
 protected:
  RcloneBackendBedTest() : BedTest(CaseContainer("be-"), testbed::FreshContainer::kDeleted) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BedTest::SetUp());
    dirs_ = paths::Under(tmp_.Join("home"));
    ASSERT_TRUE(dirs_.Ensure());
    settings_.mount_point = tmp_.Join("mnt");
    log_writer_ = std::make_shared<logging::MemoryWriter>();
    log_ = logging::Logger(log_writer_, logging::Level::kDebug);
  }

  void TearDown() override {
    if (backend_) (void)backend_->Stop(base::Context::Background());
    backend_.reset();
    relay_.reset();
    BedTest::TearDown();
    if (HasFailure()) {
      std::fprintf(stderr, "--- backend log\n%s--- rclone log\n%s", log_writer_->Text().c_str(),
                   ReadFileOrEmpty(dirs_.RcloneLog()).c_str());
    }
  }

  RcloneBackend& NewBackend(std::shared_ptr<base::Clock> clock = nullptr) {
    if (backend_) (void)backend_->Stop(ctx_);
    RcloneBackendOptions opts = RcloneOptions(BedDeps());
    opts.clock = std::move(clock);
    backend_ = std::make_shared<RcloneBackend>(dirs_, opts, log_);
    return *backend_;
  }

  base::Result<Backend::StartResult> Start(
      const base::Secret& password = base::Secret(testbed::kAlice.password)) {
    return backend_->Start(ctx_, {testbed::kAlice.email, password}, settings_, {.quota_bytes = 1});
  }

  int LogCount(std::string_view text) const {
    int n = 0;
    for (const std::string& line : log_writer_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // Waits until rclone uploads name (the queue says so).
  bool Uploading(const std::string& name, base::Duration limit) {
    return Eventually(
        [&] {
          auto q = backend_->Pending(ctx_);
          if (!q) return false;
          for (const auto& item : *q) {
            if (item.name == name && item.uploading) return true;
          }
          return false;
        },
        limit);
  }

  // Writes name into the drive and deletes it while rclone uploads it:
  // the Swift proxy is stopped meanwhile, so that the upload hangs, and
  // resumed once rclone has logged the cancellation.
  void CancelUpload(const std::string& mount_point, const std::string& name) {
    const std::string path = mount_point + "/" + name;
    ASSERT_TRUE(WriteThrough(path, Bytes(4 << 20, 4)));
    // Declared before the proxy's resumption, so that it is joined after it.
    std::jthread remove;
    const pid_t proxy = bed_->Pids().at("proxy");
    ASSERT_EQ(::kill(proxy, SIGSTOP), 0);
    Resume resume{proxy};
    ASSERT_TRUE(Uploading(name, 30s));
    // On a thread of its own: should the removal wait for the storage, it
    // waits until the proxy runs again.
    remove = std::jthread([&] { EXPECT_EQ(::unlink(path.c_str()), 0) << errno; });
    EXPECT_TRUE(Eventually(
        [&] {
          return ReadFileOrEmpty(dirs_.RcloneLog()).find(name + ": vfs cache: upload canceled") !=
                 std::string::npos;
        },
        10s));
  }

  TempDir tmp_{"be-bed-"};
  paths::Dirs dirs_;
  config::Settings settings_;
  std::shared_ptr<logging::MemoryWriter> log_writer_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  std::shared_ptr<RcloneBackend> backend_;
};

TEST_F(RcloneBackendBedTest, FilesWrittenIntoTheMountReachSwift) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  ASSERT_TRUE(bed_->PutObject(session_, container_, "there.txt", "from swift"));
  RcloneBackend& b = NewBackend();
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  const std::string mnt = started->mount_point;
  EXPECT_EQ(mnt, settings_.mount_point);
  EXPECT_EQ(started->message, "");
  EXPECT_EQ(b.Name(), "rclone 1.71.0");
  EXPECT_EQ(ReadFileOrEmpty(mnt + "/there.txt"), "from swift");

  const std::string small = Bytes(1000, 1), large = Bytes(300'000, 2);
  ASSERT_TRUE(WriteThrough(mnt + "/a.txt", small));
  ASSERT_TRUE(base::Mkdir(mnt + "/docs", 0755));
  ASSERT_TRUE(WriteThrough(mnt + "/docs/b.bin", large));
  // Inside rclone's write-back delay both wait, each queued once the kernel
  // has released it, a moment after its close.
  std::vector<std::string> names;
  ASSERT_TRUE(Eventually(
      [&] {
        auto pending = b.Pending(ctx_);
        names.clear();
        if (pending) {
          for (const auto& i : *pending) names.push_back(i.name + ":" + std::to_string(i.size));
        }
        return names.size() == 2;
      },
      10s));
  EXPECT_THAT(names, UnorderedElementsAre("a.txt:1000", "docs/b.bin:300000"));
  Backend::CheckResult seen = b.Check(ctx_);
  ASSERT_TRUE(seen.mounted);
  EXPECT_EQ(seen.stats.location, mnt);
  EXPECT_EQ(seen.stats.uploads_queued + seen.stats.uploads_in_progress, 2);
  EXPECT_EQ(seen.stats.pending_bytes, 301'000);
  EXPECT_FALSE(seen.stats.offline);
  EXPECT_FALSE(b.MetaRoot().empty());
  EXPECT_THAT(b.MetaRoot(), HasSubstr("/vfsMeta/zumro{"));

  ASSERT_TRUE(Eventually(
      [&] {
        seen = b.Check(ctx_);
        return seen.mounted && seen.stats.uploads_queued == 0 &&
               seen.stats.uploads_in_progress == 0;
      },
      60s));
  EXPECT_EQ(seen.stats.pending_bytes, 0);
  for (const auto& [name, data] : {std::pair{"a.txt", small}, std::pair{"docs/b.bin", large}}) {
    auto obj = Object(name, "HEAD");
    ASSERT_TRUE(obj) << ResultText(obj);
    EXPECT_EQ(obj->status, 200) << name;
    EXPECT_EQ(obj->Header("etag"), Md5Hex(data)) << name;
  }
  EXPECT_THAT(*b.Pending(ctx_), IsEmpty());

  ASSERT_TRUE(b.Stop(ctx_));
  EXPECT_FALSE(b.Check(ctx_).mounted);
  ASSERT_TRUE(b.Stop(ctx_));  // twice: nothing to do
  EXPECT_EQ(b.Name(), "rclone 1.71.0");
  EXPECT_THAT(*b.Pending(ctx_), IsEmpty());
}

TEST_F(RcloneBackendBedTest, StorageOutOfReachIsOfflineAndUploadsWait) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  RelayStorage();
  auto clock = std::make_shared<base::FakeClock>();
  RcloneBackend& b = NewBackend(clock);
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  // The first poll starts the first probe, which finds the service.
  EXPECT_FALSE(b.Check(ctx_).stats.offline);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(b.Check(ctx_).stats.offline);

  // The root's listing is read while the service answers: creating a file
  // needs it.
  EXPECT_TRUE(fs::is_empty(started->mount_point));
  relay_.reset();  // connections refused from now on
  const std::string data = Bytes(5000, 3);
  ASSERT_TRUE(WriteThrough(started->mount_point + "/wait.bin", data));
  clock->Advance(31s);
  Backend::CheckResult seen = b.Check(ctx_);
  ASSERT_TRUE(Eventually([&] { return (seen = b.Check(ctx_)).stats.offline; }, 30s));
  EXPECT_TRUE(seen.mounted);
  EXPECT_EQ(seen.stats.offline_reason, "no network connection");
  EXPECT_FALSE(seen.stats.offline_since.IsZero());

  // Past the write-back delay the upload has failed and waits.
  std::this_thread::sleep_for(6s);
  auto pending = b.Pending(ctx_);
  ASSERT_TRUE(pending) << ResultText(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).name, "wait.bin");
  EXPECT_EQ(pending->at(0).size, 5000);
  auto stored = Object("wait.bin", "HEAD");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 404);

  // Back in reach: the next probe after ten seconds says so.
  OpenRelay();
  clock->Advance(11s);
  b.Check(ctx_);
  ASSERT_TRUE(Eventually([&] { return !b.Check(ctx_).stats.offline; }, 30s));
  ASSERT_TRUE(Eventually(
      [&] {
        auto obj = Object("wait.bin", "HEAD");
        return obj && obj->status == 200 && obj->Header("etag") == Md5Hex(data);
      },
      120s));
}

TEST_F(RcloneBackendBedTest, FileDeletedDuringItsUploadLeavesNothingBehind) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  NewBackend();
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  // Another device stores the name after the mount read its listing, before
  // the file is deleted here: the mount does not know the object.
  EXPECT_TRUE(fs::is_empty(started->mount_point));
  ASSERT_TRUE(bed_->PutObject(session_, container_, "gone.bin", "out of band, before"));
  CancelUpload(started->mount_point, "gone.bin");
  ASSERT_TRUE(Eventually(
      [&] {
        auto obj = Object("gone.bin", "HEAD");
        return obj && obj->status == 404;
      },
      20s));
  EXPECT_TRUE(Eventually(
      [&] {
        return LogCount(
                   "removed a file from Zumro that was deleted or renamed during its upload") == 1;
      },
      5s));
}

TEST_F(RcloneBackendBedTest, ObjectStoredAfterTheDeletionIsSpared) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  NewBackend();
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  EXPECT_TRUE(fs::is_empty(started->mount_point));
  CancelUpload(started->mount_point, "kept.bin");
  // Another device stores the name well after the deletion here, once the
  // first check has found nothing.
  std::this_thread::sleep_for(8s);
  auto put = bed_->PutObject(session_, container_, "kept.bin", "stored later elsewhere");
  ASSERT_TRUE(put && put->status == 201);
  ASSERT_TRUE(Eventually(
      [&] {
        return LogCount("kept a file on Zumro that changed after its upload was cancelled") == 1;
      },
      40s));
  auto obj = Object("kept.bin");
  ASSERT_TRUE(obj) << ResultText(obj);
  EXPECT_EQ(obj->status, 200);
  EXPECT_EQ(obj->body, "stored later elsewhere");
  EXPECT_EQ(LogCount("removed a file from Zumro"), 0);
}

TEST_F(RcloneBackendBedTest, ContainerOverItsQuotaIsReportedAsRefused) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_, 100));
  RcloneBackend& b = NewBackend();
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  EXPECT_TRUE(b.Check(ctx_).stats.quota_refused_at.IsZero());
  ASSERT_TRUE(WriteThrough(started->mount_point + "/big.bin", Bytes(10'000, 6)));
  Backend::CheckResult seen;
  ASSERT_TRUE(
      Eventually([&] { return !(seen = b.Check(ctx_)).stats.quota_refused_at.IsZero(); }, 40s));
  EXPECT_TRUE(seen.mounted);
  EXPECT_EQ(LogCount("Zumro refused an upload: storage full"), 1);
  // The file stays here, waiting.
  auto pending = b.Pending(ctx_);
  ASSERT_TRUE(pending) << ResultText(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).name, "big.bin");
}

TEST_F(RcloneBackendBedTest, KilledRcloneIsNoticedAndTheNextStartMountsAgain) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  ASSERT_TRUE(bed_->PutObject(session_, container_, "there.txt", "from swift"));
  RcloneBackend& b = NewBackend();
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  const std::string mnt = started->mount_point;
  ASSERT_TRUE(b.Check(ctx_).mounted);

  // The layer and its rclone go at once: nothing unmounts the folder.
  KillLayerAndRclone(std::stoi(ReadFileOrEmpty(dirs_.RclonePIDFile())));
  if (HasFatalFailure()) return;
  // Noticed at a poll once the exit is in: logged once, and not mounted.
  ASSERT_TRUE(Eventually(
      [&] { return !b.Check(ctx_).mounted && LogCount("rclone exited unexpectedly") == 1; }, 10s));
  EXPECT_FALSE(b.Check(ctx_).mounted);
  EXPECT_EQ(LogCount("rclone exited unexpectedly"), 1);
  struct stat st {};
  EXPECT_NE(::stat(mnt.c_str(), &st), 0) << "the dead mount should be left behind";

  auto again = Start();
  ASSERT_TRUE(again) << ResultText(again);
  EXPECT_EQ(again->mount_point, mnt);
  EXPECT_TRUE(b.Check(ctx_).mounted);
  EXPECT_EQ(ReadFileOrEmpty(mnt + "/there.txt"), "from swift");
  EXPECT_EQ(LogCount("rclone exited unexpectedly"), 1);
  ASSERT_TRUE(b.Stop(ctx_));
  ASSERT_TRUE(b.Stop(ctx_));
}

TEST_F(RcloneBackendBedTest, UploadsLeftUnderAnEarlierPasswordAreResumed) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  RelayStorage();
  RcloneBackend& first = NewBackend();
  auto started = Start();
  ASSERT_TRUE(started) << ResultText(started);
  EXPECT_TRUE(fs::is_empty(started->mount_point));
  relay_.reset();
  const std::string data = Bytes(4000, 7);
  ASSERT_TRUE(WriteThrough(started->mount_point + "/carry.bin", data));
  std::this_thread::sleep_for(7s);  // the upload has failed once
  first.Check(ctx_);
  const std::string earlier_root = first.MetaRoot();
  ASSERT_FALSE(earlier_root.empty());
  ASSERT_TRUE(first.Stop(ctx_));
  ASSERT_THAT(ReadFileOrEmpty(earlier_root + "/carry.bin"), HasSubstr("\"Dirty\": true"));

  // The password changed: the identity stand-in now lets the new one in.
  OpenRelay();
  const std::string body =
      fmt::format(R"({{"access":{{"token":{{"id":"{}","expires":"2099-01-01T00:00:00Z"}},)"
                  R"("serviceCatalog":[{{"type":"object-store","name":"swift",)"
                  R"("endpoints":[{{"publicURL":"{}","region":"RegionOne"}}]}}]}}}})",
                  session_.token, RelayedStorageUrl());
  ASSERT_TRUE(bed_->SetIdentity({{"body", body}}));
  RcloneBackend& second = NewBackend();
  auto resumed = Start(base::Secret("a-new-password"));
  ASSERT_TRUE(resumed) << ResultText(resumed);
  EXPECT_EQ(resumed->message, "Resuming 1 upload(s) from your last session");
  EXPECT_EQ(LogCount("resuming an upload left by an earlier sign-in"), 1);
  second.Check(ctx_);
  EXPECT_NE(second.MetaRoot(), earlier_root);
  ASSERT_TRUE(Eventually(
      [&] {
        auto obj = Object("carry.bin", "HEAD");
        return obj && obj->status == 200 && obj->Header("etag") == Md5Hex(data);
      },
      60s));
  ASSERT_TRUE(Eventually([&] { return second.Pending(ctx_)->empty(); }, 10s));
  ASSERT_TRUE(second.Stop(ctx_));
  EXPECT_THAT(*second.Pending(ctx_), IsEmpty());
}

}  // namespace
}  // namespace zumro::agent
