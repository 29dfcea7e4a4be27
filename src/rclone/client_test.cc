#include "rclone/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "rclone/fake_rc_server.h"
#include "testbed/http_server.h"
#include "version/version.h"

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;

std::string Text(const base::Status& st) { return st ? "ok" : st.error().Text(); }
template <class T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "zumro-rc-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fake rclone on a unix socket of its own, and a client of it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto st = rc_.ListenUnix(dir_.path() + "/rc.sock");
    ASSERT_TRUE(st) << Text(st);
  }

  Client client() const { return rc_.NewClient(); }
  // The body of the last request, parsed.
  Json LastBody() {
    auto reqs = rc_.Http().Requests();
    if (reqs.empty()) return nullptr;
    auto v = base::ParseJson(reqs.back().body);
    return v ? *v : Json("not JSON: " + reqs.back().body);
  }

  TempDir dir_;
  FakeRcServer rc_;
  std::pair<base::Context, base::CancelFunc> scope_ =
      base::WithTimeout(base::Context::Background(), 20s);
  const base::Context& ctx_ = scope_.first;
};

TEST_F(ClientTest, CallPostsJsonWithAuthToTheMethod) {
  rc_.Answer("core/version", {{"version", "v1.68.2"}});
  auto v = client().Version(ctx_);
  ASSERT_TRUE(v) << Text(v);
  EXPECT_EQ(*v, "v1.68.2");

  auto reqs = rc_.Http().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/core/version");
  EXPECT_EQ(reqs[0].Header("Host"), "rclone");
  // No parameters: an empty object, never an empty body or null.
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // "rc-user:rc-pass"
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic cmMtdXNlcjpyYy1wYXNz");
  EXPECT_EQ(reqs[0].Header("User-Agent"), version::UserAgent());
}

TEST_F(ClientTest, AddressesNameTheSocketOrTcp) {
  Client unix_client = NewClient("unix:///run/x/rclone.sock", "u", base::Secret("p"));
  EXPECT_EQ(unix_client.Base(), "http://rclone/");
  EXPECT_EQ(unix_client.Socket(), "/run/x/rclone.sock");

  FakeRcServer tcp;
  ASSERT_TRUE(tcp.ListenTcp());
  Client c = tcp.NewClient();
  EXPECT_EQ(c.Base(), "http://" + tcp.Addr() + "/");
  EXPECT_EQ(c.Socket(), "");
  tcp.Answer("mount/unmountall", Json::object());
  EXPECT_TRUE(c.UnmountAll(ctx_));
  EXPECT_EQ(tcp.Calls("mount/unmountall"), 1);
}

TEST_F(ClientTest, WrongCredentialsAreRefused) {
  rc_.Answer("core/version", {{"version", "v1.68.2"}});
  Client c = NewClient(rc_.Addr(), "rc-user", base::Secret("wrong"));
  auto v = c.Version(ctx_);
  ASSERT_FALSE(v);
  const Error* e = base::As<Error>(v.error());
  ASSERT_NE(e, nullptr) << Text(v);
  EXPECT_EQ(*e, (Error{"core/version", 401, "Unauthorized"}));
  EXPECT_EQ(v.error().Text(), "rclone core/version: Unauthorized");
  EXPECT_EQ(rc_.Calls("core/version"), 0);
}

