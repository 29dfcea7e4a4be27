/*
 * Runs the checker's Download, and the helpers FileMatches and HashFile, against a feed on this
 * machine and real files in a temporary folder. The fixture starts the feed and points the checker
 * at it; a test then puts files or scripted replies on the feed, builds a manifest of one artifact
 * and calls Run, which downloads into Folder(). Outcomes are read from the returned path or error,
 * from what lies in the folder afterwards, and from the feed's request count, which shows whether
 * a refusal came before any traffic. Cases in one test share the feed and the folder, so loops
 * must clear what could satisfy the next case.
 */
#include "update/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/testing.h"
#include "testbed/release_feed.h"
#include "update/checker.h"
#include "version/version.h"

namespace zumro::update {
namespace {

using namespace std::chrono_literals;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

// Any bytes would do: the tests compare content, digest and length (28 here), not a package
// format.
const std::string kPackage = "package bytes, version 3.2.4";

// The digest as 64 lower-case hexadecimal digits, the form put into the manifests below.
std::string Sha(std::string_view data) { return base::HexLower(base::Sha256(data)); }

// GoogleTest builds a new fixture for each test, so the feed, the folder and the checker's
// settings carry nothing over from one test to another.
class DownloadTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a feed
  // that is not listening.
  void SetUp() override {
    ASSERT_TRUE(feed_.Listen());
    checker_.feed_url = feed_.FeedURL();
    checker_.channel = "stable";
  }

  // The channel's folder on the feed, where relative addresses lead.
  std::string ChannelPath() const { return testbed::ReleaseFeed::ChannelPath("stable"); }
  // The fixture makes neither "cache" nor "updates": a download has to create both levels, and a
  // test that plants a file there first must make them itself.
  std::string Folder() const { return tmp_.Join("cache/updates"); }

  // The key has to be the platform the checker looks up; ManifestFailures shows what happens when
  // only another one is listed.
  static Manifest With(Artifact a) {
    Manifest m{.version = "3.2.4"};
    m.artifacts["linux-amd64"] = std::move(a);
    return m;
  }
  // Digest and size come from data, not from what the feed serves. A test makes the two disagree
  // by serving other bytes than it passes here.
  static Artifact For(std::string url, std::string_view data) {
    return {.url = std::move(url),
            .sha256 = Sha(data),
            .size = static_cast<int64_t>(data.size()),
            .kind = "deb"};
  }

  base::Result<Downloaded> Run(const Manifest& m,
                               const base::Context& ctx = base::Context::Background()) {
    return checker_.Download(ctx, m, Folder());
  }

  // Names in the folder that begin with ".download-".
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code the iterator does not throw: a folder that was never made gives an empty
    // list, so tests may ask even when the download failed early. The order of entries is
    // unspecified; sort before comparing.
    for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) {
      std::string name = e.path().filename();
      if (name.starts_with(".download-")) out.push_back(name);
    }
    return out;
  }

  // Members are destroyed in reverse order: the checker goes before the feed it points at, and the
  // temporary folder goes last.
  TempDir tmp_;
  testbed::ReleaseFeed feed_;
  Checker checker_;
};

TEST_F(DownloadTest, FetchesARelativeReferenceBesideTheManifest) {
  feed_.SetFile(ChannelPath() + "/roverevodo_3.2.4_amd64.deb", kPackage);
  const Artifact a = For("roverevodo_3.2.4_amd64.deb", kPackage);
  auto r = Run(With(a));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path, Folder() + "/roverevodo_3.2.4_amd64.deb");
  EXPECT_EQ(r->artifact, a);
  EXPECT_EQ(ReadFileOrEmpty(r->path), kPackage);
  // The package is readable by its owner only, and the folder made for it is closed to everyone
  // else.
  EXPECT_EQ(PermissionsOf(r->path), 0600);
  EXPECT_EQ(PermissionsOf(Folder()), 0700);

  const auto reqs = feed_.Requests();
  // ASSERT rather than EXPECT, because reqs[0] is read next and must exist.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), version::UserAgent());
  EXPECT_FALSE(reqs[0].headers.Has("Cache-Control"));
}

