/*
 * Checks the scripted rc server through the real client over a unix socket: how unscripted,
 * scripted and forgotten methods answer, and which requests enter the call log. The fixture
 * listens before each test, and the tests then script answers, make calls and compare the log.
 */
#include "rclone/fake_rc_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;

class FakeRcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "zumro-fakerc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(rc_.ListenUnix(dir_ + "/rc.sock"));
  }
  void TearDown() override {
    // Stopped first, so the server is no longer using its socket when the folder goes.
    rc_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  FakeRcServer rc_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(FakeRcServerTest, UnscriptedMethodsAnswerAsRcloneDoes) {
  auto st = rc_.NewClient().Call(ctx_, "vfs/queue", Json{{"fs", "x:"}});
  ASSERT_FALSE(st);
  const Error* e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (Error{"vfs/queue", 404, R"(couldn't find method "vfs/queue")"}));
  EXPECT_EQ(rc_.Calls("vfs/queue"), 1);

  rc_.Answer("vfs/queue", {{"queue", Json::array()}});
  EXPECT_TRUE(rc_.NewClient().Queue(ctx_, ""));
  // Forgetting brings back the 404, so the same call that just succeeded has to fail.
  rc_.Forget("vfs/queue");
  EXPECT_FALSE(rc_.NewClient().Queue(ctx_, ""));
}

TEST_F(FakeRcServerTest, RecordsCallsWithTheRightCredentialsOnly) {
  rc_.Answer("core/version", {{"version", "v1.68.2"}});
  rc_.Handle("operations/mkdir", [](const Json& p) {
    return p.value("remote", "") == "bad"
               ? FakeRcServer::ErrorRecord("operations/mkdir", 500, "refused", p)
               : FakeRcServer::Ok(Json::object());
  });
  Client c = rc_.NewClient();
  EXPECT_TRUE(c.Version(ctx_));
  EXPECT_TRUE(c.Mkdir(ctx_, "x:", "good"));
  EXPECT_FALSE(c.Mkdir(ctx_, "x:", "bad"));
  EXPECT_FALSE(NewClient(rc_.Addr(), rc_.User(), base::Secret("nope")).Version(ctx_));

  rc_.SetAuth("other", "secret");
  // c still sends the credentials it was made with, so it is now refused.
  EXPECT_FALSE(c.Version(ctx_));
  EXPECT_TRUE(rc_.NewClient().Version(ctx_));

  EXPECT_THAT(rc_.Methods(),
              ElementsAre("core/version", "operations/mkdir", "operations/mkdir", "core/version"));
  EXPECT_THAT(rc_.Params("operations/mkdir"), ElementsAre(Json{{"fs", "x:"}, {"remote", "good"}},
                                                          Json{{"fs", "x:"}, {"remote", "bad"}}));
  EXPECT_THAT(rc_.Params("core/version"), ElementsAre(Json::object(), Json::object()));
  // The HTTP server sees all six requests: the four logged calls and the two that were refused for
  // their credentials.
  EXPECT_EQ(rc_.Http().RequestCount(), 6u);
  EXPECT_TRUE(rc_.WaitForCalls("operations/mkdir", 2, 1s));
  // Only two such calls were made, so this wait runs into its timeout.
  EXPECT_FALSE(rc_.WaitForCalls("operations/mkdir", 3, 10ms));
}

}  // namespace
}  // namespace zumro::rclone
