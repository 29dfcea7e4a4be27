// For the tests of this module only: a Backend over a fake remote-control
// server in a fresh folder, with the storage's answers scripted per path.
//
//   TestBackend t;
//   t.Listing("Photos", {File("Photos/a.jpg", 10)});
//   t.Stored("notes.txt", "hello");          // stat finds it, copyfile copies it
//   auto out = t.backend.List(t.ctx, {.path = "Photos"});
//
// Thread-safe as far as its parts are: the scripted answers may change while
// calls run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/testing.h"
#include "mcpserver/backend.h"
#include "rclone/fake_rc_server.h"
#include "rclone/records.h"

namespace zumro::mcpserver {

inline constexpr char kTestFs[] = "zumro:alice@example.com";

inline rclone::Entry File(std::string path, int64_t size,
                          base::Time mod_time = base::Time::FromUnix(1'700'000'000, 0)) {
  rclone::Entry e{.path = path, .size = size, .mime_type = "text/plain", .mod_time = mod_time};
  e.name = path.substr(path.rfind('/') + 1);
  return e;
}

inline rclone::Entry Folder(std::string path) {
  rclone::Entry e{.path = path, .size = -1, .mime_type = "inode/directory", .is_dir = true};
  e.name = path.substr(path.rfind('/') + 1);
  return e;
}

class TestBackend {
 public:
  TestBackend() {
    scratch = dir.Join("scratch");
    std::filesystem::create_directories(scratch);
    if (auto st = rc.ListenUnix(dir.Join("rc.sock")); !st) {
      ADD_FAILURE() << "listen: " << st.error().Text();
    }
    backend.rc = std::make_shared<const rclone::Client>(rc.NewClient());
    backend.fs = kTestFs;
    backend.temp_dir = scratch;
    rc.Handle("operations/stat", [this](const base::Json& p) { return StatAnswer(p); });
    rc.Handle("operations/list", [this](const base::Json& p) { return ListAnswer(p); });
    rc.Handle("operations/copyfile", [this](const base::Json& p) { return CopyAnswer(p); });
    rc.Answer("operations/mkdir", base::Json::object());
  }
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // What operations/list answers for a folder (a missing folder answers
  // rclone's "directory not found").
  void Listing(const std::string& path, std::vector<rclone::Entry> entries) {
    std::lock_guard lock(mu_);
    listings_[path] = std::move(entries);
  }
  // What operations/stat answers for a path (nothing there by default).
  void StatFinds(const rclone::Entry& e) {
    std::lock_guard lock(mu_);
    entries_[e.path] = e;
  }
  // A stored file: found by stat with the content's size (or size), copied
  // by copyfile with this content.
  void Stored(const std::string& path, std::string content, std::optional<int64_t> size = {}) {
    StatFinds(File(path, size.value_or(static_cast<int64_t>(content.size()))));
    std::lock_guard lock(mu_);
    contents_[path] = std::move(content);
  }

  // Entries of the scratch folder (left-over read folders).
  std::vector<std::string> ScratchEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch, ec)) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  base::testing::TempDir dir{"zumro-mcp-"};
  std::string scratch;
  rclone::FakeRcServer rc;
  Backend backend;
  base::Context ctx = base::Context::Background();

 private:
  static std::string Str(const base::Json& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : "";
  }

  testbed::Reply StatAnswer(const base::Json& p) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Str(p, "remote"));
    base::Json reply = base::Json::object();
    reply["item"] = it == entries_.end() ? base::Json(nullptr) : rclone::ToJson(it->second);
    return rclone::FakeRcServer::Ok(reply);
  }

  testbed::Reply ListAnswer(const base::Json& p) {
    std::lock_guard lock(mu_);
    auto it = listings_.find(Str(p, "remote"));
    if (it == listings_.end()) {
      return rclone::FakeRcServer::ErrorRecord("operations/list", 404, "directory not found", p);
    }
    base::Json list = base::Json::array();
    for (const rclone::Entry& e : it->second) list.push_back(rclone::ToJson(e));
    base::Json reply = base::Json::object();
    reply["list"] = std::move(list);
    return rclone::FakeRcServer::Ok(reply);
  }

  // Copies out of the storage into a local folder; uploads are only recorded.
  testbed::Reply CopyAnswer(const base::Json& p) {
    if (Str(p, "srcFs") != kTestFs) return rclone::FakeRcServer::Ok(base::Json::object());
    std::lock_guard lock(mu_);
    auto it = contents_.find(Str(p, "srcRemote"));
    if (it == contents_.end()) {
      return rclone::FakeRcServer::ErrorRecord("operations/copyfile", 404, "object not found", p);
    }
    base::testing::WriteFileOrDie(Str(p, "dstFs") + "/" + Str(p, "dstRemote"), it->second);
    return rclone::FakeRcServer::Ok(base::Json::object());
  }

  std::mutex mu_;
  std::map<std::string, std::vector<rclone::Entry>> listings_;
  std::map<std::string, rclone::Entry> entries_;
  std::map<std::string, std::string> contents_;
};

}  // namespace zumro::mcpserver