// The address is resolved like a link in the manifest, and the file name is the last path segment,
// unescaped and without the query. So "my%20pkg.deb" is requested with its escape but saved as "my
// pkg.deb", and "pkg.deb?token=1" is saved as "pkg.deb".
TEST_F(DownloadTest, AddressForms) {
  struct Case {
    std::string url;
    std::string served_at;
    std::string file;
  } cases[] = {
      {"/files/pkg.deb", "/files/pkg.deb", "pkg.deb"},  // the root of the feed's host
      {"../pkg.deb", std::string(testbed::ReleaseFeed::kFeedPath) + "/pkg.deb", "pkg.deb"},
      {feed_.BaseURL() + "/abs/pkg.deb", "/abs/pkg.deb", "pkg.deb"},
      {"my%20pkg.deb", ChannelPath() + "/my%20pkg.deb", "my pkg.deb"},
      {"pkg.deb?token=1", ChannelPath() + "/pkg.deb", "pkg.deb"},
  };
  for (const Case& c : cases) {
    feed_.SetFile(c.served_at, kPackage);
    auto r = Run(With(For(c.url, kPackage)));
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->path, Folder() + "/" + c.file) << c.url;
    EXPECT_EQ(ReadFileOrEmpty(r->path), kPackage) << c.url;
    // Most cases save the same bytes as pkg.deb. Left in place, that file would match the next
    // case's digest and be used without a request, so the next address would go untested.
    std::filesystem::remove(r->path);
    // Taken off the feed so that a wrongly resolved address in a later case cannot find an earlier
    // case's file.
    feed_.RemoveFile(c.served_at);
  }
}

TEST_F(DownloadTest, UsesAMatchingFileWithoutARequest) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  ASSERT_EQ(::mkdir(tmp_.Join("cache").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  WriteFileOrDie(Folder() + "/pkg.deb", kPackage);
  Artifact a = For("pkg.deb", kPackage);
  for (char& c : a.sha256) c = static_cast<char>(std::toupper(c));  // either letter case
  auto r = Run(With(a));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path, Folder() + "/pkg.deb");
  // No request at all: the digest of the file on disk is enough, and the upper-case digest in the
  // manifest still matches.
  EXPECT_EQ(feed_.RequestCount(), 0u);

  // A stale file of the same name is downloaded over.
  WriteFileOrDie(Folder() + "/pkg.deb", "an older package");
  // The name is the same but the digest is not, so the count goes from 0 to 1 and the old content
  // is replaced.
  r = Run(With(a));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(r->path), kPackage);
  EXPECT_EQ(feed_.RequestCount(), 1u);
}

// A size of 0 in the manifest means that no length is stated; the digest alone then decides.
TEST_F(DownloadTest, SizeZeroTakesAnyLengthWithTheRightDigest) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  Artifact a = For("pkg.deb", kPackage);
  a.size = 0;
  auto r = Run(With(a));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(r->path), kPackage);
}

TEST_F(DownloadTest, FailuresLeaveNoPartialFile) {
  const std::string path = ChannelPath() + "/pkg.deb";
  // Length and digest are checked separately. In "size one more" the 28 promised bytes arrive with
  // the right digest while the manifest says 29, so only the length can refuse them; "size one
  // less" says 27 and does the same from the other side.
  struct Case {
    const char* name;
    std::string served;  // what the feed answers with
    Artifact artifact;
    // Compared in full. The digest of 64 times 'z' has the right length, so it gets as far as the
    // mismatch, while the 63 digits in ManifestFailures are refused before any request.
    std::string error;
  } cases[] = {
      {"one byte longer", kPackage + "x", For("pkg.deb", kPackage),
       "downloaded update does not match its checksum"},
      {"one byte shorter", kPackage.substr(1), For("pkg.deb", kPackage),
       "downloaded update does not match its checksum"},
      // The same bytes as promised, but the size says one more or one less.
      {"size one more", kPackage,
       Artifact{.url = "pkg.deb", .sha256 = Sha(kPackage), .size = int64_t(kPackage.size()) + 1},
       "downloaded update does not match its checksum"},
      {"size one less", kPackage,
       Artifact{.url = "pkg.deb", .sha256 = Sha(kPackage), .size = int64_t(kPackage.size()) - 1},
       "downloaded update does not match its checksum"},
      {"another digest", kPackage, For("pkg.deb", "other bytes of that length......."),
       "downloaded update does not match its checksum"},
      {"digest not hexadecimal", kPackage,
       Artifact{.url = "pkg.deb", .sha256 = std::string(64, 'z'), .size = 0},
       "downloaded update does not match its checksum"},
      {"not there", "", For("missing.deb", kPackage),
       "download " + feed_.FeedURL() + "/stable/missing.deb: HTTP 404"},
  };
  for (const Case& c : cases) {
    feed_.SetFile(path, c.served);
    // A verified package from before stays until a new one is verified.
    std::filesystem::create_directories(Folder());
    // "earlier" matches none of the digests in the table, so the checker cannot take the file as
    // it is and has to ask the feed. Written anew for each case, it shows that a failed download
    // does not touch the name.
    WriteFileOrDie(Folder() + "/pkg.deb", "earlier");
    WriteFileOrDie(Folder() + "/missing.deb", "earlier");
    auto r = Run(With(c.artifact));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
    EXPECT_EQ(ReadFileOrEmpty(Folder() + "/pkg.deb"), "earlier") << c.name;
  }
}

