// The client and the daemon against the real rclone: the compatibility layer
// as the rclone program, over Debian's rclone, on a local remote and on the
// shared Swift bed, mounted through FUSE.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/url.h"
#include "rclone/client.h"
#include "rclone/daemon.h"
#include "rclone/dirty_files.h"
#include "rclone/mount_request.h"
#include "rclone/records.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"
#include "zumro/storage.h"

namespace zumro::rclone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::Md5Hex;
using base::testing::MountsUnder;
using base::testing::ProcessRunning;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using SteadyClock = std::chrono::steady_clock;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Writes a whole file through the mount; the close is where rclone's file
// cache takes it over.
::testing::AssertionResult WriteThrough(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ::testing::AssertionFailure() << "open " << path << ": " << errno;
  auto st = base::WriteAll(fd, data, path);
  if (::close(fd) != 0) return ::testing::AssertionFailure() << "close " << path << ": " << errno;
  if (!st) return ::testing::AssertionFailure() << st.error().Text();
  return ::testing::AssertionSuccess();
}

// The names in a folder, read afresh (readdir reaches rclone every time).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

bool Mounted(const std::string& path) {
  auto mounts = MountsUnder(path);
  return std::find(mounts.begin(), mounts.end(), path) != mounts.end();
}

// The running processes, other than this one, whose command line holds
// text: the layer and the real rclone under it both name the test's folder.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string cmdline = ReadFileOrEmpty("/proc/" + name + "/cmdline");
    if (cmdline.find(text) != std::string::npos && ProcessRunning(pid)) out.push_back(pid);
  }
  return out;
}

// The remote "zumro" as the program defines it for an account.
std::vector<std::string> AccountEnv(const testbed::BedUser& user, const std::string& auth_url) {
  return zumro::Account{user.email, base::Secret(user.password)}.RcloneEnv(auth_url);
}

std::string AccountRemote(const testbed::BedUser& user) {
  return zumro::Account{user.email, {}}.Remote();
}

// The Swift path of an object, escaped.
std::string ObjectPath(std::string_view container, std::string_view object) {
  return base::EscapePathSegment(container) + "/" + base::EscapePath(object);
}

template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return {};
  return base::Fail(r.error());
}

// How the daemon ended, as text; "" while it runs or after a clean exit.
std::string ExitText(const Daemon& d) {
  auto err = d.ExitErr();
  return err ? err->Text() : "";
}

const Error* RcError(const base::Status& st) { return st ? nullptr : base::As<Error>(st.error()); }
template <class T>
const Error* RcError(const base::Result<T>& r) {
  return r ? nullptr : base::As<Error>(r.error());
}

// One test's folders laid out as the program lays out its own (a
// configuration root with rclone's configuration, socket and process-id
// file; a cache root; a log root), and the daemons it starts, stopped and
// unmounted when the test ends.
class RcloneBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/rclone", X_OK), 0) << "Debian's rclone is needed";
    // Owner-only, as the program makes its folders.
    for (const char* dir : {"config", "cache", "logs"}) {
      ASSERT_TRUE(base::MkdirAll(root_.Join(dir), 0700)) << dir;
    }
  }

  void TearDown() override {
    for (auto& d : daemons_) (void)d->Stop(base::Context::Background());
    daemons_.clear();
    // The real rclone under a killed layer ends on its parent-death signal.
    EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(root_.path()).empty(); }, 20s))
        << "rclone processes left behind";
    for (const std::string& m : MountsUnder(root_.path())) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      (void)base::Run(ctx, {"/usr/bin/fusermount3", "-u", "-z", m}, {});
    }
  }

  const base::Context& Ctx() const { return scope_.first; }

  Options MakeOptions(std::vector<std::string> env = {}) const {
    Options o;
    o.binary = testbed::kRcloneCompatPath;
    o.env = std::move(env);
    o.config_file = root_.Join("config/rclone.conf");
    o.cache_dir = root_.Join("cache/vfs");
    o.log_file = root_.Join("logs/rclone.log");
    o.socket = root_.Join("config/rclone.sock");
    o.pid_file = root_.Join("config/rclone.pid");
    o.user_agent = "RoverEvodo/bed-test";
    return o;
  }

  // Starts a daemon that the test's end stops; nullptr (and a failure) when
  // it does not start.
  std::shared_ptr<Daemon> Started(const Options& opts, const DaemonLimits& limits = {}) {
    auto d = Start(Ctx(), opts, limits);
    if (!d) {
      ADD_FAILURE() << "start: " << d.error().Text() << "\nlog:\n" << Log();
      return nullptr;
    }
    daemons_.push_back(*d);
    return *d;
  }

  // A folder to mount on.
  std::string MountFolder(std::string_view name) const {
    std::string path = root_.Join(name);
    fs::create_directories(path);
    return path;
  }

  MountRequest Request(std::string remote, std::string mount_point,
                       base::Duration write_back) const {
    MountRequest req = DefaultMountRequest();
    req.remote = std::move(remote);
    req.mount_point = std::move(mount_point);
    req.cache_max_size = "1G";
    req.write_back = write_back;
    return req;
  }

  std::string Log() const { return ReadFileOrEmpty(root_.Join("logs/rclone.log")); }

  TempDir root_{"zumro-rcbed-"};
  std::pair<base::Context, base::CancelFunc> scope_ =
      base::WithTimeout(base::Context::Background(), 240s);
  std::vector<std::shared_ptr<Daemon>> daemons_;
};

