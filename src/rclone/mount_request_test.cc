/*
 * Compares the whole JSON object that Params makes with the expected one, so a key too many fails
 * just as a missing or changed one does. One test fills in the drive's defaults as a caller would;
 * the other starts from nearly empty records to show which fields are sent when unset.
 */
#include "rclone/mount_request.h"

#include <gtest/gtest.h>

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using base::Json;

TEST(MountRequestTest, DriveDefaultsSendEveryOptionAsText) {
  // The four fields set below are left empty by the defaults. mount_type and network_mode stay
  // unset, so "mountType" and "NetworkMode" must not appear.
  MountRequest req = DefaultMountRequest();
  req.remote = "zumro:a@b.example";
  req.mount_point = "/home/a/Zumro";
  req.cache_max_size = "10G";
  req.disk_space_total_size = "20G";
  EXPECT_EQ(req.Params(), Json::parse(R"({
    "fs": "zumro:a@b.example",
    "mountPoint": "/home/a/Zumro",
    "vfsOpt": {"CacheMode": "full", "CacheMaxAge": "1h0m0s", "CacheMaxSize": "10G",
               "CacheMinFreeSpace": "2G", "DirCacheTime": "10m0s", "FastFingerprint": true,
               "WriteBack": "5s", "NoModTime": true, "DiskSpaceTotalSize": "20G"},
    "mountOpt": {"VolumeName": "Zumro"}
  })"));
}

TEST(MountRequestTest, WhatIsSentWhen) {
  struct Case {
    const char* name;
    MountRequest req;
    Json want;
  };
  // Fields not named keep their defaults. "fs", "mountPoint", "CacheMode" and "NoModTime"
  // therefore appear even when empty or false, while -1s and -5s are dropped like zero. Fractions
  // survive as text: 1500ms becomes "1.5s".
  const Case cases[] = {
      {"zero durations and empty sizes",
       {.remote = "r:", .mount_point = "/m"},
       Json::parse(R"({"fs":"r:","mountPoint":"/m",
                       "vfsOpt":{"CacheMode":"","NoModTime":false},"mountOpt":{}})")},
      {"fast fingerprints",
       {.remote = "r:", .mount_point = "/m", .fast_fingerprint = true},
       Json::parse(R"({"fs":"r:","mountPoint":"/m",
                       "vfsOpt":{"CacheMode":"","FastFingerprint":true,"NoModTime":false},
                       "mountOpt":{}})")},
      {"negative durations",
       {.cache_max_age = -1s, .dir_cache_time = -1s, .write_back = -5s, .no_mod_time = true},
       Json::parse(R"({"fs":"","mountPoint":"",
                       "vfsOpt":{"CacheMode":"","NoModTime":true},"mountOpt":{}})")},
      {"mount type and network mode",
       {.remote = "r:", .mount_point = "/m", .mount_type = "mount2", .network_mode = true},
       Json::parse(R"({"fs":"r:","mountPoint":"/m",
                       "vfsOpt":{"CacheMode":"","NoModTime":false},
                       "mountOpt":{"NetworkMode":true},"mountType":"mount2"})")},
      {"odd durations",
       {.cache_max_age = 90min, .write_back = 1500ms},
       Json::parse(R"({"fs":"","mountPoint":"",
                       "vfsOpt":{"CacheMode":"","CacheMaxAge":"1h30m0s","WriteBack":"1.5s",
                                 "NoModTime":false},"mountOpt":{}})")},
  };
  for (const Case& c : cases) {
    // Prints the case's name and the JSON actually made, since the loop runs all cases from one
    // line.
    EXPECT_EQ(c.req.Params(), c.want) << c.name << ": " << c.req.Params().dump();
  }
}

}  // namespace
}  // namespace zumro::rclone