TEST_F(DownloadTest, CancelLeavesNoPartialFile) {
  // Headers and a first part of the body, then nothing until cancelled.
  feed_.Script(ChannelPath() + "/pkg.deb",
               testbed::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part",
                              .keep_open = true});
  // The reply promises 1000 bytes and sends 10, then keeps the connection open, so the download is
  // left waiting in the middle of the body when the cancel comes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the request has arrived, plus 50 ms in which the first part can be read;
  // cancelling earlier could test a download that never began. A jthread joins in its destructor,
  // so a failing ASSERT below needs no cleanup.
  std::jthread canceller([&, cancel = cancel] {
    feed_.WaitForRequests(1, 10s);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // 1000 bytes, in agreement with the Content-Length, so the size gives no reason to give up
  // before the cancel.
  Artifact a = For("pkg.deb", std::string(1000, 'x'));
  auto r = Run(With(a), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().Text();
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/pkg.deb"));
}

TEST_F(DownloadTest, ManifestFailures) {
  Manifest none{.version = "3.2.4"};
  // The manifest is sound but lists only another platform, which has its own error so that callers
  // can tell it from a failed download.
  none.artifacts["linux-arm64"] = For("pkg.deb", kPackage);
  auto r = Run(none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrNoPackage));
  EXPECT_EQ(r.error().Text(), "no update package for this platform");

  Artifact short_sum = For("pkg.deb", kPackage);
  // 63 digits instead of 64.
  short_sum.sha256.pop_back();
  r = Run(With(short_sum));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "manifest has no valid checksum for linux-amd64");
  // Covers both parts of the test: neither manifest led to a request.
  EXPECT_EQ(feed_.RequestCount(), 0u);
}

TEST_F(DownloadTest, SchemeAndHostRule) {
  const std::string loop = feed_.BaseURL();  // http://127.0.0.1:<port>
  // Keeps the feed's port so that the other loopback addresses differ from the feed only in the
  // host.
  const std::string at = loop.substr(std::string("http://127.0.0.1").size());  // ":<port>"
  struct Case {
    std::string feed;
    std::string url;
    // The host is judged as a whole and as a literal address: "localhost" is refused although it
    // usually means this machine, and "127.0.0.1.example.invalid" gains nothing from how it
    // begins. Both ends must be loopback, so an https feed cannot send the download to plain http
    // here either.
    bool allowed;
  } cases[] = {
      // Plain http only from a loopback feed to a loopback address.
      {feed_.FeedURL(), loop + "/x.deb", true},
      {feed_.FeedURL(), "http://127.0.0.2" + at + "/x.deb", true},
      {feed_.FeedURL(), "http://[::1]" + at + "/x.deb", true},
      {"http://[::1]:1/feed", "http://127.0.0.1" + at + "/x.deb", true},
      {feed_.FeedURL(), "http://localhost" + at + "/x.deb", false},
      {feed_.FeedURL(), "http://example.invalid/x.deb", false},
      {feed_.FeedURL(), "ftp://127.0.0.1" + at + "/x.deb", false},
      {feed_.FeedURL(), "file:///etc/passwd", false},
      {"https://releases.example.invalid/r", loop + "/x.deb", false},
      {"http://127.0.0.1.example.invalid/r", loop + "/x.deb", false},
      {"http://example.invalid/r", loop + "/x.deb", false},
      // A relative reference against a feed that is not on this machine.
      {"http://example.invalid/r", "x.deb", false},
  };
  for (const Case& c : cases) {
    checker_.feed_url = c.feed;
    feed_.SetFile("/x.deb", kPackage);
    auto r = Run(With(For(c.url, kPackage)));
    if (c.allowed) {
      // Allowed: fetched (or at least tried, where nothing listens).
      EXPECT_TRUE(!r ? !r.error().Text().starts_with("refusing") : true)
          << c.feed << " " << c.url << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.feed << " " << c.url;
      EXPECT_TRUE(r.error().Text().starts_with("refusing non-HTTPS update URL "))
          << c.feed << " " << c.url << ": " << r.error().Text();
    }
    // Two cases fetch the same x.deb from 127.0.0.1. Without this the second would find a matching
    // file and send no request, and the count below would be 1.
    std::filesystem::remove_all(Folder());
  }
  // The feed listens on 127.0.0.1 only: two of the allowed cases reach it.
  EXPECT_EQ(feed_.RequestCount(), 2u);
}