// Swift through the shared bed, with a fresh container of the user's.
class SwiftBedTest : public RcloneBedTest {
 protected:
  void SetUp() override {
    RcloneBedTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"))
        << "FUSE is needed: /dev/fuse and Debian's fuse3";
    auto bed = testbed::SharedSwiftBed();
    ASSERT_TRUE(bed) << bed.error().Text();
    bed_ = *bed;
  }

  // Signs user in and empties the user's container (made afresh).
  testbed::SwiftSession FreshContainer(const testbed::BedUser& user) {
    auto session = bed_->SignIn(user);
    EXPECT_TRUE(session) << session.error().Text();
    if (!session) return {};
    EXPECT_EQ(ResultText(bed_->DeleteContainer(*session, user.email)), "ok");
    EXPECT_EQ(ResultText(bed_->CreateContainer(*session, user.email)), "ok");
    return *session;
  }

  // The object's ETag, or its status as text when it is not there.
  std::string ETag(const testbed::SwiftSession& s, std::string_view container,
                   std::string_view object) const {
    auto head = bed_->SwiftRequest(s, "HEAD", ObjectPath(container, object));
    if (!head) return head.error().Text();
    if (head->status != 200) return "status " + std::to_string(head->status);
    return head->headers.Get("Etag");
  }

  testbed::SwiftBed* bed_ = nullptr;
};

