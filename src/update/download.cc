#include "update/download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/file.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "update/checker.h"
#include "version/version.h"

namespace zumro::update {
namespace {

constexpr std::string_view kTempPrefix = ".download-";
constexpr int kMaxRedirects = 10;

// A parsed absolute address.
struct Address {
  std::string url;     // in full, as requested
  std::string scheme;  // lower case
  std::string host;    // IPv6 in brackets
  std::string path;    // still percent-encoded; "/" at least
};

std::string Part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  std::string s;
  if (curl_url_get(u, which, &v, 0) == CURLUE_OK && v != nullptr) s = v;
  curl_free(v);
  return s;
}

base::Error URLError(std::string_view url, CURLUcode code) {
  return base::Error(fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(code)));
}

// ref resolved against base (itself absolute); ref may be absolute.
base::Result<Address> Resolve(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::Fail("libcurl: cannot make a URL handle");
  if (!base.empty()) {
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return base::Fail(URLError(base, rc));
    }
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Fail(URLError(ref, rc));
  }
  Address a{.url = Part(u.get(), CURLUPART_URL),
            .scheme = base::ToLower(Part(u.get(), CURLUPART_SCHEME)),
            .host = Part(u.get(), CURLUPART_HOST),
            .path = Part(u.get(), CURLUPART_PATH)};
  if (a.path.empty()) a.path = "/";
  return a;
}

// Whether host is a loopback address written as one: 127.0.0.0/8 or [::1].
bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6;
    const std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4;
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Whether the feed lies on this machine: plain http to a loopback address.
bool LoopbackFeed(const std::string& feed_url) {
  base::Result<Address> feed = Resolve("", feed_url);
  return feed && feed->scheme == "http" && IsLoopbackHost(feed->host);
}

// https always; plain http only from a feed on this machine to this machine.
base::Status CheckScheme(const Address& a, bool loopback_feed) {
  if (a.scheme == "https") return {};
  if (a.scheme == "http" && loopback_feed && IsLoopbackHost(a.host)) return {};
  return base::Fail(fmt::format("refusing non-HTTPS update URL {}", a.url));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last element of the address's path, percent-decoded, when it can be
// a file name of its own.
base::Result<std::string> FileName(const Address& a) {
  const std::string_view raw = std::string_view(a.path).substr(a.path.rfind('/') + 1);
  std::string name;
  bool bad = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name.push_back(raw[i]);
      continue;
    }
    const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      bad = true;
      break;
    }
    name.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  if (bad || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return base::Fail(fmt::format("refusing update file name {} of {}", base::Quote(raw), a.url));
  }
  return name;
}

// Removes the temporary file unless it was moved into place, and closes it.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    (void)Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status Create(std::string_view folder) {
    std::string tmpl = base::JoinSlashPath(folder, std::string(kTempPrefix) + "XXXXXX");
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", tmpl, errno));
    fd_ = fd;
    path_ = std::move(tmpl);
    return {};
  }

  base::Status Close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return base::Fail(base::PathError("close", path_, errno));
    return {};
  }

  base::Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return base::Fail(base::PathError("rename", path_, errno));
    }
    path_.clear();
    return {};
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

base::Result<std::string> HashFile(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", p, errno));
  base::Sha256Hasher hasher;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", p, err));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return base::HexLower(hasher.Finish());
}

base::Result<bool> FileMatches(std::string_view path, std::string_view sha256_hex) {
  base::Result<std::string> digest = HashFile(path);
  if (!digest) return base::Fail(digest.error());
  return base::EqualFoldAscii(*digest, sha256_hex);
}

base::Result<Downloaded> Checker::Download(const base::Context& ctx, const Manifest& m,
                                           std::string_view folder) const {
  auto it = m.artifacts.find(std::string(kPlatform));
  if (it == m.artifacts.end()) return base::Fail(kErrNoPackage);
  const Artifact& artifact = it->second;
  if (artifact.sha256.size() != 64) {
    return base::Fail(fmt::format("manifest has no valid checksum for {}", kPlatform));
  }
  base::Result<Address> address = Resolve(ManifestURL(), artifact.url);
  if (!address) return base::Fail(address.error());
  const bool loopback_feed = LoopbackFeed(feed_url);
  if (base::Status st = CheckScheme(*address, loopback_feed); !st) return base::Fail(st.error());
  base::Result<std::string> name = FileName(*address);
  if (!name) return base::Fail(name.error());
  if (base::Status st = base::MkdirAll(folder, 0700); !st) return base::Fail(st.error());
  const std::string target = base::JoinSlashPath(folder, *name);
  if (base::Result<bool> same = FileMatches(target, artifact.sha256); same && *same) {
    return Downloaded{.path = target, .artifact = artifact};
  }

  TempFile temp;
  if (base::Status st = temp.Create(folder); !st) return base::Fail(st.error());
  base::Sha256Hasher hasher;
  int64_t written = 0;
  const int64_t limit = (artifact.size > 0 ? artifact.size : kMaxPackageSize) + 1;
  base::HttpRequest req{.method = "GET", .url = address->url};
  req.user_agent = version::UserAgent();
  req.max_body = static_cast<size_t>(limit);
  req.sink = [&](std::string_view chunk) -> base::Status {
    if (base::Status st = base::WriteAll(temp.fd(), chunk, temp.path()); !st) return st;
    hasher.Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  req.follow_redirects = true;
  req.max_redirects = kMaxRedirects;
  req.check_redirect = [loopback_feed](std::string_view next) -> base::Status {
    base::Result<Address> to = Resolve("", std::string(next));
    if (!to) return base::Fail(to.error());
    return CheckScheme(*to, loopback_feed);
  };
  base::Result<base::HttpResponse> resp = http.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(fmt::format("download {}: HTTP {}", address->url, resp->status));
  }
  if (base::Status st = temp.Close(); !st) return base::Fail(st.error());
  if (artifact.size > 0 && written != artifact.size) return base::Fail(kErrChecksumMismatch);
  if (!base::EqualFoldAscii(base::HexLower(hasher.Finish()), artifact.sha256)) {
    return base::Fail(kErrChecksumMismatch);
  }
  if (base::Status st = temp.RenameTo(target); !st) return base::Fail(st.error());
  return Downloaded{.path = target, .artifact = artifact};
}

}  // namespace zumro::update
