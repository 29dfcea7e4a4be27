/*
 * Turns a MountRequest into the JSON parameters of a mount call and supplies the record with the
 * usual settings. Params builds the two option objects first and then places them in the outer
 * one, leaving out unset values.
 */
#include "rclone/mount_request.h"

#include "base/duration.h"

namespace zumro::rclone {
namespace {

// Zero and negative durations both count as unset: -5s leaves the key out, 90min is sent as
// "1h30m0s".
void SetIfPositive(base::Json& obj, const char* key, base::Duration d) {
  if (d > base::Duration::zero()) obj[key] = base::FormatDuration(d);
}

}  // namespace

base::Json MountRequest::Params() const {
  base::Json vfs = base::Json::object();
  vfs["CacheMode"] = cache_mode;
  SetIfPositive(vfs, "CacheMaxAge", cache_max_age);
  base::SetIfNotEmpty(vfs, "CacheMaxSize", cache_max_size);
  base::SetIfNotEmpty(vfs, "CacheMinFreeSpace", cache_min_free_space);
  SetIfPositive(vfs, "DirCacheTime", dir_cache_time);
  // Sent only when true, while NoModTime below is sent as false too.
  if (fast_fingerprint) vfs["FastFingerprint"] = true;
  SetIfPositive(vfs, "WriteBack", write_back);
  vfs["NoModTime"] = no_mod_time;
  base::SetIfNotEmpty(vfs, "DiskSpaceTotalSize", disk_space_total_size);

  base::Json mount = base::Json::object();
  base::SetIfNotEmpty(mount, "VolumeName", volume_name);
  if (network_mode) mount["NetworkMode"] = true;

  base::Json params = base::Json::object();
  params["fs"] = remote;
  params["mountPoint"] = mount_point;
  params["vfsOpt"] = std::move(vfs);
  // Moved in even when empty, so the call carries "mountOpt": {} rather than no key.
  params["mountOpt"] = std::move(mount);
  base::SetIfNotEmpty(params, "mountType", mount_type);
  return params;
}

MountRequest DefaultMountRequest() {
  using namespace std::chrono_literals;
  // Fields not named here keep their defaults, so remote and mount_point are empty until the
  // caller sets them.
  return MountRequest{
      .volume_name = "Zumro",
      .cache_mode = "full",
      .cache_max_age = 1h,
      .cache_min_free_space = "2G",
      .dir_cache_time = 10min,
      .fast_fingerprint = true,
      .write_back = 5s,
      .no_mod_time = true,
  };
}

}  // namespace zumro::rclone