TEST_F(RcloneBedTest, StartsOnItsSocketAndHasNoVFSBeforeAMount) {
  Options opts = MakeOptions();
  auto d = Started(opts);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Client().Socket(), opts.socket);
  struct stat st {};
  ASSERT_EQ(::stat(opts.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // rclone gives the socket the umask's mode: the owner-only folder it lies
  // in keeps every other user out (trying it takes root).
  EXPECT_EQ(base::testing::PermissionsOf(root_.Join("config")), 0700u);
  if (::geteuid() == 0) EXPECT_EQ(base::testing::ConnectAs(65534, 65534, opts.socket), EACCES);
  EXPECT_EQ(ReadFileOrEmpty(opts.pid_file), std::to_string(d->Pid()));

  const Client& rc = d->Client();
  auto version = rc.Version(Ctx());
  ASSERT_EQ(ResultText(version), "ok");
  EXPECT_EQ(*version, "v1.71.0");
  auto mounts = rc.ListMounts(Ctx());
  ASSERT_EQ(ResultText(mounts), "ok");
  EXPECT_THAT(*mounts, IsEmpty());

  // Every call about the mounted file system, with nothing mounted.
  struct Case {
    const char* method;
    std::function<base::Status()> call;
  };
  const Case cases[] = {
      {"vfs/stats", [&] { return StatusOf(rc.VFSStats(Ctx(), "")); }},
      {"vfs/queue", [&] { return StatusOf(rc.Queue(Ctx(), "")); }},
      {"vfs/refresh", [&] { return rc.Refresh(Ctx(), "", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    base::Status st = c.call();
    ASSERT_FALSE(st);
    const Error* e = RcError(st);
    ASSERT_NE(e, nullptr) << st.error().Text();
    EXPECT_EQ(e->method, c.method);
    EXPECT_EQ(e->status, 500);
    EXPECT_THAT(e->msg, HasSubstr("no VFS active"));
    EXPECT_TRUE(IsNoVFS(st.error()));
  }
}

TEST_F(SwiftBedTest, MountedContainerReachesSwift) {
  const std::string container = testbed::kAlice.email;
  const std::string remote = AccountRemote(testbed::kAlice);
  testbed::SwiftSession s = FreshContainer(testbed::kAlice);
  ASSERT_FALSE(HasFailure());
  auto put = bed_->PutObject(s, container, "there.txt", "from swift");
  ASSERT_TRUE(put && put->status == 201);

  Options opts = MakeOptions(AccountEnv(testbed::kAlice, bed_->AuthUrl()));
  auto d = Started(opts);
  ASSERT_NE(d, nullptr);
  const Client& rc = d->Client();
  const std::string mnt = MountFolder("Zumro");
  auto at = rc.Mount(Ctx(), Request(remote, mnt, 1s));
  ASSERT_EQ(ResultText(at), "ok") << Log();
  EXPECT_EQ(*at, mnt);
  EXPECT_TRUE(Mounted(mnt));
  auto mounts = rc.ListMounts(Ctx());
  ASSERT_EQ(ResultText(mounts), "ok");
  ASSERT_EQ(mounts->size(), 1u);
  // rclone names a remote defined in the environment with its settings' hash.
  EXPECT_THAT((*mounts)[0].fs, MatchesRegex("zumro\\{[^}]+\\}:alice@example\\.com"));
  EXPECT_EQ((*mounts)[0].mount_point, mnt);

  EXPECT_EQ(ReadFileOrEmpty(mnt + "/there.txt"), "from swift");
  const std::string data = Bytes(200 << 10, 1);
  ASSERT_TRUE(WriteThrough(mnt + "/up.bin", data));
  EXPECT_TRUE(Eventually([&] { return ETag(s, container, "up.bin") == Md5Hex(data); }, 30s))
      << ETag(s, container, "up.bin") << "\n"
      << Log();
  auto head = bed_->HeadContainer(s, container);
  ASSERT_TRUE(head && head->status == 204);
  EXPECT_EQ(head->headers.Get("X-Container-Object-Count"), "2");
  EXPECT_EQ(head->headers.Get("X-Container-Bytes-Used"),
            std::to_string(data.size() + std::string("from swift").size()));

  EXPECT_TRUE(Eventually(
      [&] {
        auto stats = rc.VFSStats(Ctx(), "");
        return stats && stats->disk_cache.uploads_queued == 0 &&
               stats->disk_cache.uploads_in_progress == 0;
      },
      10s));
  // The one mounted file system, found without "fs" and by its remote. (Its
  // bytesUsed is left alone: rclone counts it only when the cache cleaner
  // runs, once a minute.)
  for (const std::string& fs_param : {std::string(), remote}) {
    SCOPED_TRACE("fs=" + fs_param);
    auto stats = rc.VFSStats(Ctx(), fs_param);
    ASSERT_EQ(ResultText(stats), "ok");
    const DiskCache& cache = stats->disk_cache;
    EXPECT_EQ(cache.files, 2);
    EXPECT_EQ(cache.uploads_queued, 0);
    EXPECT_EQ(cache.uploads_in_progress, 0);
    EXPECT_EQ(cache.errored_files, 0);
    EXPECT_FALSE(cache.out_of_space);
    EXPECT_THAT(cache.path, StartsWith(opts.cache_dir + "/vfs/"));
    EXPECT_THAT(cache.path_meta, StartsWith(opts.cache_dir + "/vfsMeta/"));
    EXPECT_THAT(cache.path_meta, HasSubstr("/" + container));
  }

  // The listing is cached for ten minutes: an object put beside the mount
  // shows only after a refresh.
  EXPECT_EQ(Names(mnt), (std::set<std::string>{"there.txt", "up.bin"}));
  put = bed_->PutObject(s, container, "later.txt", "put beside the mount");
  ASSERT_TRUE(put && put->status == 201);
  EXPECT_EQ(Names(mnt), (std::set<std::string>{"there.txt", "up.bin"}));
  EXPECT_EQ(ResultText(rc.RefreshDir(Ctx(), "", "", false)), "ok");
  EXPECT_EQ(Names(mnt), (std::set<std::string>{"there.txt", "up.bin", "later.txt"}));
  EXPECT_EQ(ReadFileOrEmpty(mnt + "/later.txt"), "put beside the mount");
  EXPECT_EQ(ResultText(rc.Refresh(Ctx(), remote, true)), "ok");
  {
    base::Status missing = rc.RefreshDir(Ctx(), "", "no such folder", false);
    const Error* e = RcError(missing);
    ASSERT_NE(e, nullptr) << ResultText(missing);
    EXPECT_EQ(*e, (Error{.method = "vfs/refresh",
                         .status = 200,
                         .msg = "\"no such folder\": file does not exist"}));
  }

  // Everything is unmounted: the daemon goes on without a file system.
  EXPECT_EQ(ResultText(rc.UnmountAll(Ctx())), "ok");
  EXPECT_FALSE(Mounted(mnt));
  mounts = rc.ListMounts(Ctx());
  ASSERT_EQ(ResultText(mounts), "ok");
  EXPECT_THAT(*mounts, IsEmpty());
  auto stats = rc.VFSStats(Ctx(), "");
  EXPECT_TRUE(!stats && IsNoVFS(stats.error())) << ResultText(stats);

  // It quits by itself: a daemon killed after the grace would say so.
  EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
  EXPECT_TRUE(d->Done().IsSet());
  EXPECT_EQ(ExitText(*d), "");
  EXPECT_FALSE(fs::exists(opts.pid_file));
  EXPECT_FALSE(ProcessRunning(d->Pid()));
  // Once it has exited, Stop returns at once.
  const auto again = SteadyClock::now();
  EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
  EXPECT_LT(SteadyClock::now() - again, DaemonLimits{}.stop_grace)
      << "waited for an exit that had come";
  EXPECT_TRUE(bed_->DeleteContainer(s, container));
}

TEST_F(SwiftBedTest, OperationsOnTheContainer) {
  const std::string container = testbed::kAlice.email;
  const std::string remote = AccountRemote(testbed::kAlice);
  testbed::SwiftSession s = FreshContainer(testbed::kAlice);
  ASSERT_FALSE(HasFailure());
  auto put = bed_->PutObject(s, container, "there.txt", "from swift");
  ASSERT_TRUE(put && put->status == 201);
  const std::string made = "rcbed-made-container";
  ASSERT_TRUE(bed_->DeleteContainer(s, made));

  auto d = Started(MakeOptions(AccountEnv(testbed::kAlice, bed_->AuthUrl())));
  ASSERT_NE(d, nullptr);
  const Client& rc = d->Client();

  // A local folder's path serves as the source remote.
  const std::string local = root_.Join("local");
  fs::create_directories(local);
  const std::string data = Bytes(50 << 10, 2);
  WriteFileOrDie(local + "/source.bin", data);
  ASSERT_EQ(ResultText(rc.CopyFile(Ctx(), local, "source.bin", remote, "docs/copied.bin")), "ok")
      << Log();
  EXPECT_EQ(ETag(s, container, "docs/copied.bin"), Md5Hex(data));

  auto list = rc.List(Ctx(), remote, "", false);
  ASSERT_EQ(ResultText(list), "ok");
  std::set<std::string> top;
  for (const Entry& e : *list) top.insert(e.path + (e.is_dir ? "/" : ""));
  EXPECT_EQ(top, (std::set<std::string>{"there.txt", "docs/"}));
  list = rc.List(Ctx(), remote, "", true);
  ASSERT_EQ(ResultText(list), "ok");
  std::set<std::string> all;
  for (const Entry& e : *list) all.insert(e.path + (e.is_dir ? "/" : ""));
  EXPECT_EQ(all, (std::set<std::string>{"there.txt", "docs/", "docs/copied.bin"}));

  auto stat = rc.Stat(Ctx(), remote, "docs/copied.bin");
  ASSERT_EQ(ResultText(stat), "ok");
  ASSERT_TRUE(stat->has_value());
  EXPECT_EQ((*stat)->path, "docs/copied.bin");
  EXPECT_EQ((*stat)->name, "copied.bin");
  EXPECT_EQ((*stat)->size, static_cast<int64_t>(data.size()));
  EXPECT_FALSE((*stat)->is_dir);
  EXPECT_GT((*stat)->mod_time, base::Time{});
  stat = rc.Stat(Ctx(), remote, "docs");
  ASSERT_EQ(ResultText(stat), "ok");
  ASSERT_TRUE(stat->has_value());
  EXPECT_TRUE((*stat)->is_dir);
  stat = rc.Stat(Ctx(), remote, "docs/missing.bin");
  ASSERT_EQ(ResultText(stat), "ok");
  EXPECT_EQ(*stat, std::nullopt);

  EXPECT_EQ(ResultText(rc.DeleteFile(Ctx(), remote, "docs/copied.bin")), "ok");
  EXPECT_EQ(ETag(s, container, "docs/copied.bin"), "status 404");
  {
    base::Status missing = rc.DeleteFile(Ctx(), remote, "docs/copied.bin");
    const Error* e = RcError(missing);
    ASSERT_NE(e, nullptr) << ResultText(missing);
    EXPECT_EQ(*e,
              (Error{.method = "operations/deletefile", .status = 404, .msg = "object not found"}));
  }

  // The container itself: made by a mkdir at the root of its remote.
  EXPECT_EQ(ResultText(rc.Mkdir(Ctx(), "zumro:" + made, "")), "ok");
  auto head = bed_->HeadContainer(s, made);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 204);

  // Swift reports the account's usage: every container of the bed's account.
  auto about = rc.About(Ctx(), remote);
  ASSERT_EQ(ResultText(about), "ok");
  ASSERT_TRUE(about->used.has_value());
  EXPECT_GE(*about->used, static_cast<int64_t>(std::string("from swift").size()));

  EXPECT_TRUE(bed_->DeleteContainer(s, made));
  EXPECT_TRUE(bed_->DeleteContainer(s, container));
}

TEST_F(SwiftBedTest, DirtyFilesListsWhatRcloneLeftUnuploaded) {
  // The second account, whose container name holds "_", "+" and "@".
  const testbed::BedUser& user = testbed::kUnderscore;
  const std::string container = user.email;
  const std::string remote = AccountRemote(user);
  const std::string pending = Bytes(30 << 10, 3);
  const std::string note = "a note, not uploaded yet";

  struct Case {
    const char* name;
    // How the daemon goes before its uploads are due.
    std::function<void(Daemon&)> end;
    // Whether its FUSE mount may outlive it: the real rclone under a killed
    // layer gets SIGTERM and does not always unmount before it exits.
    bool may_leave_mount;
  };
  const Case cases[] = {
      {"killed", [](Daemon& d) { d.Kill(); }, true},
      {"stopped", [&](Daemon& d) { EXPECT_EQ(ResultText(d.Stop(Ctx())), "ok"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache("zumro-rcbed-cache-");
    testbed::SwiftSession s = FreshContainer(user);
    ASSERT_FALSE(HasFailure());
    Options opts = MakeOptions(AccountEnv(user, bed_->AuthUrl()));
    opts.cache_dir = cache.path();
    const std::string mnt = MountFolder(std::string("mnt-") + c.name);

    std::string meta_prefix;
    {
      auto d = Started(opts);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(ResultText(d->Client().Mount(Ctx(), Request(remote, mnt, 1min))), "ok") << Log();
      fs::create_directories(mnt + "/docs");
      ASSERT_TRUE(WriteThrough(mnt + "/pending.bin", pending));
      ASSERT_TRUE(WriteThrough(mnt + "/docs/note.txt", note));
      base::Result<VFSStats> stats = base::Fail("not asked");
      EXPECT_TRUE(Eventually(
          [&] {
            stats = d->Client().VFSStats(Ctx(), "");
            return stats && stats->disk_cache.uploads_queued == 2;
          },
          10s))
          << ResultText(stats);
      ASSERT_TRUE(stats);
      const std::string meta_root = opts.cache_dir + "/vfsMeta/";
      ASSERT_THAT(stats->disk_cache.path_meta, StartsWith(meta_root));
      meta_prefix = stats->disk_cache.path_meta.substr(meta_root.size());
      auto queue = d->Client().Queue(Ctx(), "");
      ASSERT_EQ(ResultText(queue), "ok");
      std::set<std::string> queued;
      for (const QueueItem& q : *queue) queued.insert(q.name);
      EXPECT_EQ(queued, (std::set<std::string>{"pending.bin", "docs/note.txt"}));

      c.end(*d);
      EXPECT_TRUE(d->Done().Wait(Ctx()));
      EXPECT_FALSE(fs::exists(opts.pid_file));
      EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(root_.path()).empty(); }, 20s));
      daemons_.clear();
    }
    if (Mounted(mnt)) {
      EXPECT_TRUE(c.may_leave_mount) << "the mount outlived a stopped daemon";
      // What the program does with a dead mount before it mounts again.
      auto [ctx, cancel] = base::WithTimeout(Ctx(), 10s);
      auto out = base::Run(ctx, {"/usr/bin/fusermount3", "-u", "-z", mnt}, {});
      ASSERT_TRUE(out && out->status.Success()) << ResultText(out);
    }
    EXPECT_EQ(ETag(s, container, "pending.bin"), "status 404") << "uploaded while going";
    EXPECT_EQ(ETag(s, container, "docs/note.txt"), "status 404") << "uploaded while going";

    // The cache's names: the remote's metadata folder ("zumro{<hash>}/" and
    // the container), then the file's path in the container.
    EXPECT_THAT(meta_prefix, MatchesRegex("zumro\\{[^/}]+\\}/under_score\\+tag@example\\.com"));
    DirtyFilesResult dirty = DirtyFiles(opts.cache_dir);
    EXPECT_EQ(ResultText(dirty.status), "ok");
    EXPECT_THAT(dirty.items,
                UnorderedElementsAre(QueueItem{.name = meta_prefix + "/docs/note.txt",
                                               .size = static_cast<int64_t>(note.size())},
                                     QueueItem{.name = meta_prefix + "/pending.bin",
                                               .size = static_cast<int64_t>(pending.size())}));
    for (const QueueItem& item : dirty.items) {
      std::cout << "[ dirty    ] " << c.name << ": " << item.name << " (" << item.size
                << " bytes)\n";
    }

    // A daemon started on the same cache uploads them, and the cache is
    // clean after that.
    {
      auto d = Started(opts);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(ResultText(d->Client().Mount(Ctx(), Request(remote, mnt, 1s))), "ok") << Log();
      EXPECT_TRUE(Eventually(
          [&] {
            return ETag(s, container, "pending.bin") == Md5Hex(pending) &&
                   ETag(s, container, "docs/note.txt") == Md5Hex(note);
          },
          30s))
          << Log();
      EXPECT_TRUE(Eventually(
          [&] {
            auto stats = d->Client().VFSStats(Ctx(), "");
            return stats && stats->disk_cache.uploads_queued == 0 &&
                   stats->disk_cache.uploads_in_progress == 0;
          },
          10s));
      EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
      daemons_.clear();
    }
    dirty = DirtyFiles(opts.cache_dir);
    EXPECT_EQ(ResultText(dirty.status), "ok");
    EXPECT_THAT(dirty.items, IsEmpty());
    EXPECT_TRUE(bed_->DeleteContainer(s, container));
  }
}

TEST_F(RcloneBedTest, LocalRemoteWithoutSwift) {
  ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"))
      << "FUSE is needed: /dev/fuse and Debian's fuse3";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    // The remote of the folder store.
    std::function<std::string(const std::string& store)> remote;
  };
  const Case cases[] = {
      {"defined in the environment",
       {"RCLONE_CONFIG_LOCALTEST_TYPE=local"},
       [](const std::string& store) { return "localtest:" + store; }},
      {"given on the spot", {}, [](const std::string& store) { return ":local:" + store; }},
  };
  const std::string source = root_.Join("source");
  fs::create_directories(source);
  WriteFileOrDie(source + "/a.txt", "copied in");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = root_.Join(std::string("store-") + c.name);
    fs::create_directories(store);
    WriteFileOrDie(store + "/old.txt", "was there");
    const std::string remote = c.remote(store);
    Options opts = MakeOptions(c.env);
    auto d = Started(opts);
    ASSERT_NE(d, nullptr);
    const Client& rc = d->Client();

    const std::string mnt = MountFolder(std::string("mnt-") + c.name);
    ASSERT_EQ(ResultText(rc.Mount(Ctx(), Request(remote, mnt, 1s))), "ok") << Log();
    EXPECT_EQ(ReadFileOrEmpty(mnt + "/old.txt"), "was there");
    ASSERT_TRUE(WriteThrough(mnt + "/new.txt", "written in the mount"));
    EXPECT_TRUE(Eventually(
        [&] { return ReadFileOrEmpty(store + "/new.txt") == "written in the mount"; }, 20s))
        << Log();
    auto stats = rc.VFSStats(Ctx(), remote);
    ASSERT_EQ(ResultText(stats), "ok");
    EXPECT_EQ(stats->disk_cache.files, 2);

    EXPECT_EQ(ResultText(rc.Mkdir(Ctx(), remote, "made")), "ok");
    EXPECT_TRUE(fs::is_directory(store + "/made"));
    EXPECT_EQ(ResultText(rc.CopyFile(Ctx(), source, "a.txt", remote, "made/a.txt")), "ok");
    EXPECT_EQ(ReadFileOrEmpty(store + "/made/a.txt"), "copied in");
    auto list = rc.List(Ctx(), remote, "", true);
    ASSERT_EQ(ResultText(list), "ok");
    std::set<std::string> all;
    for (const Entry& e : *list) all.insert(e.path + (e.is_dir ? "/" : ""));
    EXPECT_EQ(all, (std::set<std::string>{"old.txt", "new.txt", "made/", "made/a.txt"}));
    auto stat = rc.Stat(Ctx(), remote, "new.txt");
    ASSERT_EQ(ResultText(stat), "ok");
    ASSERT_TRUE(stat->has_value());
    EXPECT_EQ((*stat)->size, 20);
    EXPECT_EQ(ResultText(rc.DeleteFile(Ctx(), remote, "made/a.txt")), "ok");
    EXPECT_FALSE(fs::exists(store + "/made/a.txt"));
    stat = rc.Stat(Ctx(), remote, "made/a.txt");
    ASSERT_EQ(ResultText(stat), "ok");
    EXPECT_EQ(*stat, std::nullopt);
    auto missing = rc.DeleteFile(Ctx(), remote, "made/a.txt");
    const Error* e = RcError(missing);
    ASSERT_NE(e, nullptr) << ResultText(missing);
    EXPECT_EQ(e->status, 404);
    EXPECT_EQ(e->msg, "object not found");
    // A local disk reports all three counts.
    auto about = rc.About(Ctx(), remote);
    ASSERT_EQ(ResultText(about), "ok");
    EXPECT_TRUE(about->total && about->used && about->free) << ResultText(about);

    // Stop with the mount still up takes it down.
    EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
    EXPECT_FALSE(Mounted(mnt));
    EXPECT_EQ(ExitText(*d), "");
    EXPECT_FALSE(fs::exists(opts.pid_file));
    daemons_.clear();
  }
}

// A stop while a program still writes into the drive: the busy mount is
// detached, and rclone is ended only once it has let go of the mount, so
// the file closed after the detach keeps its cache record (a close that
// returned is a write the program was told had landed).
TEST_F(RcloneBedTest, AStopDetachingABusyMountKeepsWhatIsClosedAfter) {
  ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"))
      << "FUSE is needed: /dev/fuse and Debian's fuse3";
  const std::string store = root_.Join("store");
  fs::create_directories(store);
  const std::string remote = ":local:" + store;
  DaemonLimits limits;
  limits.busy_retry = 300ms;
  limits.busy_pause = 50ms;
  auto d = Started(MakeOptions(), limits);
  ASSERT_NE(d, nullptr);
  const std::string mnt = MountFolder("mnt");
  // Uploads are due long after the test: the file stays in the cache.
  ASSERT_EQ(ResultText(d->Client().Mount(Ctx(), Request(remote, mnt, 10min))), "ok") << Log();

  const std::string data = Bytes(64 << 10, 5);
  const std::string held = mnt + "/held.bin";
  int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(ResultText(base::WriteAll(fd, data, held)), "ok");

  base::Status stopped = base::Fail("not stopped");
  std::thread stopper([&] { stopped = d->Stop(Ctx()); });
  EXPECT_TRUE(Eventually([&] { return !Mounted(mnt); }, 30s)) << "never detached";
  EXPECT_FALSE(d->Done().IsSet()) << "rclone ended with a file open in its mount";
  const int closed = ::close(fd);
  const int close_errno = errno;
  stopper.join();
  EXPECT_EQ(closed, 0) << "close after the detach: " << std::strerror(close_errno);
  EXPECT_EQ(ResultText(stopped), "ok");
  EXPECT_EQ(ExitText(*d), "");

  // The closed file waits in the cache with a record that reads, and is
  // uploaded, whole, once a daemon mounts that cache again.
  auto dirty = DirtyFiles(root_.Join("cache/vfs"));
  EXPECT_EQ(ResultText(dirty.status), "ok");
  ASSERT_EQ(dirty.items.size(), 1u) << Log();
  EXPECT_THAT(dirty.items[0].name, ::testing::EndsWith("/store/held.bin"));
  EXPECT_FALSE(fs::exists(store + "/held.bin"));
  daemons_.clear();
  auto again = Started(MakeOptions());
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(ResultText(again->Client().Mount(Ctx(), Request(remote, mnt, 100ms))), "ok") << Log();
  EXPECT_TRUE(
      Eventually([&] { return Md5Hex(ReadFileOrEmpty(store + "/held.bin")) == Md5Hex(data); }, 30s))
      << Log();
  daemons_.clear();
}

TEST_F(RcloneBedTest, ExitDuringStartupFailsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool log_in_missing_folder;
    const char* want;
  };
  const Case cases[] = {
      {"faults the layer refuses",
       {"ZUMRO_COMPAT_FAULTS={\"no_such_fault\":true}"},
       false,
       "rclone exited during startup: exit status 2"},
      {"a flag value rclone refuses",
       {"RCLONE_TRANSFERS=many"},
       false,
       "rclone exited during startup: exit status 1"},
      {"a log file it cannot open", {}, true, "rclone exited during startup: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts = MakeOptions(c.env);
    if (c.log_in_missing_folder) opts.log_file = root_.Join("missing/rclone.log");
    // At once: long before the start's own limit runs out.
    const DaemonLimits limits{.ready = 120s};
    const auto began = SteadyClock::now();
    auto d = Start(Ctx(), opts, limits);
    ASSERT_FALSE(d);
    EXPECT_LT(SteadyClock::now() - began, limits.ready / 2);
    EXPECT_EQ(d.error().Text(), std::string(c.want) + " (see " + opts.log_file + ")");
    EXPECT_FALSE(fs::exists(opts.pid_file));
    EXPECT_THAT(ProcessesMentioning(root_.path()), IsEmpty());
  }
}

TEST_F(RcloneBedTest, NeverReadyIsKilled) {
  Options opts = MakeOptions({"ZUMRO_COMPAT_FAULTS={\"never_ready\":true}"});
  DaemonLimits limits{.ready = 3s, .ready_call = 500ms};
  const auto began = SteadyClock::now();
  auto d = Start(Ctx(), opts, limits);
  const auto took = SteadyClock::now() - began;
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), StartsWith("rclone did not become ready: "));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 60s) << "the kill at the limit did not end it";
  EXPECT_FALSE(fs::exists(opts.pid_file));
  // The layer is gone when Start returns; the real rclone under it follows
  // on its parent-death signal.
  // (A process may be gone between listing and reading: its cmdline is then
  // empty.)
  for (pid_t pid : ProcessesMentioning(root_.path())) {
    const std::string cmdline = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.empty()) continue;
    EXPECT_THAT(cmdline, StartsWith("/usr/bin/rclone")) << "pid " << pid;
  }
  EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(root_.path()).empty(); }, 15s));
}

