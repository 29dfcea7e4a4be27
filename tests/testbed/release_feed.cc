/*
 * Keeps scripts, files and delays in maps keyed by request path and answers HTTP requests from
 * them, with an Ed25519 key to sign manifests. The setters change the maps under mu_, and the
 * constructor routes requests to Serve, which takes the same mutex and looks for a script first,
 * then for content. Publish signs a manifest and passes both to SetManifest, which stores the
 * signature beside it. A failing OpenSSL call on the key aborts the program, so callers get no
 * error to check.
 */
#include "testbed/release_feed.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/url.h"

namespace zumro::testbed {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "release feed: %s failed\n", what);
  std::abort();
}

}  // namespace

// Copies of a SigningKey share one Key, and the last of them frees the pkey. EVP_PKEY_free accepts
// null.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey SigningKey::Generate() {
  auto key = std::make_shared<Key>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key->pkey == nullptr) Die("EVP_PKEY_Q_keygen");
  return SigningKey(std::move(key));
}

std::array<uint8_t, 32> SigningKey::Public() const {
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  // len goes in as the buffer's size and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key_->pkey, out.data(), &len) != 1 || len != out.size()) {
    Die("EVP_PKEY_get_raw_public_key");
  }
  return out;
}

std::string SigningKey::PublicBase64() const {
  const std::array<uint8_t, 32> raw = Public();
  return Base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string SigningKey::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) Die("EVP_MD_CTX_new");
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 hashes the data itself, so no digest is named and the one-shot EVP_DigestSign is used
  // in place of update and final calls.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      len != 64) {
    Die("EVP_DigestSign");
  }
  EVP_MD_CTX_free(md);
  return sig;
}

std::string SigningKey::SignBase64(std::string_view data) const { return Base64(Sign(data)); }

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte that resize drops again: 32
  // bytes need 4 * 11 + 1 = 45, and 44 remain.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

ReleaseFeed::ReleaseFeed() {
  server_.HandlePrefix("", "/", [this](const Request& req) { return Serve(req); });
}

// The handler uses mu_ and the maps, which are destroyed before server_ because they are declared
// after it; so serving has to end here.
ReleaseFeed::~ReleaseFeed() { server_.Stop(); }

base::Status ReleaseFeed::Listen() { return server_.ListenTcp(); }

std::string ReleaseFeed::BaseURL() const { return server_.Url(); }

std::string ReleaseFeed::FeedURL() const { return server_.Url() + std::string(kFeedPath); }

std::string ReleaseFeed::ChannelPath(std::string_view channel) {
  return std::string(kFeedPath) + "/" + base::EscapePathSegment(channel);
}

std::string ReleaseFeed::ManifestPath(std::string_view channel) {
  return ChannelPath(channel) + "/manifest.json";
}

void ReleaseFeed::SetManifest(std::string_view channel, std::string manifest,
                              std::string signature) {
  const std::string path = ManifestPath(channel);
  // One lock covers both writes, so no request is answered between the new manifest and its
  // signature.
  std::lock_guard lock(mu_);
  files_[path] = std::move(manifest);
  files_[path + ".sig"] = std::move(signature);
}

void ReleaseFeed::Publish(std::string_view channel, std::string manifest, const SigningKey& key) {
  // The signature must be made before the manifest is moved away.
  std::string sig = key.SignBase64(manifest);
  SetManifest(channel, std::move(manifest), std::move(sig));
}

void ReleaseFeed::SetFile(std::string path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[std::move(path)] = std::move(bytes);
}

void ReleaseFeed::RemoveFile(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

void ReleaseFeed::SetDelay(std::string path, base::Duration delay) {
  std::lock_guard lock(mu_);
  delays_[std::move(path)] = delay;
}

void ReleaseFeed::Script(std::string path, Reply reply, int times) {
  std::lock_guard lock(mu_);
  scripts_[std::move(path)].push_back({std::move(reply), times});
}

void ReleaseFeed::ClearScripts(const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase(path);
}

Reply ReleaseFeed::Serve(const Request& req) {
  std::lock_guard lock(mu_);
  if (auto it = scripts_.find(req.path); it != scripts_.end() && !it->second.empty()) {
    Scripted& s = it->second.front();
    Reply reply = s.reply;
    // With times 2, left goes 2, 1, 0 and the second request pops the script. A script with left 0
    // stays in front, so those queued behind it wait until ClearScripts. The reply is copied first
    // because pop_front destroys s.
    if (s.left > 0 && --s.left == 0) it->second.pop_front();
    return reply;
  }
  auto file = files_.find(req.path);
  if (file == files_.end() || (req.method != "GET" && req.method != "HEAD")) {
    return Reply::Text(404, "404 page not found\n");
  }
  Reply reply{.status = 200, .body = file->second};
  reply.headers.Add("Content-Type", "application/octet-stream");
  // Scripted replies have returned by now, so SetDelay does not touch them; they carry a delay of
  // their own.
  if (auto d = delays_.find(req.path); d != delays_.end()) reply.delay = d->second;
  return reply;
}

}  // namespace zumro::testbed
