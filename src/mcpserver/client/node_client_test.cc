// The protocol's own TypeScript client (tests/mcp_client/driver.mjs) against
// the tool server as zumro_mcp_test_host hosts it: the rclone compatibility
// layer as the private rclone daemon, the Swift bed as the storage, signed in
// through the identity stand-in.
//
// Skipped, with the reason, while tests/mcp_client has no node_modules
// ("npm ci" there installs the pinned client) or no node is on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"
#include "version/version.h"

extern char** environ;

namespace zumro::mcpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ResultText;
using base::testing::TempDir;
using ::testing::HasSubstr;

constexpr char kClientDir[] = ZUMRO_MCP_CLIENT_DIR;
constexpr char kHost[] = ZUMRO_MCP_TEST_HOST;

// Collects the scratch folders under /tmp that carry the prefix the test host gives to mkdtemp. If
// /tmp cannot be opened, the error code form yields an empty set instead of throwing.
std::set<std::string> HostFolders() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    if (e.path().filename().string().starts_with("zumro-mcp-host-")) out.insert(e.path());
  }
  return out;
}

// Each test gets an empty container and a snapshot of the host folders; TearDown compares against
// that snapshot to show that the host cleaned up.
class NodeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skips come before the bed is asked for, so a machine without the client or node never
    // needs it, and bed_ stays null for TearDown.
    if (!fs::exists(std::string(kClientDir) + "/node_modules/@modelcontextprotocol/sdk")) {
      GTEST_SKIP() << "the protocol's client is not installed: run \"npm ci\" in " << kClientDir;
    }
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, and a string must not be built from null.
    auto node = base::LookPath("node", path != nullptr ? path : "");
    if (!node) GTEST_SKIP() << "no node on PATH: " << node.error().Text();
    node_ = *node;
    auto bed = testbed::SharedSwiftBed();
    ASSERT_TRUE(bed) << bed.error().Text();
    bed_ = *bed;
    ASSERT_TRUE(bed_->ResetStandIns());
    auto session = bed_->SignIn(testbed::kAlice);
    ASSERT_TRUE(session) << session.error().Text();
    session_ = *session;
    // Deleting first removes whatever an earlier run left in the shared bed, so the test starts
    // from an empty container.
    ASSERT_EQ(ResultText(bed_->DeleteContainer(session_, testbed::kAlice.email)), "ok");
    ASSERT_EQ(ResultText(bed_->CreateContainer(session_, testbed::kAlice.email)), "ok");
    // Taken before any host runs, so folders left over from earlier runs are in both sets and do
    // not fail the test.
    before_ = HostFolders();
  }

  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when there may be no bed.
    if (bed_ != nullptr) (void)bed_->DeleteContainer(session_, testbed::kAlice.email);
    // A skipped test never filled before_, so a folder that was already there would look like a
    // leak.
    if (!IsSkipped()) {
      EXPECT_EQ(HostFolders(), before_) << "the host left its folder behind";
    }
  }

  // Runs the driver with these arguments before "--" and the host after it.
  void Drive(std::vector<std::string> driver_args, bool allow_write) {
    std::vector<std::string> argv = {node_, std::string(kClientDir) + "/driver.mjs"};
    argv.insert(argv.end(), driver_args.begin(), driver_args.end());
    for (const std::string& a :
         {std::string("--expect-version"), std::string(version::Version()), std::string("--work"),
          work_.path(), std::string("--"), std::string(kHost), std::string("--rclone"),
          std::string(testbed::kRcloneCompatPath), std::string("--auth-url"), bed_->AuthUrl(),
          std::string("--email"), testbed::kAlice.email, std::string("--password"),
          testbed::kAlice.password}) {
      argv.push_back(a);
    }
    // Everything after "--" is the host's command line, so this flag has to be added at the end to
    // reach the host and not the driver.
    if (allow_write) argv.push_back("--allow-write");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 240s);
    auto out = base::Run(ctx, argv, env, {.dir = kClientDir});
    // Checked in order: the run itself, without which out cannot be read, then the exit status,
    // then the driver's summary. Because of the comma and space, "12 passed, 10 failed" does not
    // match.
    ASSERT_EQ(ResultText(out), "ok");
    EXPECT_TRUE(out->status.Success()) << out->status.String() << "\n"
                                       << out->stdout_data << out->stderr_data;
    EXPECT_THAT(out->stdout_data, HasSubstr(" passed, 0 failed")) << out->stdout_data;
  }

  std::string node_;
  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  TempDir work_{"zumro-mcp-client-"};
  std::set<std::string> before_;
};

TEST_F(NodeClientTest, ReadingToolsOnStoredFiles) {
  const std::string text = "stored through Swift\n";
  // The object is stored straight through Swift, so the reading tools are tested on content that
  // no tool wrote. The driver receives path and expected text joined by "=", final newline
  // included.
  auto put = bed_->PutObject(session_, testbed::kAlice.email, "seeded/notes.txt", text);
  ASSERT_TRUE(put && put->status == 201);
  Drive({"--seeded", "seeded/notes.txt=" + text}, /*allow_write=*/false);
}

TEST_F(NodeClientTest, WritingTools) { Drive({"--write"}, /*allow_write=*/true); }

}  // namespace
}  // namespace zumro::mcpserver
