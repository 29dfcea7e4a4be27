/*
 * Checks the credential store against a real file: its exact text, its permissions, its errors and
 * what is left beside it in the folder. Tests start either from nothing or from text that Write
 * puts in place directly, bypassing the store. The last test adds real concurrency: two forked
 * processes change one file, and the parent counts what survived.
 */
#include "creds/file_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace zumro::creds {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class FileStoreTest : public ::testing::Test {
 protected:
  // The configuration root does not exist yet: the first write makes it.
  FileStoreTest() : path_(dir_.Join("config/credentials.json")) {}

  std::string Contents() const { return base::testing::ReadFileOrEmpty(path_); }
  bool Exists() const { return fs::exists(path_); }
  void Write(std::string_view data) const {
    fs::create_directories(fs::path(path_).parent_path());
    base::testing::WriteFileOrDie(path_, data);
  }
  std::set<std::string> NamesInConfig() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      names.insert(e.path().filename());
    }
    return names;
  }

  base::testing::TempDir dir_{"zumro-creds-"};
  const std::string path_;
};

TEST_F(FileStoreTest, SetGetDeleteKeepOneCompactObject) {
  File store(path_);
  EXPECT_EQ(store.Kind(), "file");

  // A missing file is an empty store.
  auto missing = store.Get("a@example.com");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNoSavedPassword)) << missing.error().Text();

  ASSERT_TRUE(store.Set("a@example.com", base::Secret("pw1")));
  EXPECT_EQ(Contents(), R"({"a@example.com":"pw1"})");

  // This key sorts after the first one, '@' coming before 'p', and the next Set replaces the first
  // key's value without adding an entry. The characters <, & and > are escaped in the file but
  // come back unchanged from Get.
  ASSERT_TRUE(store.Set(RefreshTokenKey("a@example.com"), base::Secret("tok<&>")));
  ASSERT_TRUE(store.Set("a@example.com", base::Secret("pw2")));
  EXPECT_EQ(Contents(),
            R"({"a@example.com":"pw2","api-refresh-token:a@example.com":"tok\u003c\u0026\u003e"})");
  EXPECT_EQ(store.Get("a@example.com")->Reveal(), "pw2");
  EXPECT_EQ(store.Get("api-refresh-token:a@example.com")->Reveal(), "tok<&>");

  ASSERT_TRUE(store.Delete("a@example.com"));
  auto gone = store.Get("a@example.com");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrNoSavedPassword));
  EXPECT_EQ(Contents(), R"({"api-refresh-token:a@example.com":"tok\u003c\u0026\u003e"})");
  // A key that is not there is no failure, and changes nothing.
  ASSERT_TRUE(store.Delete("nobody@example.com"));
  EXPECT_EQ(Contents(), R"({"api-refresh-token:a@example.com":"tok\u003c\u0026\u003e"})");
}

TEST_F(FileStoreTest, LastDeleteRemovesTheFile) {
  File store(path_);
  ASSERT_TRUE(store.Set("a@example.com", base::Secret("pw")));
  ASSERT_TRUE(store.Delete("a@example.com"));
  EXPECT_FALSE(Exists());
  // Only the writers' lock stays behind.
  EXPECT_EQ(NamesInConfig(), std::set<std::string>{"credentials.json.lock"});
  // Deleting from a missing file succeeds.
  ASSERT_TRUE(store.Delete("a@example.com"));
  EXPECT_FALSE(Exists());
}

TEST_F(FileStoreTest, DeleteFromMissingFileMakesNothing) {
  File store(path_);
  // Delete looks the key up first and returns before taking the writers' lock, the step that would
  // create the folder.
  ASSERT_TRUE(store.Delete("a@example.com"));
  EXPECT_FALSE(fs::exists(fs::path(path_).parent_path()));
}

TEST_F(FileStoreTest, ReadsFileOfEarlierInstallation) {
  Write("{\"a@example.com\": \"p\\u003cw \\u00e9\",\n \"other\":\"\"}\n");
  File store(path_);
  EXPECT_EQ(store.Get("a@example.com")->Reveal(), "p<w \xc3\xa9");
  EXPECT_EQ(store.Get("other")->Reveal(), "");
}

