// The protocol's own TypeScript client (tests/mcp_client/driver.mjs) against
// the built program's "mcp" command, as an assistant's host runs it: a
// development build signed in to the Swift bed through its identity stand-in,
// the rclone compatibility layer as the rclone on its PATH.
//
// Skipped, with the reason, while tests/mcp_client has no node_modules
// ("npm ci" there installs the pinned client) or no node is on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/url.h"
#include "e2e/testing.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::mcpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ResultText;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kClientDir[] = ZUMRO_MCP_CLIENT_DIR;

class NodeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(std::string(kClientDir) + "/node_modules/@modelcontextprotocol/sdk")) {
      GTEST_SKIP() << "the protocol's client is not installed: run \"npm ci\" in " << kClientDir;
    }
    const char* path = std::getenv("PATH");
    auto node = base::LookPath("node", path != nullptr ? path : "");
    if (!node) GTEST_SKIP() << "no node on PATH: " << node.error().Text();
    node_ = *node;
    ASSERT_TRUE(base::HttpGlobalInit());
    ASSERT_TRUE(version::DevEndpoints()) << "needs a development build (ZUMRO_DEV_ENDPOINTS)";
    auto start = testbed::SignInToSharedBed(testbed::kAlice.email);
    ASSERT_EQ(ResultText(start), "ok");
    bed_ = start->bed;
    session_ = start->session;
    ASSERT_EQ(ResultText(home_.StoreLogin(testbed::kAlice)), "ok");
    ASSERT_TRUE(fs::create_directory(work_));
  }

  void TearDown() override {
    if (bed_ != nullptr) (void)bed_->DeleteContainer(session_, testbed::kAlice.email);
    if (!IsSkipped()) {
      EXPECT_THAT(home_.Leftovers(), IsEmpty()) << "the command left them behind";
    }
  }

  // Runs the driver with these arguments before "--" and the command after
  // it.
  void Drive(std::vector<std::string> driver_args, bool allow_write) {
    std::vector<std::string> argv = {node_, std::string(kClientDir) + "/driver.mjs"};
    argv.insert(argv.end(), driver_args.begin(), driver_args.end());
    argv.insert(argv.end(), {"--expect-version", std::string(version::Version()), "--work", work_,
                             "--", e2e::kBinary, "mcp"});
    if (allow_write) argv.push_back("--allow-write");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 240s);
    auto out = base::Run(ctx, argv, home_.Env(*bed_), {.dir = kClientDir});
    ASSERT_EQ(ResultText(out), "ok");
    EXPECT_TRUE(out->status.Success()) << out->status.String() << "\n"
                                       << out->stdout_data << out->stderr_data;
    EXPECT_THAT(out->stdout_data, HasSubstr(" passed, 0 failed")) << out->stdout_data;
  }

  std::string node_;
  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  e2e::McpHome home_{"zumro-mcp-client-"};
  const std::string work_ = home_.Join("work");
};

TEST_F(NodeClientTest, ReadingToolsOnStoredFiles) {
  const std::string text = "stored through Swift\n";
  auto put = bed_->PutObject(session_, testbed::kAlice.email, "seeded/notes.txt", text);
  ASSERT_TRUE(put && put->status == 201);
  Drive({"--seeded", "seeded/notes.txt=" + text}, /*allow_write=*/false);
}

// What the writing checks stored, as Swift itself lists it: the refused
// uploads left no object of a folder's name or below a file's, and the
// refused mkdir made no object either.
TEST_F(NodeClientTest, WritingTools) {
  Drive({"--write", "--top", "written"}, /*allow_write=*/true);
  auto listed = bed_->SwiftRequest(
      session_, "GET", base::EscapePathSegment(testbed::kAlice.email) + "?prefix=written/");
  ASSERT_EQ(ResultText(listed), "ok");
  EXPECT_EQ(listed->body, "written/data.bin\nwritten/hello.txt\nwritten/sub/inner.txt\n");
}

// What a host sees of a start that fails: an rclone too old ends the server
// before it answers; one that exits while it starts is the answer of the
// call that waited for it, and the server then ends.
TEST_F(NodeClientTest, StartsThatFail) {
  home_.ScriptRclone("1.60.1", "exit 0");
  Drive({"--refused", "roverevodo: rclone 1.60.1 at " + home_.Join("bin/rclone") + " is too old"},
        /*allow_write=*/false);

  const std::string release = home_.Join("release");
  home_.ScriptRclone("1.71.0", "while [ ! -e " + release + " ]; do sleep 0.01; done\nexit 3");
  Drive({"--start-fails", "rclone exited during startup: exit status 3", "--release", release},
        /*allow_write=*/false);
}

}  // namespace
}  // namespace zumro::mcpserver
