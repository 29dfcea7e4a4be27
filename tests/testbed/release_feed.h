// A stand-in for the release feed on loopback, for the updater's tests: it
// serves manifests, their signatures and packages from memory, with a
// release-signing key made for the test.
//
// Everything lies under one server; the feed's base is FeedURL(), and the
// manifest of a channel at ManifestPath(channel) with its signature at that
// path plus ".sig", as the updater looks for them. Any other path can hold a
// package. Each path can be scripted: Script answers its next requests (or all
// of them) with a testbed::Reply (any status, headers such as a redirect's
// Location, a delay, a stall until Release, a dropped connection) ahead of the
// content; scripts of one path queue up in order. SetDelay holds back a
// path's content. A path with neither content nor script answers 404. Every
// request is logged.
//
//   testbed::SigningKey key = testbed::SigningKey::Generate();
//   testbed::ReleaseFeed feed;
//   ASSERT_TRUE(feed.Listen());
//   feed.Publish("stable", R"({"product":"roverevodo",...})", key);
//   feed.SetFile(feed.ChannelPath("stable") + "/pkg.deb", bytes);
//   feed.Script(feed.ManifestPath("stable") + ".sig", testbed::Reply::Text(404, ""), 1);
//   ... checker.feed_url = feed.FeedURL(); checker.keys = {key.Public()} ...
//   EXPECT_EQ(feed.Requests().at(0).Header("cache-control"), "no-cache");
//
// Thread-safe: content, scripts and the log may be changed and read from any
// thread while the feed serves.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "testbed/http_server.h"

namespace zumro::testbed {

// An Ed25519 key pair made at run time; it lives as long as the object.
class SigningKey {
 public:
  // A fresh pair; the test program ends at once when OpenSSL cannot make one.
  static SigningKey Generate();

  // The public half: its 32 bytes, and their standard Base64 (44 characters).
  std::array<uint8_t, 32> Public() const;
  std::string PublicBase64() const;

  // The 64-byte signature over data, and its standard Base64 (padded).
  std::string Sign(std::string_view data) const;
  std::string SignBase64(std::string_view data) const;

 private:
  struct Key;
  explicit SigningKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

// Standard Base64 (padded) of bytes.
std::string Base64(std::string_view bytes);

class ReleaseFeed {
 public:
  // The feed's path on the server.
  static constexpr std::string_view kFeedPath = "/Releases/RoverEvodo";

  ReleaseFeed();
  ~ReleaseFeed();
  ReleaseFeed(const ReleaseFeed&) = delete;
  ReleaseFeed& operator=(const ReleaseFeed&) = delete;

  // Starts serving on 127.0.0.1 with a port the kernel picks.
  base::Status Listen();

  // "http://127.0.0.1:<port>", and that followed by kFeedPath.
  std::string BaseURL() const;
  std::string FeedURL() const;

  // kFeedPath + "/" + the channel escaped as one path segment; the channel's
  // manifest is that plus "/manifest.json".
  static std::string ChannelPath(std::string_view channel);
  static std::string ManifestPath(std::string_view channel);

  // Serves the manifest bytes and the signature file's text as they are.
  void SetManifest(std::string_view channel, std::string manifest, std::string signature);
  // Serves the manifest with key's Base64 signature of it.
  void Publish(std::string_view channel, std::string manifest, const SigningKey& key);

  // Serves bytes at a path of the server (with the leading "/"), or no more.
  void SetFile(std::string path, std::string bytes);
  void RemoveFile(const std::string& path);
  // Holds the path's content back this long before answering.
  void SetDelay(std::string path, base::Duration delay);

  // Answers the next `times` requests of the path with reply, ahead of its
  // content; times 0: every request from now on.
  void Script(std::string path, Reply reply, int times = 1);
  // Drops every script of the path.
  void ClearScripts(const std::string& path);

  // Lets every stalled request be answered.
  void Release() { server_.Release(); }

  // The log, oldest first.
  std::vector<Request> Requests() const { return server_.Requests(); }
  size_t RequestCount() const { return server_.RequestCount(); }
  // Waits until at least n requests are logged; false when timeout passes.
  bool WaitForRequests(size_t n, base::Duration timeout) const {
    return server_.WaitForRequests(n, timeout);
  }
  void ClearRequests() { server_.ClearRequests(); }

  // Stops serving (see HttpServer::Stop).
  void Stop() { server_.Stop(); }

 private:
  struct Scripted {
    Reply reply;
    int left;  // 0: forever
  };
  Reply Serve(const Request& req);

  HttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, base::Duration> delays_;
  std::map<std::string, std::deque<Scripted>> scripts_;
};

}  // namespace zumro::testbed
