/*
 * Tests both directions of the settings file: what Load makes of raw text on disk, and the bytes,
 * permissions and errors that Save produces. The fixture gives each test a fresh folder and the
 * path of a settings.json that does not exist yet. Load tests write their text directly, so they
 * can hold input Save would not produce. The round-trip test checks the raw bytes as well as the
 * loaded record, so a mistake shared by writer and reader cannot cancel out.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/testing.h"

namespace zumro::config {
namespace {

namespace fs = std::filesystem;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::UmaskScope;
using base::testing::WriteFileOrDie;

class SettingsTest : public testing::Test {
 protected:
  void WriteRaw(const std::string& text) { WriteFileOrDie(path_, text); }
  std::string ReadRaw() const { return ReadFileOrEmpty(path_); }

  TempDir dir_{"zumro-settings-"};
  const std::string root_ = dir_.path();
  const std::string path_ = dir_.Join("settings.json");
};

// The exact text Save gives for Defaults(), final newline included. The five string fields that
// are empty by default are absent, so a default that stops being empty has to be added here.
constexpr char kDefaultsFile[] = R"({
  "auto_mount": true,
  "auto_start": true,
  "auto_update": true,
  "update_channel": "stable",
  "cache_max_size": "10G",
  "transfers": 8,
  "badge_notifications": true
}
)";

TEST_F(SettingsTest, DefaultsAndMissingFile) {
  Settings d = Defaults();
  EXPECT_EQ(d.email, "");
  EXPECT_EQ(d.mode, "");
  EXPECT_EQ(d.mount_point, "");
  EXPECT_TRUE(d.auto_mount && d.auto_start && d.auto_update && d.badge_notifications);
  EXPECT_EQ(d.update_channel, "stable");
  EXPECT_EQ(d.cache_max_size, "10G");
  EXPECT_EQ(d.transfers, 8);
  EXPECT_EQ(d.credential_store, "");
  EXPECT_EQ(d.api_url, "");

  // Nothing has been written yet, so this is the missing-file case. The message after << is
  // evaluated only when the check fails, which is when err holds an error to print.
  LoadResult r = Load(path_);
  EXPECT_FALSE(r.err.has_value()) << r.err->Text();
  EXPECT_EQ(r.settings, Defaults());
}

TEST_F(SettingsTest, LoadOverDefaultsWithRepairs) {
  // change turns Defaults() into the record expected from text, so an empty function means the
  // input leaves no trace: transfers 0 and -3 both come back as 8, while 1, the smallest value
  // kept, stays 1.
  struct Case {
    std::string text;
    std::function<void(Settings&)> change;
  };
  // A null, for one field or for the whole file, counts as absent rather than as a wrong type, and
  // unknown keys are skipped even when they hold nested values.
  const Case cases[] = {
      {R"({"auto_update": false})", [](Settings& s) { s.auto_update = false; }},
      {R"({"transfers": 0})", [](Settings&) {}},
      {R"({"transfers": -3})", [](Settings&) {}},
      {R"({"transfers": 1})", [](Settings& s) { s.transfers = 1; }},
      {R"({"update_channel": "", "cache_max_size": ""})", [](Settings&) {}},
      {R"({"update_channel": "beta", "cache_max_size": "2G"})",
       [](Settings& s) {
         s.update_channel = "beta";
         s.cache_max_size = "2G";
       }},
      {R"({"email": null, "transfers": null, "auto_mount": null})", [](Settings&) {}},
      {"null", [](Settings&) {}},
      {R"({"future_key": {"nested": [1, 2]}, "email": "a@example.com", "window": 3})",
       [](Settings& s) { s.email = "a@example.com"; }},
      // Keys in another case, as the older writer accepted them.
      {R"({"Email": "b@example.com", "AUTO_START": false, "Transfers": 4})",
       [](Settings& s) {
         s.email = "b@example.com";
         s.auto_start = false;
         s.transfers = 4;
       }},
      // Passed on as they are, for their users to interpret.
      {R"({"mode": "photos", "credential_store": "vault", "mount_point": "relative/dir"})",
       [](Settings& s) {
         s.mode = "photos";
         s.credential_store = "vault";
         s.mount_point = "relative/dir";
       }},
  };
  for (const auto& c : cases) {
    WriteRaw(c.text);
    LoadResult r = Load(path_);
    EXPECT_FALSE(r.err.has_value()) << c.text << ": " << r.err->Text();
    Settings want = Defaults();
    c.change(want);
    EXPECT_EQ(r.settings, want) << c.text;
  }
}

TEST_F(SettingsTest, DamagedFileGivesFullDefaultsAndNamesThePath) {
  // Each cause is only the start of what follows the path, so any detail after "parse error" is
  // left open. In the first case email and auto_mount are valid and come before the bad transfers,
  // yet neither may survive: the result is the plain defaults, not a half-read record.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"email": "kept@example.com", "auto_mount": false, "transfers": "8"})",
       R"(field "transfers": cannot unmarshal string into int64)"},
      {R"({"auto_update": "no"})", R"(field "auto_update": cannot unmarshal string into bool)"},
      {R"({"transfers": 2.5})", R"(field "transfers": cannot unmarshal number 2.5 into int64)"},
      {"not json at all", "parse error"},
      {"", "parse error"},
      {R"({"email": "x@example.com")", "parse error"},
      {R"(["email"])", "cannot unmarshal array into object"},
  };
  for (const auto& [text, cause] : cases) {
    WriteRaw(text);
    LoadResult r = Load(path_);
    ASSERT_TRUE(r.err.has_value()) << text;
    const std::string prefix = "parse settings " + path_ + ": ";
    EXPECT_TRUE(r.err->Text().starts_with(prefix + cause)) << r.err->Text();
    EXPECT_EQ(r.settings, Defaults()) << text;
    EXPECT_EQ(ReadRaw(), text);  // the damaged file is left alone
  }
}

TEST_F(SettingsTest, UnreadableFile) {
  // A folder in place of the file.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  LoadResult r = Load(path_);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "read settings: read " + path_ + ": is a directory");
  EXPECT_EQ(r.settings, Defaults());

  // A path through a file.
  const std::string through = root_ + "/plain";
  // The temporary stream closes at the end of this statement, so the file is on disk before Load
  // runs. "Not a directory" differs from a missing file and is therefore reported.
  std::ofstream(through) << "x";
  r = Load(through + "/settings.json");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "read settings: open " + through + "/settings.json: not a directory");
  EXPECT_EQ(r.settings, Defaults());
}

TEST_F(SettingsTest, SaveDefaultsByteExactOwnerOnly) {
  // A umask can only take permission bits away, so 0000 shows that Save itself asks for no more
  // than 0600. Removing the file first makes both rounds create it anew.
  for (mode_t mask : {0000, 0077}) {
    UmaskScope scope(mask);
    fs::remove(path_);
    ASSERT_TRUE(Save(path_, Defaults()));
    EXPECT_EQ(ReadRaw(), kDefaultsFile);
    EXPECT_EQ(PermissionsOf(path_), 0600u) << std::oct << "umask " << mask;
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"settings.json"});
}

// Every field gets a value other than its default, so one that Save or Load forgets comes back
// different and fails the last check.
TEST_F(SettingsTest, SaveLoadEveryField) {
  Settings s;
  s.email = "user@example.com";
  s.mode = "drive";
  s.mount_point = "/home/user/Zumro <Drive> & \"more\"";
  s.auto_mount = false;
  s.auto_start = false;
  s.auto_update = false;
  s.update_channel = "beta";
  s.cache_max_size = "512M";
  s.transfers = 32;
  s.credential_store = "file";
  s.api_url = "https://api.example.com/v2";
  s.badge_notifications = false;
  ASSERT_TRUE(Save(path_, s));
  EXPECT_EQ(ReadRaw(), R"({
  "email": "user@example.com",
  "mode": "drive",
  "mount_point": "/home/user/Zumro \u003cDrive\u003e \u0026 \"more\"",
  "auto_mount": false,
  "auto_start": false,
  "auto_update": false,
  "update_channel": "beta",
  "cache_max_size": "512M",
  "transfers": 32,
  "credential_store": "file",
  "api_url": "https://api.example.com/v2",
  "badge_notifications": false
}
)");
  LoadResult r = Load(path_);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.settings, s);
}

TEST_F(SettingsTest, SaveLeavesOutEmptyFields) {
  Settings s = Defaults();
  s.update_channel.clear();
  s.cache_max_size.clear();
  // Save leaves out the 0 and the empty strings, so s itself does not come back: Load fills the
  // gaps with "stable", "10G" and 8.
  s.transfers = 0;
  ASSERT_TRUE(Save(path_, s));
  EXPECT_EQ(ReadRaw(), R"({
  "auto_mount": true,
  "auto_start": true,
  "auto_update": true,
  "badge_notifications": true
}
)");
  EXPECT_EQ(Load(path_).settings, Defaults());
}

TEST_F(SettingsTest, SaveCreatesMissingConfigRoot) {
  const std::string config_root = root_ + "/home/.config/zumro";
  // Under umask 0022 a folder made with mode 0777 would end up 0755, so the 0700 below has to come
  // from the mode asked for, in the upper folder too.
  UmaskScope scope(0022);
  ASSERT_TRUE(Save(config_root + "/settings.json", Defaults()));
  EXPECT_EQ(PermissionsOf(config_root), 0700u);
  EXPECT_EQ(PermissionsOf(root_ + "/home"), 0700u);
  EXPECT_EQ(Load(config_root + "/settings.json").settings, Defaults());
}

TEST_F(SettingsTest, SaveErrorsComeUnchanged) {
  const std::string file = root_ + "/config";
  // A plain file stands where the configuration root should be, so the write fails at making the
  // folder. Unlike Load, Save puts no prefix before the error.
  std::ofstream(file) << "x";
  base::Status st = Save(file + "/settings.json", Defaults());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace zumro::config
