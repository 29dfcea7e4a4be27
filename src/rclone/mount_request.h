// Everything one mount asks of rclone, and the parameters of "mount/mount"
// made from it.
//
//   rclone::MountRequest req = rclone::DefaultMountRequest();
//   req.remote = account.Remote();
//   req.mount_point = folder;
//   req.cache_max_size = "10G";
//   auto mounted_at = client.Mount(ctx, req);
//
// Thread-safe: a plain value.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace zumro::rclone {

// Where each field goes in Params(), and when it is sent:
struct MountRequest {
  std::string remote{};                 // "fs", always
  std::string mount_point{};            // "mountPoint", always
  std::string mount_type{};             // "mountType", when not empty
  std::string volume_name{};            // "VolumeName" in "mountOpt", when not empty
  std::string cache_mode{};             // "CacheMode" in "vfsOpt", always
  base::Duration cache_max_age{0};      // "CacheMaxAge" in "vfsOpt", above zero
  std::string cache_max_size{};         // "CacheMaxSize" in "vfsOpt", when not empty
  std::string cache_min_free_space{};   // "CacheMinFreeSpace" in "vfsOpt", when not empty
  base::Duration dir_cache_time{0};     // "DirCacheTime" in "vfsOpt", above zero
  bool fast_fingerprint = false;        // "FastFingerprint": true in "vfsOpt", only when set
  base::Duration write_back{0};         // "WriteBack" in "vfsOpt", above zero
  bool no_mod_time = false;             // "NoModTime" in "vfsOpt", always
  std::string disk_space_total_size{};  // "DiskSpaceTotalSize" in "vfsOpt", when not empty
  bool network_mode = false;            // "NetworkMode": true in "mountOpt", only when set

  // The parameter object of "mount/mount": "fs", "mountPoint", "vfsOpt",
  // "mountOpt" (sent even when empty) and "mountType". Durations are sent as
  // text ("1h0m0s", "10m0s", "5s"), sizes as rclone size texts, flags as
  // booleans.
  base::Json Params() const;

  friend bool operator==(const MountRequest&, const MountRequest&) = default;
};

// The record the drive's mount starts from: a full write-back cache that
// keeps files an hour, listings ten minutes and uploads five seconds, at
// least 2G left free on the disk, no modification times, fast fingerprints,
// the volume named "Zumro". Fast fingerprints leave out of rclone's test of a
// cached copy what Swift tells only through a request per file, the
// modification time: without them a cached file opened while the storage is
// out of reach can look changed (the listing's time is not the one a request
// gives), and rclone drops it. The remote, the mount folder, the cache size
// and the capacity are the caller's to fill.
MountRequest DefaultMountRequest();

}  // namespace zumro::rclone
