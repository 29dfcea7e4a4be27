// The release-feed stand-in (release_feed.h) as a program of its own, for
// local demos of the whole program:
//
//   zumro-release-feed [--version V] [--notes TEXT]
//
// Makes a signing key of its own, publishes a "stable" manifest of version V
// (this build's version by default: nothing newer, so a check finds the
// program up to date) with a "linux-amd64" package, serves it on a loopback
// port of its own, prints one JSON line on standard output once it listens,
//
//   {"feed_url": "http://127.0.0.1:<port>/Releases/RoverEvodo",
//    "public_key": "<the key's Base64>"}
//
// (a development build trusts the key through ROVEREVODO_DEV_RELEASE_KEYS),
// and runs until SIGTERM, SIGINT or SIGHUP.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "testbed/release_feed.h"
#include "version/version.h"

namespace {

int Usage(std::string_view why) {
  std::fprintf(stderr,
               "zumro-release-feed: %.*s\n"
               "usage: zumro-release-feed [--version V] [--notes TEXT]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string version(zumro::version::Version());
  std::string notes = "- Faster uploads\n- Pinned files open offline";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--version") {
      if (value.empty()) return Usage("empty version");
      version = value;
    } else if (arg == "--notes") {
      notes = value;
    } else {
      return Usage("unknown flag " + std::string(arg));
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zumro::base::IgnoreSigpipe();

  using zumro::testbed::ReleaseFeed;
  const zumro::testbed::SigningKey key = zumro::testbed::SigningKey::Generate();
  ReleaseFeed feed;
  if (auto st = feed.Listen(); !st) {
    std::fprintf(stderr, "zumro-release-feed: %s\n", st.error().Text().c_str());
    return 1;
  }
  const std::string package = "the package of Zumro Drive " + version;
  zumro::base::Json artifact = zumro::base::Json::object();
  artifact["url"] = "pkg.deb";
  artifact["sha256"] = zumro::base::HexLower(zumro::base::Sha256(package));
  artifact["size"] = package.size();
  artifact["kind"] = "deb";
  zumro::base::Json manifest = zumro::base::Json::object();
  manifest["product"] = "roverevodo";
  manifest["channel"] = "stable";
  manifest["version"] = version;
  manifest["issued"] = "2026-12-01T00:00:00Z";
  manifest["notes"] = notes;
  manifest["artifacts"] = zumro::base::Json{{"linux-amd64", artifact}};
  feed.Publish("stable", *zumro::base::EncodeJson(manifest), key);
  feed.SetFile(ReleaseFeed::ChannelPath("stable") + "/pkg.deb", package);

  const std::string line = *zumro::base::EncodeJson(
      zumro::base::Json{{"feed_url", feed.FeedURL()}, {"public_key", key.PublicBase64()}});
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  feed.Stop();
  return 0;
}