// The message carries the complete address, so a user can see which host was refused.
TEST_F(DownloadTest, RefusalNamesTheResolvedAddress) {
  checker_.feed_url = "https://releases.example.invalid/r/";
  auto r = Run(With(For("http://mirror.example.invalid/a.deb", kPackage)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refusing non-HTTPS update URL http://mirror.example.invalid/a.deb");
}

TEST_F(DownloadTest, RedirectsFollowTheSameRule) {
  const std::string path = ChannelPath() + "/pkg.deb";
  auto redirect = [](std::string to) {
    testbed::Reply r{.status = 302};
    r.headers.Add("Location", std::move(to));
    return r;
  };
  // Ten hops on this machine are followed; the name is the original one.
  for (int i = 0; i < 10; ++i) {
    // The first hop replaces the package's own address, the others are /hop/1 to /hop/9, and the
    // last leads to /hop/10. Ten redirects and the final file make the 11 requests expected below.
    feed_.Script(i == 0 ? path : "/hop/" + std::to_string(i),
                 redirect("/hop/" + std::to_string(i + 1)));
  }
  feed_.SetFile("/hop/10", kPackage);
  auto r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path, Folder() + "/pkg.deb");
  EXPECT_EQ(feed_.RequestCount(), 11u);

  // An eleventh is one too many.
  std::filesystem::remove(r->path);
  // The package just fetched was removed above because it would match and be used without a
  // request, and no redirect would be followed.
  feed_.ClearRequests();
  for (int i = 0; i < 11; ++i) {
    feed_.Script(i == 0 ? path : "/hop/" + std::to_string(i),
                 redirect("/hop/" + std::to_string(i + 1)));
  }
  // The right package waits behind the eleventh redirect, so only the hop limit can make this
  // fail.
  feed_.SetFile("/hop/11", kPackage);
  r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with("stopped after 10 redirects")) << r.error().Text();
  EXPECT_TRUE(Leftovers().empty());

  // A hop to plain http elsewhere is refused before it is taken.
  feed_.Script(path, redirect("http://mirror.example.invalid/pkg.deb"));
  // The error is the same one a manifest naming that address directly would give: each hop goes
  // through the scheme and host rule, not just the first address.
  r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "refusing non-HTTPS update URL http://mirror.example.invalid/pkg.deb");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/pkg.deb"));
}

TEST_F(DownloadTest, FileNameRule) {
  // The name is checked after unescaping: "%2E%2E" becomes "..", and "a%2Fb.deb" would become a
  // path with a folder in it. "dir/" and "./" end in a slash and leave no name, "a%00b.deb" holds
  // a NUL, and the last two have broken escapes.
  for (const std::string url :
       {"dir/", "", "%2E%2E", "./", "a%2Fb.deb", "a%00b.deb", "bad%zz.deb", "bad%2.deb"}) {
    auto r = Run(With(For(url, kPackage)));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Text().starts_with("refusing update file name "))
        << url << ": " << r.error().Text();
  }
  // The name is settled first: nothing was requested and not even the folder was made.
  EXPECT_EQ(feed_.RequestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

TEST_F(DownloadTest, FileSystemFailures) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  // A folder through a file cannot be made.
  WriteFileOrDie(tmp_.Join("cache"), "a file");
  auto r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOTDIR) << r.error().Text();
  // "cache" has to become a folder for the next part.
  std::filesystem::remove(tmp_.Join("cache"));

  // A folder where the package belongs: the rename fails, nothing is left.
  std::filesystem::create_directories(Folder() + "/pkg.deb");
  // A file cannot be renamed over a folder, so the failure comes at the very last step, with the
  // temporary file already complete; it still has to be removed.
  r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("rename ")) << r.error().Text();
  EXPECT_TRUE(Leftovers().empty());
}