TEST_F(FileStoreTest, DamagedFileBlocksEveryOperationAndStaysAsItIs) {
  // Some of these are valid JSON of the wrong shape, others do not parse at all. Even null, an
  // empty array and an empty file count as damage rather than as an empty store, so Set cannot
  // replace them.
  const char* const cases[] = {
      "[]",
      R"(["a@example.com","pw"])",
      R"({"a@example.com":1})",
      R"({"a@example.com":null})",
      "null",
      "",
      "not json",
      // Cut off inside a secret: the error must not quote it.
      R"({"a@example.com":"hunter2-secret)",
  };
  for (const char* contents : cases) {
    SCOPED_TRACE(contents);
    Write(contents);
    File store(path_);

    auto got = store.Get("a@example.com");
    ASSERT_FALSE(got);
    base::Status set = store.Set("b@example.com", base::Secret("pw"));
    ASSERT_FALSE(set);
    base::Status del = store.Delete("a@example.com");
    ASSERT_FALSE(del);

    for (const base::Error& err : {got.error(), set.error(), del.error()}) {
      EXPECT_THAT(err.Text(), StartsWith("parse " + path_ + ": "));
      EXPECT_THAT(err.Text(), Not(HasSubstr("hunter2")));
      EXPECT_FALSE(base::Is(err, kErrNoSavedPassword));
    }
    EXPECT_EQ(Contents(), contents);
  }
}

TEST_F(FileStoreTest, ReadFailureIsReturnedAndNothingIsWritten) {
  File store(path_);
  // The file's place is taken by a folder.
  fs::create_directories(path_);
  auto got = store.Get("a@example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(base::ErrnoOf(got.error()), EISDIR) << got.error().Text();
  // EISDIR is not the missing-file error, so Load does not take the folder for an empty store, and
  // Set stops there, before saving anything.
  base::Status set = store.Set("a@example.com", base::Secret("pw"));
  ASSERT_FALSE(set);
  EXPECT_EQ(base::ErrnoOf(set.error()), EISDIR) << set.error().Text();
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_TRUE(fs::is_empty(path_));
}

TEST_F(FileStoreTest, OwnerOnlyAfterEveryWriteWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    // A file left readable by someone else gets owner-only again.
    Write(R"({"old":"x"})");
    ::chmod(path_.c_str(), 0644);
    base::testing::UmaskScope umask(mask);
    File store(path_);
    ASSERT_TRUE(store.Set("a@example.com", base::Secret("pw")));
    EXPECT_EQ(base::testing::PermissionsOf(path_), 0600u);
    // The key set above remains, so this Delete rewrites the file instead of removing it, and
    // there is a mode left to check.
    ASSERT_TRUE(store.Delete("old"));
    EXPECT_EQ(base::testing::PermissionsOf(path_), 0600u);
    EXPECT_EQ(base::testing::PermissionsOf(path_ + ".lock") & 0077, 0u);
  }
}

// Each child process sets its own keys and then deletes every other one,
// while the other child does the same: a writer that replaced the file from a
// stale read would lose the other's keys or bring back deleted ones.
TEST_F(FileStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  // Each child sets 150 keys and deletes the 75 with even numbers, so 150 of the 300 remain at the
  // end.
  constexpr int kKeys = 150;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      // The read returns only once no write end of the pipe is open, so each child closes its own
      // copy first, and the parent's close then releases both.
      char c;
      // Both begin when the parent closes the pipe.
      (void)::read(start[0], &c, 1);
      File store(path_);
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::string(prefix) + std::to_string(i);
        // _exit ends the child at once; returning from the test body would let it carry on with
        // the test run as a second copy of the parent. Codes 1 and 2 tell a failed Set from a
        // failed Delete.
        if (!store.Set(key, base::Secret("v" + key))) ::_exit(1);
      }
      for (int i = 0; i < kKeys; i += 2) {
        if (!store.Delete(std::string(prefix) + std::to_string(i))) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  File store(path_);
  int lost = 0, revived = 0;
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = std::string(prefix) + std::to_string(i);
      auto got = store.Get(key);
      // Even keys were deleted, so one that is found was brought back by a stale write, and
      // has_value() adds 1 for it. Odd keys must still be there with their own value.
      if (i % 2 == 0) {
        revived += got.has_value();
      } else if (!got) {
        ++lost;
      } else {
        EXPECT_EQ(got->Reveal(), "v" + key);
      }
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(revived, 0);
}

}  // namespace
}  // namespace zumro::creds
