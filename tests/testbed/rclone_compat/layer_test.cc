/*
 * Checks DurationsToNanoseconds on one full set of mount/mount parameters and on options of the
 * wrong type. No real rclone is needed, as the function only edits the JSON it is given.
 */
#include "testbed/rclone_compat/layer.h"

#include <gtest/gtest.h>

namespace zumro::testbed::compat {
namespace {

using base::Json;

// The key decides, not how the text looks: "5s" is converted as "WriteBack" in vfsOpt but stays as
// "VolumeName" and as a top-level "WriteBack". The number in "ReadWait" and the text "soon" stay
// too.
TEST(DurationsToNanosecondsTest, ConvertsTheDurationOptionsOnly) {
  Json params = Json::parse(R"({
    "fs": "zumro:box", "mountPoint": "/m", "WriteBack": "5s",
    "vfsOpt": {"CacheMode": "full", "NoModTime": true, "CacheMaxAge": "1h0m0s",
               "CacheMaxSize": "10G", "CacheMinFreeSpace": "0", "DirCacheTime": "10m0s",
               "WriteBack": "5s", "PollInterval": "1m30s", "CachePollInterval": "750ms",
               "ReadWait": 20000000, "WriteWait": "soon"},
    "mountOpt": {"VolumeName": "5s", "NetworkMode": true, "AttrTimeout": "1.5s",
                 "DaemonTimeout": "0s", "DaemonWait": "2m"}})");
  DurationsToNanoseconds(params);
  EXPECT_EQ(params, Json::parse(R"({
    "fs": "zumro:box", "mountPoint": "/m", "WriteBack": "5s",
    "vfsOpt": {"CacheMode": "full", "NoModTime": true, "CacheMaxAge": 3600000000000,
               "CacheMaxSize": "10G", "CacheMinFreeSpace": "0", "DirCacheTime": 600000000000,
               "WriteBack": 5000000000, "PollInterval": 90000000000,
               "CachePollInterval": 750000000, "ReadWait": 20000000, "WriteWait": "soon"},
    "mountOpt": {"VolumeName": "5s", "NetworkMode": true, "AttrTimeout": 1500000000,
                 "DaemonTimeout": 0, "DaemonWait": 120000000000}})"));

  // Options that are not objects, and no options at all, are left alone.
  Json odd = Json::parse(R"({"vfsOpt": "WriteBack=5s", "mountOpt": null})");
  // The call edits its argument in place, so the comparison needs a copy taken before it.
  Json copy = odd;
  DurationsToNanoseconds(odd);
  EXPECT_EQ(odd, copy);
}

}  // namespace
}  // namespace zumro::testbed::compat
