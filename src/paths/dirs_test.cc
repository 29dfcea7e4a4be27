/*
 * Checks the path rules against made-up environments, so the real one plays no part, and the
 * folder rules against real folders under /tmp. Tables of cases drive the string rules; the
 * DirsTest fixture gives the other tests a temporary folder, roots of an exact length and the
 * expected name of the socket folder. A test that may reach the /tmp fallback has to get the
 * folder's name from TmpSocketFolder, since that is what registers it for removal. Modes are
 * compared with their type bits, so 040700 is a folder with mode 0700.
 */
#include "paths/dirs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/testing.h"

namespace zumro::paths {
namespace {

namespace fs = std::filesystem;
using base::testing::ModeOf;
using base::testing::TempDir;

// A missing name gives "", so unset and empty variables look alike to the code under test. The map
// is moved into the function, which can therefore outlive the caller's variables.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// A fresh folder directly under /tmp, so that socket-path lengths stay known.
class DirsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // These folders lie outside tmp_ and need their own removal. The error_code form reports
    // failures without throwing, and a folder that was never made is no error.
    std::error_code ec;
    for (const std::string& d : made_in_tmp_) fs::remove_all(d, ec);
  }

  // The private socket folder of a configuration root, under base_dir.
  static std::string SocketFolder(const std::string& base_dir, const std::string& config) {
    // Spells the naming rule out a second time, so a change to the prefix, the hash or the number
    // of digits in the code fails here.
    return base_dir + "/roverevodo-" + base::HexLower(base::Sha256(config)).substr(0, 12);
  }
  // The same under /tmp, removed after the test.
  std::string TmpSocketFolder(const std::string& config) {
    std::string d = SocketFolder("/tmp", config);
    // Registered before anything creates it, so it is removed even when the test stops halfway.
    made_in_tmp_.push_back(d);
    return d;
  }

  // A configuration root whose control socket path inside it is n bytes long.
  std::string RootForSocketLength(size_t n) const {
    std::string prefix = tmp_ + "/";
    // "/control.sock" is 13 bytes, so n = 100 gives a root of 87 bytes, filled up with r. tmp_ and
    // its slash must fit into n - 13 bytes, or the unsigned subtraction below would wrap around.
    size_t root_len = n - std::string("/control.sock").size();
    return prefix + std::string(root_len - prefix.size(), 'r');
  }

  // A private runtime folder like the one a session manager provides.
  std::string RuntimeDir() const {
    std::string d = tmp_ + "/run";
    ::mkdir(d.c_str(), 0700);
    return d;
  }

  // Must be declared before tmp_, which is initialised from it.
  TempDir dir_{"/tmp", "dirs_test."};
  const std::string tmp_ = dir_.path();
  std::vector<std::string> made_in_tmp_;
};

// Binds a unix socket on path: 0 or the errno of the failure.
int Bind(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the path needs room for a closing zero byte, which the zeroed
  // addr supplies. On Linux sun_path holds 108 bytes, so a path of 100 fits.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return ENAMETOOLONG;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // errno is saved here because close and unlink may change it. Closing the descriptor leaves the
  // socket's file behind, so it is unlinked afterwards.
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  ::unlink(path.c_str());
  return r;
}