// What a failure answer becomes.
TEST_F(ClientTest, FailureAnswersBecomeErrors) {
  struct Case {
    const char* name;
    testbed::Reply reply;
    std::string msg;
  };
  const Case cases[] = {
      {"error record",
       FakeRcServer::ErrorRecord("operations/deletefile", 404, "object not found", Json::object()),
       "object not found"},
      {"plain text", testbed::Reply::Text(502, "\n  bad gateway \t\n"), "bad gateway"},
      {"JSON without error", testbed::Reply::Json(500, R"( {"status":500} )"), R"({"status":500})"},
      {"error not a string", testbed::Reply::Json(500, R"({"error":42})"), R"({"error":42})"},
      {"empty error", testbed::Reply::Json(500, R"({"error":""})"), R"({"error":""})"},
      {"empty body", testbed::Reply::Text(503, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc_.AnswerReply("operations/deletefile", c.reply);
    auto st = client().DeleteFile(ctx_, "zumro:a@b.example", "x.txt");
    ASSERT_FALSE(st);
    const Error* e = base::As<Error>(st.error());
    ASSERT_NE(e, nullptr) << Text(st);
    EXPECT_EQ(e->method, "operations/deletefile");
    EXPECT_EQ(e->status, c.reply.status);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(st.error().Text(), "rclone operations/deletefile: " + c.msg);
  }
}

TEST_F(ClientTest, TransportFailuresAreNotRcloneErrors) {
  Client gone = NewClient("unix://" + dir_.path() + "/missing.sock", "u", base::Secret("p"));
  auto st = gone.Mkdir(ctx_, "zumro:a@b.example", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<Error>(st.error()), nullptr);
  EXPECT_NE(base::As<base::HttpTransportError>(st.error()), nullptr) << Text(st);

  rc_.AnswerReply("operations/mkdir", testbed::Reply{.drop = true});
  st = client().Mkdir(ctx_, "zumro:a@b.example", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<Error>(st.error()), nullptr);
  EXPECT_NE(base::As<base::HttpTransportError>(st.error()), nullptr) << Text(st);
}

TEST_F(ClientTest, SuccessBodiesAreReadOnlyWhenAResultIsWanted) {
  rc_.AnswerReply("operations/mkdir", testbed::Reply::Text(200, "not JSON"));
  EXPECT_TRUE(client().Mkdir(ctx_, "zumro:a@b.example", "x"));

  rc_.AnswerReply("vfs/queue", testbed::Reply::Text(200, "not JSON"));
  auto q = client().Queue(ctx_, "");
  ASSERT_FALSE(q);
  EXPECT_EQ(base::As<Error>(q.error()), nullptr) << Text(q);

  // A reply of the wrong shape fails as decoding, naming the key.
  rc_.Answer("vfs/queue", Json::parse(R"({"queue":[{"name":"a","size":"big"}]})"));
  q = client().Queue(ctx_, "");
  ASSERT_FALSE(q);
  EXPECT_EQ(base::As<Error>(q.error()), nullptr);
  EXPECT_THAT(q.error().Text(), HasSubstr("size")) << Text(q);
}

// Each wrapper's method and parameters.
TEST_F(ClientTest, WrappersSendTheirMethodAndParameters) {
  struct Case {
    const char* method;
    std::function<bool(const Client&, const base::Context&)> call;
    Json params;
  };
  const std::string fs = "zumro:a@b.example";
  const Case cases[] = {
      {"mount/unmount",
       [](const Client& c, const base::Context& ctx) { return !!c.Unmount(ctx, "/home/a/Zumro"); },
       {{"mountPoint", "/home/a/Zumro"}}},
      {"mount/unmountall",
       [](const Client& c, const base::Context& ctx) { return !!c.UnmountAll(ctx); },
       Json::object()},
      {"mount/listmounts",
       [](const Client& c, const base::Context& ctx) { return !!c.ListMounts(ctx); },
       Json::object()},
      {"vfs/queue", [](const Client& c, const base::Context& ctx) { return !!c.Queue(ctx, ""); },
       Json::object()},
      {"vfs/queue",
       [&](const Client& c, const base::Context& ctx) { return !!c.Queue(ctx, fs); },
       {{"fs", fs}}},
      {"vfs/stats", [](const Client& c, const base::Context& ctx) { return !!c.VFSStats(ctx, ""); },
       Json::object()},
      {"vfs/stats",
       [&](const Client& c, const base::Context& ctx) { return !!c.VFSStats(ctx, fs); },
       {{"fs", fs}}},
      {"core/stats",
       [](const Client& c, const base::Context& ctx) { return !!c.Transferring(ctx); },
       Json::object()},
      {"operations/about",
       [&](const Client& c, const base::Context& ctx) { return !!c.About(ctx, fs); },
       {{"fs", fs}}},
      {"operations/list",
       [&](const Client& c, const base::Context& ctx) { return !!c.List(ctx, fs, "Photos", true); },
       {{"fs", fs}, {"remote", "Photos"}, {"opt", {{"recurse", true}, {"noModTime", false}}}}},
      {"operations/list",
       [&](const Client& c, const base::Context& ctx) { return !!c.List(ctx, fs, "", false); },
       {{"fs", fs}, {"remote", ""}, {"opt", {{"recurse", false}, {"noModTime", false}}}}},
      {"operations/stat",
       [&](const Client& c, const base::Context& ctx) { return !!c.Stat(ctx, fs, "a/b.txt"); },
       {{"fs", fs}, {"remote", "a/b.txt"}}},
      {"operations/copyfile",
       [&](const Client& c, const base::Context& ctx) {
         return !!c.CopyFile(ctx, fs, "a/b.txt", "/tmp/read-1", "f");
       },
       {{"srcFs", fs}, {"srcRemote", "a/b.txt"}, {"dstFs", "/tmp/read-1"}, {"dstRemote", "f"}}},
      {"operations/mkdir",
       [&](const Client& c, const base::Context& ctx) { return !!c.Mkdir(ctx, fs, "New"); },
       {{"fs", fs}, {"remote", "New"}}},
      {"operations/deletefile",
       [&](const Client& c, const base::Context& ctx) { return !!c.DeleteFile(ctx, fs, "x"); },
       {{"fs", fs}, {"remote", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    rc_.Answer(c.method, Json::object());
    rc_.Http().ClearRequests();
    EXPECT_TRUE(c.call(client(), ctx_));
    auto reqs = rc_.Http().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, std::string("/") + c.method);
    EXPECT_EQ(LastBody(), c.params);
  }
}

TEST_F(ClientTest, RepliesAreDecoded) {
  rc_.AnswerQueue({{.name = "a/b.txt", .id = 7, .size = 12, .expiry = 4.5, .tries = 1},
                   {.name = "c", .id = 8, .size = 1, .uploading = true}});
  auto q = client().Queue(ctx_, "");
  ASSERT_TRUE(q) << Text(q);
  EXPECT_EQ(*q, (std::vector<QueueItem>{
                    {.name = "a/b.txt", .id = 7, .size = 12, .expiry = 4.5, .tries = 1},
                    {.name = "c", .id = 8, .size = 1, .uploading = true}}));

  rc_.Answer("mount/listmounts",
             Json::parse(R"({"mountPoints":[{"Fs":"zumro:a@b.example","MountPoint":"/m",
                               "MountedOn":"2024-01-01T00:00:00Z"}]})"));
  auto m = client().ListMounts(ctx_);
  ASSERT_TRUE(m) << Text(m);
  EXPECT_EQ(*m, (std::vector<ActiveMount>{{"zumro:a@b.example", "/m"}}));

  // Real rclone's stats, with the metadata folder.
  rc_.Answer("vfs/stats", Json::parse(R"({"diskCache":{"bytesUsed":2048,"erroredFiles":1,
      "files":3,"hashType":0,"outOfSpace":true,"path":"/c/vfs/zumro/a@b.example",
      "pathMeta":"/c/vfsMeta/zumro/a@b.example","uploadsInProgress":1,"uploadsQueued":2},
      "fs":"zumro:a@b.example","inUse":1})"));
  auto s = client().VFSStats(ctx_, "");
  ASSERT_TRUE(s) << Text(s);
  EXPECT_EQ(s->disk_cache, (DiskCache{.bytes_used = 2048,
                                      .errored_files = 1,
                                      .files = 3,
                                      .out_of_space = true,
                                      .uploads_in_progress = 1,
                                      .uploads_queued = 2,
                                      .path = "/c/vfs/zumro/a@b.example",
                                      .path_meta = "/c/vfsMeta/zumro/a@b.example"}));

  rc_.Answer("operations/about", {{"total", 100}, {"used", 40}});
  auto a = client().About(ctx_, "zumro:a@b.example");
  ASSERT_TRUE(a) << Text(a);
  EXPECT_EQ(*a, (About{.total = 100, .used = 40}));

  rc_.Answer("operations/list", Json::parse(R"({"list":[{"Path":"Photos/a.jpg","Name":"a.jpg",
      "Size":5,"MimeType":"image/jpeg","ModTime":"2024-03-05T07:08:09.5Z","IsDir":false,
      "ID":"x"},{"Path":"Photos/Trip","Name":"Trip","Size":-1,"IsDir":true,
      "ModTime":"2024-03-05T07:08:09Z"}]})"));
  auto l = client().List(ctx_, "zumro:a@b.example", "Photos", false);
  ASSERT_TRUE(l) << Text(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0], (Entry{.path = "Photos/a.jpg",
                            .name = "a.jpg",
                            .size = 5,
                            .mime_type = "image/jpeg",
                            .mod_time = base::Time::FromUnix(1709622489, 500000000)}));
  EXPECT_TRUE((*l)[1].is_dir);
}

