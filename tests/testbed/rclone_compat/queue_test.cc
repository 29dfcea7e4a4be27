#include "testbed/rclone_compat/queue.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zumro::testbed::compat {
namespace {

using base::Json;
using namespace std::chrono_literals;

class ReadDirtyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/compat-meta-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A metadata file as rclone writes it, last written at unix time mtime.
  void Meta(const std::string& rel, const std::string& text, time_t mtime = 1'700'000'000) {
    auto path = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    struct utimbuf t {
      mtime, mtime
    };
    ::utime(path.c_str(), &t);
  }
  static std::string Rclone(int64_t size, bool dirty) {
    return "{\n\t\"ModTime\": \"2026-12-18T19:34:12.103376346Z\",\n\t\"Size\": " +
           std::to_string(size) + ",\n\t\"Rs\": [],\n\t\"Fingerprint\": \"\",\n\t\"Dirty\": " +
           (dirty ? "true" : "false") + "\n}";
  }

  std::string root_;
};

TEST_F(ReadDirtyFilesTest, ListsOnlyFilesMarkedDirty) {
  Meta("b.txt", Rclone(6, true), 1'700'000'123);
  Meta("a/deep/c d.bin", Rclone(1 << 20, true));
  Meta("clean.txt", Rclone(3, false));
  Meta("not-json", "{\"Dirty\": tru");
  Meta("no-flag.txt", R"({"Size": 4})");
  Meta("bad-size.txt", R"({"Size": "4", "Dirty": true})");
  std::filesystem::create_directories(root_ + "/empty-folder");

  auto files = ReadDirtyFiles(root_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a/deep/c d.bin");
  EXPECT_EQ(files[0].size, 1 << 20);
  EXPECT_EQ(files[1].name, "b.txt");
  EXPECT_EQ(files[1].size, 6);
  EXPECT_EQ(files[1].changed.UnixSeconds(), 1'700'000'123);

  EXPECT_TRUE(ReadDirtyFiles(root_ + "/missing").empty());
}

TEST_F(ReadDirtyFilesTest, TellsTheDataFilesTimeAndWhetherItIsOpen) {
  Meta("meta/a.txt", Rclone(1, true));
  Meta("meta/d/b.txt", Rclone(2, true));
  Meta("data/a.txt", "a", 1'700'000'456);
  Meta("data/d/b.txt", "bb");
  const std::string open_path = root_ + "/data/d/b.txt";
  std::ifstream held(open_path);
  ASSERT_TRUE(held.is_open());
  const std::set<std::string> open = OpenFiles(::getpid());
  EXPECT_TRUE(open.contains(open_path));

  // The data folder as given may take a detour.
  auto files = ReadDirtyFiles(root_ + "/meta", root_ + "/meta/../data", open);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[0].data_changed.UnixSeconds(), 1'700'000'456);
  EXPECT_FALSE(files[0].open);
  EXPECT_EQ(files[1].name, "d/b.txt");
  EXPECT_TRUE(files[1].open);

  // Without a data folder nothing is known of the data.
  files = ReadDirtyFiles(root_ + "/meta");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].data_changed.IsZero());
  EXPECT_FALSE(files[1].open);
}

TEST(TransferringNamesTest, TakesTheNamesOfTheList) {
  EXPECT_TRUE(TransferringNames(Json::parse(R"({"bytes": 0})")).empty());
  EXPECT_TRUE(TransferringNames(Json::parse(R"({"transferring": null})")).empty());
  EXPECT_EQ(
      TransferringNames(Json::parse(
          R"({"transferring": [{"name": "a.txt", "size": 3}, {"size": 1}, {"name": "d/b"}]})")),
      (std::set<std::string>{"a.txt", "d/b"}));
}

const base::Time kNow = base::Time::FromUnix(1'800'000'000, 0);

DirtyFile File(const std::string& name, int64_t size, base::Duration ago) {
  return {.name = name, .size = size, .changed = kNow.Add(-ago)};
}

TEST(UploadQueueTest, ReportsItemsSoonestFirstWithStableIds) {
  UploadQueue q;
  const std::vector<DirtyFile> files = {File("old.txt", 10, 4s), File("new.txt", 20, 1s)};
  Json items = q.Items("/meta", files, {"old.txt"}, 5s, kNow);
  ASSERT_EQ(items.size(), 2u);
  // Due write-back after the last change: in 1 s and in 4 s.
  EXPECT_EQ(items[0], Json::parse(R"({"name": "old.txt", "id": 1, "size": 10, "expiry": 1.0,
                                      "tries": 1, "delay": 5.0, "uploading": true})"));
  EXPECT_EQ(items[1], Json::parse(R"({"name": "new.txt", "id": 2, "size": 20, "expiry": 4.0,
                                      "tries": 0, "delay": 5.0, "uploading": false})"));
  // Key order as rclone writes it.
  EXPECT_EQ(items[0].begin().key(), "name");

  // Same files later: same ids, expiries counting down, overdue ones negative.
  items = q.Items("/meta", files, {}, 5s, kNow.Add(3s));
  EXPECT_EQ(items[0]["id"], 1);
  EXPECT_EQ(items[0]["expiry"], -2.0);
  EXPECT_EQ(items[1]["id"], 2);

  // A file that left the queue and came back is a new item; another VFS has
  // its own items.
  q.Items("/meta", {files[1]}, {}, 5s, kNow);
  items = q.Items("/meta", files, {}, 5s, kNow);
  EXPECT_EQ(items[0]["name"], "old.txt");
  EXPECT_EQ(items[0]["id"], 3);
  EXPECT_EQ(items[1]["id"], 2);
  EXPECT_EQ(q.Items("/other", {files[0]}, {}, 5s, kNow)[0]["id"], 4);

  EXPECT_EQ(q.Items("/meta", {}, {}, 5s, kNow), Json::array());
}

TEST(UploadQueueTest, UploadingFirstAndFilesWrittenWhileOpenLeftOut) {
  UploadQueue q;
  DirtyFile soon = File("soon.txt", 1, 4s), later = File("later.txt", 2, 1s);
  DirtyFile up = File("up.txt", 3, 0s);
  // Uploading comes first, even when another is due sooner.
  Json items = q.Items("/meta", {later, soon, up}, {"up.txt"}, 5s, kNow);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "up.txt");
  EXPECT_EQ(items[1]["name"], "soon.txt");
  EXPECT_EQ(items[2]["name"], "later.txt");
  const Json soon_id = items[1]["id"], later_id = items[2]["id"];

  // soon.txt opened and read only: still queued. later.txt written while
  // open (its data changed): out until closed, then back with its id. An
  // upload holds its file open too. A new file open for writing is not
  // queued yet.
  DirtyFile read_open = soon;
  read_open.open = true;
  DirtyFile written_open = later;
  written_open.open = true;
  written_open.data_changed = kNow;
  DirtyFile up_open = up;
  up_open.open = true;
  up_open.data_changed = kNow;
  DirtyFile fresh = File("fresh.txt", 4, 0s);
  fresh.open = true;
  items = q.Items("/meta", {written_open, read_open, up_open, fresh}, {"up.txt"}, 5s, kNow);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["name"], "up.txt");
  EXPECT_EQ(items[1]["name"], "soon.txt");
  EXPECT_EQ(items[1]["id"], soon_id);

  DirtyFile closed = later;
  closed.changed = kNow;
  closed.data_changed = kNow;
  items = q.Items("/meta", {closed}, {}, 5s, kNow);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], later_id);
  EXPECT_EQ(items[0]["expiry"], 5.0);
}