TEST(DefaultTest, EnvironmentMatrix) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // Compared when error is empty; the failing cases leave it blank.
    Dirs want;
    std::string error;
  };
  const std::map<std::string, std::string> xdg = {
      {"XDG_CONFIG_HOME", "/x/config"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}};
  // Starts from a copy of xdg, and an extra entry replaces the one of the same name, so a case
  // states just what differs from a complete environment.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto env = xdg;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const Case cases[] = {
      {"home variable wins over XDG",
       with({{"RIDIZAZ_HOME", "/srv/z/"}}),
       {"/srv/z/config", "/srv/z/cache", "/srv/z/logs"},
       ""},
      {"relative home variable fails even with XDG",
       with({{"RIDIZAZ_HOME", "rel//z"}}),
       {},
       "RIDIZAZ_HOME must be an absolute path"},
      {"home variable of a single dot fails",
       {{"RIDIZAZ_HOME", "."}, {"HOME", "/home/u"}},
       {},
       "RIDIZAZ_HOME must be an absolute path"},
      {"home variable empty is unset",
       with({{"RIDIZAZ_HOME", ""}}),
       {"/x/config/roverevodo", "/x/cache/roverevodo", "/x/cache/roverevodo/logs"},
       ""},
      {"HOME only",
       {{"HOME", "/home/u/"}},
       {"/home/u/.config/roverevodo", "/home/u/.cache/roverevodo",
        "/home/u/.cache/roverevodo/logs"},
       ""},
      {"XDG with trailing slashes",
       {{"XDG_CONFIG_HOME", "/c//"}, {"XDG_CACHE_HOME", "/k/./"}},
       {"/c/roverevodo", "/k/roverevodo", "/k/roverevodo/logs"},
       ""},
      {"empty XDG falls back to HOME",
       {{"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "/k"}, {"HOME", "/h"}},
       {"/h/.config/roverevodo", "/k/roverevodo", "/k/roverevodo/logs"},
       ""},
      {"relative config dir fails even with HOME",
       with({{"XDG_CONFIG_HOME", "rel/config"}}),
       {},
       "locate config dir: path in $XDG_CONFIG_HOME is relative"},
      {"relative cache dir",
       with({{"XDG_CACHE_HOME", "cache"}}),
       {},
       "locate cache dir: path in $XDG_CACHE_HOME is relative"},
      {"nothing set: the config dir is reported",
       {},
       {},
       "locate config dir: neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"no cache dir",
       {{"XDG_CONFIG_HOME", "/c"}},
       {},
       "locate cache dir: neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Default(EnvOf(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DirsPathsTest, EveryPathHangsFromItsRoot) {
  // The trailing slash disappears in the join: "/h/" and "config" give "/h/config".
  Dirs d = Under("/h/");
  EXPECT_EQ(d, (Dirs{"/h/config", "/h/cache", "/h/logs"}));
  const std::pair<std::string, std::string> cases[] = {
      {d.SettingsFile(), "/h/config/settings.json"},
      {d.CredentialsFile(), "/h/config/credentials.json"},
      {d.RclonePIDFile(), "/h/config/rclone.pid"},
      {d.PinsFile(), "/h/config/pinned.json"},
      {d.StorageLevelsFile(), "/h/config/storage-levels.json"},
      {d.RcloneConfig(), "/h/config/rclone.conf"},
      {d.UpdateState(), "/h/config/update-state.json"},
      {d.LegacyImport(), "/h/config/legacy-zumro.config"},
      {d.VFSCache(), "/h/cache/vfs"},
      {d.UpdateDir(), "/h/cache/updates"},
      {d.BadgesCache(), "/h/cache/badges"},
      {d.AppLog(), "/h/logs/roverevodo.log"},
      {d.RcloneLog(), "/h/logs/rclone.log"},
      {d.ControlSocket(EnvOf({})), "/h/config/control.sock"},
      {d.RcloneSocket(EnvOf({})), "/h/config/rclone.sock"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // Roots as someone wrote them by hand are cleaned in every join.
  Dirs messy{"/a/./b//", "c/../k", "l/"};
  // "c/../k" below collapses to "k" and stays relative: the path methods clean a root but don't
  // demand an absolute one.
  EXPECT_EQ(messy.SettingsFile(), "/a/b/settings.json");
  EXPECT_EQ(messy.VFSCache(), "k/vfs");
  EXPECT_EQ(messy.AppLog(), "l/roverevodo.log");
}

// Pins both sides of the limit: a path of 100 bytes is used as it is, one of 101 moves. Binding
// shows that each result also works as a socket address.
TEST_F(DirsTest, SocketBoundaryAtOneHundredBytes) {
  std::string run = RuntimeDir();
  Getenv env = EnvOf({{"XDG_RUNTIME_DIR", run}});

  Dirs fits{RootForSocketLength(100), "", ""};
  std::string at_limit = fits.ControlSocket(env);
  EXPECT_EQ(at_limit, fits.config + "/control.sock");
  EXPECT_EQ(at_limit.size(), 100u);
  // A path that fits is returned without creating anything, so the root has to exist before the
  // bind.
  ASSERT_TRUE(fs::create_directories(fits.config));
  EXPECT_EQ(Bind(at_limit), 0) << at_limit;

  Dirs over{RootForSocketLength(101), "", ""};
  std::string short_path = over.ControlSocket(env);
  EXPECT_EQ(short_path, SocketFolder(run, over.config) + "/control.sock");
  EXPECT_EQ(ModeOf(SocketFolder(run, over.config)), 040700u);
  // No folder is created by the test here: ControlSocket already made the one this path lies in.
  EXPECT_EQ(Bind(short_path), 0) << short_path;
}

// A runtime folder of 91 bytes would give 91+1+23+1+12 = 128 bytes, so it is passed over for its
// length before anyone notices that it does not exist. A candidate that fits but can't be used
// ends the search instead, as MissingRuntimeFolderGivesTheLongPath shows.
TEST_F(DirsTest, RuntimeFolderUnsetOrTooLongUsesTmp) {
  Dirs d{RootForSocketLength(120), "", ""};
  std::string folder = TmpSocketFolder(d.config);
  const std::map<std::string, std::string> envs[] = {
      {},
      {{"XDG_RUNTIME_DIR", ""}},
      {{"XDG_RUNTIME_DIR", "/" + std::string(90, 'x')}},  // never created: not tried
  };
  for (const auto& env : envs) {
    EXPECT_EQ(d.ControlSocket(EnvOf(env)), folder + "/control.sock");
    EXPECT_EQ(ModeOf(folder), 040700u);
    // Removed so that the next environment has to create the folder anew.
    fs::remove(folder);
  }
}

TEST_F(DirsTest, BothSocketsShareOneFolderPerRoot) {
  Getenv env = EnvOf({{"XDG_RUNTIME_DIR", RuntimeDir()}});
  // The two roots differ in their last letter alone, which is enough to give them different hashes
  // and so different folders.
  Dirs a{RootForSocketLength(110) + "a", "", ""};
  Dirs b{RootForSocketLength(110) + "b", "", ""};
  std::string control = a.ControlSocket(env);
  std::string rclone = a.RcloneSocket(env);
  EXPECT_NE(control, rclone);
  EXPECT_EQ(fs::path(control).parent_path(), fs::path(rclone).parent_path());
  EXPECT_EQ(fs::path(rclone).filename(), "rclone.sock");
  EXPECT_NE(fs::path(b.ControlSocket(env)).parent_path(), fs::path(control).parent_path());

  // Removed in between: made again on the next call.
  fs::remove(fs::path(control).parent_path());
  EXPECT_EQ(a.ControlSocket(env), control);
  EXPECT_TRUE(fs::is_directory(fs::path(control).parent_path()));
}

TEST_F(DirsTest, RefusedPrivateFolderGivesTheLongPath) {
  struct Case {
    std::string name;
    // Puts something unfit at the folder's path before ControlSocket looks at it. A failed ASSERT
    // inside it leaves just the lambda, so the test still goes on to its own checks.
    std::function<void(const std::string& folder)> prepare;
  };
  const Case cases[] = {
      {"owned by another user",
       [](const std::string& f) {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         // On Linux, giving a folder to another user takes root's privileges, so this case needs
         // them to pass.
         ASSERT_EQ(::chown(f.c_str(), 12345, 12345), 0);
       }},
      {"open to others",
       [](const std::string& f) {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         // chmod sets the exact mode, whereas the mode given to mkdir is cut down by the umask.
         ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
       }},
      {"open to the group",
       [](const std::string& f) {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(f.c_str(), 0710), 0);
       }},
      {"symbolic link to a private folder",
       [this](const std::string& f) {
         std::string target = tmp_ + "/target";
         ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(target.c_str(), f.c_str()), 0);
       }},
      {"a file", [](const std::string& f) { std::ofstream(f) << "x"; }},
  };
  std::string run = RuntimeDir();
  Getenv env = EnvOf({{"XDG_RUNTIME_DIR", run}});
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The index makes each root distinct, and with it the socket folder, so what one case leaves
    // behind does not disturb the next.
    Dirs d{RootForSocketLength(110) + std::to_string(i), "", ""};
    std::string folder = SocketFolder(run, d.config);
    cases[i].prepare(folder);
    struct stat before;
    ASSERT_EQ(::lstat(folder.c_str(), &before), 0);

    EXPECT_EQ(d.ControlSocket(env), d.config + "/control.sock");
    // Nothing repaired, and /tmp not tried.
    struct stat after;
    ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Asking through TmpSocketFolder also registers the folder, so it is cleaned up if this check
    // fails.
    EXPECT_FALSE(fs::exists(TmpSocketFolder(d.config)));
  }
}

TEST_F(DirsTest, MissingRuntimeFolderGivesTheLongPath) {
  Dirs d{RootForSocketLength(110), "", ""};
  Getenv env = EnvOf({{"XDG_RUNTIME_DIR", tmp_ + "/no-such-run"}});
  // PrivateDir creates the last folder but no parents, so its mkdir fails when the runtime folder
  // is missing. The candidate was short enough, so /tmp gets no turn.
  EXPECT_EQ(d.RcloneSocket(env), d.config + "/rclone.sock");
  EXPECT_FALSE(fs::exists(tmp_ + "/no-such-run"));
  EXPECT_FALSE(fs::exists(TmpSocketFolder(d.config)));
}

TEST_F(DirsTest, PrivateDirResults) {
  std::ofstream(tmp_ + "/file") << "x";
  ASSERT_EQ(::mkdir((tmp_ + "/open").c_str(), 0755), 0);
  // Under a umask of 077 the mkdir alone would give 0700, and the folder would be accepted instead
  // of refused.
  ASSERT_EQ(::chmod((tmp_ + "/open").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
    // The errno carried by the error: 0 where the refusal comes from the ownership and mode check
    // and no system call failed.
    int code;
  };
  const Case cases[] = {
      {tmp_ + "/new", "", 0},
      {tmp_ + "/new", "", 0},  // exists now: accepted again
      {tmp_ + "/missing/d", "mkdir " + tmp_ + "/missing/d: no such file or directory", ENOENT},
      {tmp_ + "/file/d", "mkdir " + tmp_ + "/file/d: not a directory", ENOTDIR},
      {tmp_ + "/file", tmp_ + "/file is not a private directory owned by this user", 0},
      {tmp_ + "/open", tmp_ + "/open is not a private directory owned by this user", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = PrivateDir(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(ModeOf(c.path), 040700u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_EQ(base::ErrnoOf(st.error()), c.code);
    }
  }
}

TEST_F(DirsTest, EnsureCreatesOwnerOnlyRoots) {
  Dirs d = Under(tmp_ + "/deep/home");
  ASSERT_TRUE(d.Ensure());
  // The home folder is in the list because parents that Ensure has to create get the same
  // owner-only mode as the roots.
  for (const std::string& root : {d.config, d.cache, d.logs, tmp_ + "/deep/home"}) {
    EXPECT_EQ(ModeOf(root), 040700u) << root;
  }
  ASSERT_TRUE(d.Ensure());  // again: nothing to do
}

TEST_F(DirsTest, EnsureLeavesExistingRootsAlone) {
  Dirs d = Under(tmp_);
  for (const std::string& root : {d.config, d.cache, d.logs}) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  }
  ASSERT_TRUE(d.Ensure());
  // 040755 is what the test set itself: Ensure succeeds on a root that exists without tightening
  // its mode.
  for (const std::string& root : {d.config, d.cache, d.logs}) EXPECT_EQ(ModeOf(root), 040755u);
}

TEST_F(DirsTest, EnsureStopsAtTheFirstRootItCannotMake) {
  std::ofstream(tmp_ + "/file") << "x";
  // The cache root lies below a plain file, so it fails after config has been made and before logs
  // is tried.
  Dirs d{tmp_ + "/config", tmp_ + "/file/home/cache", tmp_ + "/logs"};
  auto st = d.Ensure();
  ASSERT_FALSE(st);
  // The message names both the root that was asked for and the place further up where the creation
  // broke off. Wrapping keeps the errno, which the next check reads.
  EXPECT_EQ(st.error().Text(), "create " + d.cache + ": mkdir " + tmp_ + "/file: not a directory");
  EXPECT_EQ(base::ErrnoOf(st.error()), ENOTDIR);
  EXPECT_TRUE(fs::is_directory(d.config));
  EXPECT_FALSE(fs::exists(d.logs));
}

}  // namespace
}  // namespace zumro::paths