TEST_F(ClientTest, TransferringCountsTheList) {
  struct Case {
    Json reply;
    int want;
  };
  const Case cases[] = {
      {Json::parse(R"({"bytes":0,"transfers":4})"), 0},  // idle: no list at all
      {Json::parse(R"({"transferring":null})"), 0},
      {Json::parse(R"({"transferring":[{"name":"a"},{"name":"b"},{}]})"), 3},
  };
  for (const Case& c : cases) {
    rc_.Answer("core/stats", c.reply);
    auto n = client().Transferring(ctx_);
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, c.want) << c.reply.dump();
  }
  rc_.Answer("core/stats", {{"transferring", 2}});
  EXPECT_FALSE(client().Transferring(ctx_));
}

TEST_F(ClientTest, MountSendsTheRequestAndFallsBackToItsMountPoint) {
  MountRequest req = DefaultMountRequest();
  req.remote = "zumro:a@b.example";
  req.mount_point = "/home/a/Zumro";

  rc_.Answer("mount/mount", Json::object());  // what rclone answers
  auto at = client().Mount(ctx_, req);
  ASSERT_TRUE(at) << Text(at);
  EXPECT_EQ(*at, "/home/a/Zumro");
  EXPECT_EQ(LastBody(), req.Params());

  rc_.Answer("mount/mount", {{"mountPoint", "/elsewhere"}});
  at = client().Mount(ctx_, req);
  ASSERT_TRUE(at) << Text(at);
  EXPECT_EQ(*at, "/elsewhere");
}

