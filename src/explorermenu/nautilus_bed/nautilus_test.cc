// The "Copy Zumro link" entry in GNOME Files itself: the extension Register
// writes, loaded by the real nautilus-python in a real Nautilus, its context
// menu opened with the keyboard and read and chosen over the accessibility
// bus (nautilus_menu.py). desktop_session.sh --display gives the program an X
// server, a session bus and folders of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "explorermenu/explorermenu.h"
#include "explorermenu/testing.h"

extern char** environ;

namespace zumro::explorermenu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ReadFileOrEmpty;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using testing::kRecordingProgram;
using testing::RecordedArgs;

// This process's environment and the entries of extra.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class NautilusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("ZUMRO_DESKTOP_SESSION");
    ASSERT_TRUE(session != nullptr &&
                std::string_view(session).find("display") != std::string::npos)
        << "run through desktop_session.sh --display (it needs a desktop of its own)";
    ASSERT_TRUE(base::MkdirAll(tmp_.Join("bin"), 0755));
    WriteFileOrDie(exe_, kRecordingProgram);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    ASSERT_TRUE(base::MkdirAll(drive_ + "/A Folder", 0755));
    WriteFileOrDie(drive_ + "/" + file_, "x");
    ASSERT_TRUE(Register(exe_, {drive_}));
  }

  // Shows item selected in a new Nautilus, chooses the entry from its
  // context menu and ends Nautilus; the menu's labels.
  std::vector<std::string> ChooseEntry(const std::string& item) {
    auto nautilus = base::Spawn({
        .argv = {"/usr/bin/nautilus", "--new-window", "-s", item},
        .env = Environment({"ZUMRO_RECORD=" + record_}),
    });
    EXPECT_TRUE(nautilus) << nautilus.error().Text();
    if (!nautilus) return {};
    auto menu = base::Run(base::Context::Background(),
                          {"/usr/bin/python3", ZUMRO_NAUTILUS_MENU,
                           fs::path(item).filename().string(), "Copy Zumro link"},
                          Environment({}));
    std::vector<std::string> labels;
    if (!menu || !menu->status.Success()) {
      ADD_FAILURE() << (menu ? menu->stderr_data : menu.error().Text());
    } else if (auto v = base::ParseJson(menu->stdout_data); v && v->is_array()) {
      for (const auto& l : *v) labels.push_back(l.get<std::string>());
    }
    // The entry's program has run before Nautilus is asked to quit: the quit
    // comes over another bus than the click and could overtake it.
    if (std::find(labels.begin(), labels.end(), "Copy Zumro link") != labels.end()) {
      EXPECT_TRUE(base::testing::Eventually([&] { return fs::exists(record_); }, 60s))
          << "the entry's program did not run";
    }
    // The first Nautilus started serves the window; asked to quit, it ends.
    (void)base::Run(base::Context::Background(), {"/usr/bin/nautilus", "-q"}, Environment({}));
    auto ended = nautilus->Wait();
    EXPECT_TRUE(ended);
    return labels;
  }

  base::testing::TempDir tmp_{"zumro-nautilus-"};
  const std::string exe_ = tmp_.Join("bin/roverevodo");
  const std::string drive_ = tmp_.Join("Zumro");
  const std::string file_ = "a \"quoted\" file.txt";
  const std::string record_ = tmp_.Join("record");
};

TEST_F(NautilusTest, TheEntryStartsShareOnAFileAndOnAFolderInsideTheDrive) {
  for (const std::string& item : {drive_ + "/" + file_, drive_ + "/A Folder"}) {
    SCOPED_TRACE(item);
    std::error_code ec;
    fs::remove(record_, ec);
    const std::vector<std::string> labels = ChooseEntry(item);
    // Just above "Properties", the last entry of the menu's own.
    auto properties = std::find(labels.begin(), labels.end(), "Properties");
    ASSERT_NE(properties, labels.end()) << ::testing::PrintToString(labels);
    ASSERT_NE(properties, labels.begin());
    EXPECT_EQ(*(properties - 1), "Copy Zumro link") << ::testing::PrintToString(labels);
    EXPECT_THAT(RecordedArgs(ReadFileOrEmpty(record_)),
                ElementsAre("share", "--copy", "--notify", item));
  }
}

}  // namespace
}  // namespace zumro::explorermenu