// What may lie at the package's name: a FIFO (opening it for reading would
// wait for a writer for good), a symbolic link to a matching package outside
// the folder, and a link to a FIFO. None is taken; each is replaced by the
// verified download, and what a link pointed to stays as it was.
TEST_F(DownloadTest, ATargetThatIsNotARegularFileIsDownloadedOver) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  const std::string elsewhere = tmp_.Join("elsewhere.deb");
  const std::string fifo = tmp_.Join("fifo");
  WriteFileOrDie(elsewhere, kPackage);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = Folder() + "/pkg.deb";
  struct Case {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
      {"a link to a matching package", [&] { std::filesystem::create_symlink(elsewhere, target); }},
      {"a link to a FIFO", [&] { std::filesystem::create_symlink(fifo, target); }},
  };
  std::filesystem::create_directories(Folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.ClearRequests();
    // Removes the entry itself, not what a link points to, so elsewhere and fifo survive for the
    // checks below. In the first round there is nothing to remove.
    std::filesystem::remove(target);
    c.place();
    auto r = Run(With(For("pkg.deb", kPackage)));
    ASSERT_TRUE(r) << r.error().Text();
    // The one request shows that the link was not accepted as a finished download, although the
    // file behind it has the right bytes.
    EXPECT_EQ(feed_.RequestCount(), 1u);
    // symlink_status looks at the entry itself. Plain status would follow a link and call it a
    // regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_EQ(ReadFileOrEmpty(target), kPackage);
    EXPECT_EQ(ReadFileOrEmpty(elsewhere), kPackage);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  }
}

TEST_F(DownloadTest, TheFolderIsMadeOwnerOnlyWhenItIsThereAlready) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  std::filesystem::create_directories(Folder());
  // A mode given to mkdir has no effect on a folder that exists, so the download has to change the
  // mode itself. It is set here explicitly because create_directories depends on the umask.
  ASSERT_EQ(::chmod(Folder().c_str(), 0755), 0);
  auto r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(PermissionsOf(Folder()), 0700u);
}

// A download killed on the way leaves its ".download-" file; the next one
// removes it, but not the file of a download still running (which holds it
// locked), nor a link of that name.
TEST_F(DownloadTest, LeftoversOfKilledDownloadsAreRemoved) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  std::filesystem::create_directories(Folder());
  WriteFileOrDie(Folder() + "/.download-AbC123", "half a package");
  WriteFileOrDie(Folder() + "/.download-x", "");
  WriteFileOrDie(Folder() + "/.download-running", "a running download");
  // A flock lock belongs to the open file, not to the process. The download opens the file anew
  // and so meets this lock just as it would meet one held by another process.
  const int held = ::open((Folder() + "/.download-running").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The link's target does not exist; the link is expected to stay all the same.
  std::filesystem::create_symlink(tmp_.Join("elsewhere"), Folder() + "/.download-link");

  auto r = Run(With(For("pkg.deb", kPackage)));
  ASSERT_TRUE(r) << r.error().Text();
  auto left = Leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".download-link", ".download-running"}));
  ::close(held);
}

TEST_F(DownloadTest, TheLargestSizeDoesNotOverflowTheLimit) {
  feed_.SetFile(ChannelPath() + "/pkg.deb", kPackage);
  Artifact a = For("pkg.deb", kPackage);
  // One more than this does not fit in int64_t, so a limit computed as size + 1 would overflow.
  // The digest is right, so the mismatch comes from the length: 28 bytes against INT64_MAX.
  a.size = INT64_MAX;
  auto r = Run(With(a));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrChecksumMismatch)) << r.error().Text();
  EXPECT_TRUE(Leftovers().empty());
}

TEST(FileMatchesTest, OnlyRegularFilesAreRead) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("f"), "abc");
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  // The link leads to a file whose digest does match, so the refusal can only be due to its being
  // a link.
  std::filesystem::create_symlink(tmp.Join("f"), tmp.Join("link"));
  for (const char* name : {"fifo", "link"}) {
    auto r = FileMatches(tmp.Join(name), Sha("abc"));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), kErrNotRegularFile)) << name;
    EXPECT_EQ(r.error().Text(), "open " + tmp.Join(name) + ": not a regular file");
  }
  // This device never reaches an end, so a HashFile that read it would not return.
  auto dev = HashFile("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_TRUE(base::Is(dev.error(), kErrNotRegularFile));
}

TEST(FileMatchesTest, ComparesDigestsInEitherCase) {
  TempDir tmp;
  const std::string file = tmp.Join("f");
  WriteFileOrDie(file, "abc");
  const std::string sum = Sha("abc");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(FileMatches(file, sum), true);
  EXPECT_EQ(FileMatches(file, upper), true);
  // A different digest is a successful answer of false, not an error; the missing file and the
  // folder below give errors instead.
  EXPECT_EQ(FileMatches(file, Sha("abd")), false);
  EXPECT_EQ(HashFile(file), sum);

  auto missing = FileMatches(tmp.Join("none"), sum);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // Tests the result for an error, not for a false answer: a plain mismatch would not pass here.
  EXPECT_FALSE(FileMatches(tmp.path(), sum)) << "a folder cannot be read";
}

}  // namespace
}  // namespace zumro::update