TEST_F(ClientTest, ExpediteSendsAnIntegerIdAndAnExpiryInThePast) {
  rc_.Answer("vfs/queue-set-expiry", Json::object());
  ASSERT_TRUE(client().Expedite(ctx_, "", 9007199254740993));
  std::string body = rc_.Http().Requests().back().body;
  EXPECT_THAT(body, HasSubstr(R"("id":9007199254740993)"));
  EXPECT_THAT(body, HasSubstr(R"("expiry":-1000000000)"));
  EXPECT_EQ(LastBody(), (Json{{"id", 9007199254740993}, {"expiry", -1000000000}}));
  EXPECT_TRUE(LastBody()["id"].is_number_integer());

  ASSERT_TRUE(client().Expedite(ctx_, "zumro:a@b.example", 3));
  EXPECT_EQ(LastBody(), (Json{{"fs", "zumro:a@b.example"}, {"id", 3}, {"expiry", -1000000000}}));
}

TEST_F(ClientTest, RefreshSendsRecursiveAsText) {
  struct Case {
    std::string fs;
    std::string dir;
    bool recursive;
    Json params;
  };
  const Case cases[] = {
      {"", "", true, {{"recursive", "true"}}},
      {"", "", false, Json::object()},
      {"", "Photos/2024", false, {{"dir", "Photos/2024"}}},
      {"zumro:a@b.example",
       "Photos",
       true,
       {{"fs", "zumro:a@b.example"}, {"dir", "Photos"}, {"recursive", "true"}}},
  };
  rc_.Answer("vfs/refresh", {{"result", {{"", "OK"}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_TRUE(client().RefreshDir(ctx_, c.fs, c.dir, c.recursive));
    EXPECT_EQ(LastBody(), c.params);
  }
  EXPECT_TRUE(client().Refresh(ctx_, "", true));
  EXPECT_EQ(LastBody(), (Json{{"recursive", "true"}}));
}

TEST_F(ClientTest, RefreshFailsForAFolderThatFailed) {
  rc_.Answer("vfs/refresh", {{"result", {{"Photos", "OK"}, {"Photos/2024", "OK"}}}});
  EXPECT_TRUE(client().RefreshDir(ctx_, "", "Photos", true));

  rc_.Answer("vfs/refresh",
             {{"result", {{"a", "OK"}, {"Tom's \"best\"\n", "file does not exist"}}}});
  auto st = client().RefreshDir(ctx_, "", "", true);
  ASSERT_FALSE(st);
  const Error* e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr) << Text(st);
  EXPECT_EQ(*e, (Error{"vfs/refresh", 200, R"("Tom's \"best\"\n": file does not exist)"}));
  EXPECT_EQ(st.error().Text(), R"(rclone vfs/refresh: "Tom's \"best\"\n": file does not exist)");

  rc_.AnswerError("vfs/refresh", 500, std::string(FakeRcServer::kNoVFSText));
  st = client().Refresh(ctx_, "", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNoVFS(st.error())) << Text(st);
}

TEST_F(ClientTest, StatOfNothingIsNone) {
  rc_.Answer("operations/stat", {{"item", nullptr}});
  auto s = client().Stat(ctx_, "zumro:a@b.example", "missing.txt");
  ASSERT_TRUE(s) << Text(s);
  EXPECT_FALSE(s->has_value());

  rc_.Answer("operations/stat",
             {{"item", {{"Path", "a.txt"}, {"Name", "a.txt"}, {"Size", 3}, {"IsDir", false}}}});
  s = client().Stat(ctx_, "zumro:a@b.example", "a.txt");
  ASSERT_TRUE(s) << Text(s);
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->size, 3);
}

// Calls one after another go over one connection, and calls at once over no
// more connections than there are callers.
TEST_F(ClientTest, CallsReuseConnections) {
  rc_.Answer("core/version", {{"version", "v1.68.2"}});
  const Client c = client();
  for (int i = 0; i < 10; ++i) {
    auto v = c.Version(ctx_);
    ASSERT_TRUE(v) << Text(v);
  }
  EXPECT_EQ(rc_.Http().ConnectionCount(), 1u);
  for (const auto& r : rc_.Http().Requests()) EXPECT_EQ(r.connection, 1u);

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = Text(c.Version(ctx_));
      });
    }
  }
  for (const std::string& r : results) EXPECT_EQ(r, "ok");
  EXPECT_EQ(rc_.Calls("core/version"), 10 + kThreads);
  // The connection of the calls before serves one of them.
  EXPECT_LE(rc_.Http().ConnectionCount(), static_cast<uint64_t>(kThreads));
}

TEST(IsNoVFSTest, OnlyVfsMethodsSayingNoVFS) {
  const std::string no_vfs(FakeRcServer::kNoVFSText);
  struct Case {
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {MakeError("vfs/queue", 500, no_vfs), true},
      {base::Wrap(MakeError("vfs/stats", 500, no_vfs), "read stats"), true},
      {MakeError("core/stats", 500, no_vfs), false},
      {MakeError("vfs/queue", 500, "something else"), false},
      {base::Error("rclone vfs/queue: " + no_vfs), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNoVFS(c.err), c.want) << c.err.Text();
}

TEST_F(ClientTest, QuitSucceedsUnlessRcloneRefuses) {
  struct Case {
    const char* name;
    testbed::Reply reply;
    bool ok;
  };
  const Case cases[] = {
      {"answers", testbed::Reply::Json(200, "{}"), true},
      {"drops the connection while exiting", testbed::Reply{.drop = true}, true},
      {"refuses", testbed::Reply::Text(500, "no"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc_.AnswerReply("core/quit", c.reply);
    auto st = client().Quit(ctx_);
    EXPECT_EQ(st.has_value(), c.ok) << Text(st);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "rclone core/quit: no");
    }
  }

  Client gone = NewClient("unix://" + dir_.path() + "/missing.sock", "u", base::Secret("p"));
  EXPECT_TRUE(gone.Quit(ctx_));
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(client().Quit(ended));
}

TEST_F(ClientTest, RepliesAreCutAt16MiB) {
  std::string big(kMaxReply + 1000, 'x');
  rc_.AnswerReply("operations/deletefile", testbed::Reply::Text(500, big));
  auto st = client().DeleteFile(ctx_, "zumro:a@b.example", "x");
  ASSERT_FALSE(st);
  const Error* e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Text().substr(0, 200);
  EXPECT_EQ(e->msg.size(), kMaxReply);
  EXPECT_EQ(kMaxReply, 16777216u);
}

TEST_F(ClientTest, CancellationEndsACall) {
  rc_.AnswerReply("vfs/queue", testbed::Reply{.stall = true});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread canceller([&rc = rc_, cancel = cancel] {
    rc.WaitForCalls("vfs/queue", 1, 10s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto q = client().Queue(ctx, "");
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), base::kErrCanceled)) << Text(q);
  EXPECT_EQ(base::As<Error>(q.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zumro::rclone