TEST_F(RcloneBedTest, StaleDaemonIsEndedBeforeANewStart) {
  struct Case {
    const char* name;
    const char* faults;
    base::Duration grace;
    bool killed;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "{}", 120s, false},
      {"ignores SIGTERM", "{\"ignore_sigterm\":true}", 1500ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier run's daemon, on the same socket, and its process-id file.
    Options earlier = MakeOptions({std::string("ZUMRO_COMPAT_FAULTS=") + c.faults});
    earlier.pid_file = "";
    auto old = Started(earlier);
    ASSERT_NE(old, nullptr);
    Options opts = MakeOptions();
    WriteFileOrDie(opts.pid_file, std::to_string(old->Pid()) + "\n");

    const auto began = SteadyClock::now();
    auto d = Started(opts, {.stale_grace = c.grace});
    const auto took = SteadyClock::now() - began;
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(old->Done().WaitFor(Ctx(), 30s));
    if (c.killed) {
      EXPECT_GE(took, c.grace);
      EXPECT_EQ(ExitText(*old), "signal: killed");
    } else {
      EXPECT_LT(took, c.grace) << "waited out the grace";
      EXPECT_NE(ExitText(*old), "signal: killed");
    }
    EXPECT_EQ(ResultText(d->Client().Version(Ctx())), "ok");
    EXPECT_EQ(ReadFileOrEmpty(opts.pid_file), std::to_string(d->Pid()));
    EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
    daemons_.clear();
    EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(root_.path()).empty(); }, 20s));
  }
}

TEST_F(RcloneBedTest, StopKillsADaemonThatStaysAfterTheGrace) {
  // rclone refuses to quit, and the layer ignores SIGTERM as well.
  Options opts =
      MakeOptions({"ZUMRO_COMPAT_FAULTS={\"ignore_sigterm\":true,\"methods\":{"
                   "\"core/quit\":{\"status\":500,\"error\":\"not now\"}}}"});
  auto d = Started(opts, {.stop_calls = 5s, .stop_grace = 1500ms});
  ASSERT_NE(d, nullptr);
  const auto began = SteadyClock::now();
  EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
  const auto took = SteadyClock::now() - began;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s) << "the kill after the grace did not end it";
  EXPECT_TRUE(d->Done().IsSet());
  EXPECT_EQ(ExitText(*d), "signal: killed");
  EXPECT_FALSE(fs::exists(opts.pid_file));
  EXPECT_FALSE(ProcessRunning(d->Pid()));
  const auto again = SteadyClock::now();
  EXPECT_EQ(ResultText(d->Stop(Ctx())), "ok");
  EXPECT_LT(SteadyClock::now() - again, DaemonLimits{}.stop_grace)
      << "waited for an exit that had come";
}

}  // namespace
}  // namespace zumro::rclone