TEST(UploadQueueTest, RemembersExpiriesPerId) {
  UploadQueue q;
  const std::vector<DirtyFile> files = {File("a", 1, 0s), File("b", 2, 0s)};
  q.Items("/meta", files, {}, 10s, kNow);  // a: id 1, b: id 2, both due in 10 s

  EXPECT_TRUE(q.SetExpiry("/meta", 2, -1e9, false, kNow));
  EXPECT_TRUE(q.SetExpiry("/meta", 1, -4, true, kNow));  // 4 s sooner than its 10 s
  EXPECT_FALSE(q.SetExpiry("/meta", 3, 0, false, kNow));
  EXPECT_FALSE(q.SetExpiry("/other", 1, 0, false, kNow));

  Json items = q.Items("/meta", files, {}, 10s, kNow.Add(1s));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "b");
  EXPECT_DOUBLE_EQ(items[0]["expiry"].get<double>(), -1e9 - 1);
  EXPECT_EQ(items[1]["name"], "a");
  EXPECT_EQ(items[1]["expiry"], 5.0);

  // Relative to a remembered expiry; a huge one stays in range.
  EXPECT_TRUE(q.SetExpiry("/meta", 1, 2.5, true, kNow));
  EXPECT_EQ(q.Items("/meta", files, {}, 10s, kNow)[1]["expiry"], 8.5);
  EXPECT_TRUE(q.SetExpiry("/meta", 1, 1e300, false, kNow));
  EXPECT_GT(q.Items("/meta", files, {}, 10s, kNow)[1]["expiry"].get<double>(), 1e9);

  // Leaving the queue forgets the expiry with the id.
  q.Items("/meta", {files[1]}, {}, 10s, kNow);
  EXPECT_FALSE(q.SetExpiry("/meta", 1, 0, false, kNow));
}

}  // namespace
}  // namespace zumro::testbed::compat
