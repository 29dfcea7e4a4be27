/*
 * Fetches a package into a folder and gives it its final name only once its digest, and its length
 * where the manifest states one, agree. Checker::Download drives the rest: it resolves the
 * address, tests the scheme, derives a file name from the path, clears leftovers and returns early
 * when the target already matches. Otherwise the body flows through one sink into both a locked
 * temporary file and the hasher. The flock on that file is what separate downloads share:
 * CreateLocked takes it, and RemoveLeftovers probes it before deleting.
 */
#include "update/download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/curl_url.h"
#include "base/file.h"
#include "base/slashpath.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "update/checker.h"
#include "version/version.h"

namespace zumro::update {
namespace {

// CreateLocked makes names with this prefix and RemoveLeftovers deletes by it, so the two must
// agree.
constexpr std::string_view kTempPrefix = ".download-";
constexpr int kMaxRedirects = 10;

// A parsed absolute address.
struct Address {
  std::string url;     // in full, as requested
  std::string scheme;  // lower case
  std::string host;    // IPv6 in brackets
  std::string path;    // still percent-encoded; "/" at least
};

// ref resolved against base (itself absolute); ref may be absolute.
base::Result<Address> Resolve(const std::string& base, const std::string& ref) {
  base::CurlUrl u = base::NewCurlUrl();
  if (!u) return base::Fail("libcurl: cannot make a URL handle");
  if (!base.empty()) {
    // The flag lets libcurl parse schemes it cannot fetch, so that CheckScheme is what refuses
    // them, with its own message.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return base::Fail(base::UrlParseError(base, rc));
    }
  }
  // The handle already holds base, so a relative ref is resolved against it: with a base path of
  // /a/m.json, ref p.deb gives /a/p.deb. With an empty base a relative ref has nothing to build on
  // and fails.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Fail(base::UrlParseError(ref, rc));
  }
  Address a{.url = base::UrlPart(u.get(), CURLUPART_URL),
            .scheme = base::ToLower(base::UrlPart(u.get(), CURLUPART_SCHEME)),
            .host = base::UrlPart(u.get(), CURLUPART_HOST),
            .path = base::UrlPart(u.get(), CURLUPART_PATH)};
  if (a.path.empty()) a.path = "/";
  return a;
}

// Whether host is a loopback address written as one: 127.0.0.0/8 or [::1].
bool IsLoopbackHost(std::string_view host) {
  // inet_pton does not accept the brackets, so they are cut off first. It reads numeric addresses
  // only: a name such as localhost is no loopback host here, and no lookup takes part in the
  // decision.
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
  // A feed address that does not parse counts as not loopback, which leaves https as the only
  // choice.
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
  // A path ending in "/" gives an empty name, refused below. The query is a separate URL part and
  // does not reach the name.
  const std::string_view raw = std::string_view(a.path).substr(a.path.rfind('/') + 1);
  std::string name;
  bool bad = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name.push_back(raw[i]);
      continue;
    }
    // An escape cut short by the end of the name yields -1, as a wrong digit does. For "%2D", hi
    // is 2 and lo is 13, and 2 << 4 | 13 is 45, the character "-".
    const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      bad = true;
      break;
    }
    name.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  // Tested after decoding, so "%2e%2e" is caught as ".." and "%2F" as "/". The explicit length 2
  // keeps the NUL in the search set; without it the set would end at "/".
  if (bad || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return base::Fail(fmt::format("refusing update file name {} of {}", base::Quote(raw), a.url));
  }
  return name;
}

// A new temporary file in folder, locked. The lock tells RemoveLeftovers
// that the file is in use; one removed before it was locked is made anew.
base::Result<base::TempFile> CreateLocked(std::string_view folder) {
  for (int attempt = 0;; ++attempt) {
    base::Result<base::TempFile> temp = base::TempFile::Create(folder, kTempPrefix);
    if (!temp) return base::Fail(temp.error());
    int rc;
    do {
      rc = ::flock(temp->Fd(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::PathError("lock", temp->Path(), errno));
    // Between creation and lock, another download's RemoveLeftovers can lock and unlink the file.
    // Comparing the inode and device of the descriptor with those of the name shows whether the
    // name still leads to the locked file.
    struct stat held, named;
    if (::fstat(temp->Fd(), &held) == 0 && ::stat(temp->Path().c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return temp;
    }
    // The name is gone, or someone else's by now: leave it.
    const std::string tried = temp->Path();
    temp->ForgetName();
    // Attempts count from 0, so the eleventh lost file ends the loop.
    if (attempt == 10) return base::Fail(base::PathError("open", tried, ENOENT));
  }
}

// Removes the ".download-" files in folder that no running download holds:
// what a download killed on the way left. Errors change nothing.
void RemoveLeftovers(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  // Names are gathered first, so that nothing is deleted while readdir is still walking the
  // folder.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kTempPrefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = base::JoinSlashPath(folder, name);
    base::Result<int> fd = OpenRegularFile(path);
    if (!fd) continue;
    struct stat held, named;
    // LOCK_NB makes a file held by a running download fail at once instead of waiting for it. The
    // inode test then makes sure the name still belongs to the file just locked, not to a newer
    // one.
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(*fd, &held) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      ::unlink(path.c_str());
    }
    ::close(*fd);
  }
}

}  // namespace

base::Status CheckFetchAddress(std::string_view feed_url, std::string_view url) {
  base::Result<Address> to = Resolve("", std::string(url));
  if (!to) return base::Fail(to.error());
  return CheckScheme(*to, LoopbackFeed(std::string(feed_url)));
}

base::Result<int> OpenRegularFile(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW turns a
    // symbolic link in the last element into ELOOP.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return base::Fail(base::Wrap(kErrNotRegularFile, "open " + p));
  if (fd < 0) return base::Fail(base::PathError("open", p, errno));
  struct stat st;
  // Asks the descriptor, not the path, so the file tested is the one returned even if the name
  // changes meanwhile.
  if (::fstat(fd, &st) != 0) {
    base::Error err = base::PathError("stat", p, errno);
    ::close(fd);
    return base::Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Wrap(kErrNotRegularFile, "open " + p));
  }
  return fd;
}

base::Result<std::string> HashFile(std::string_view path) {
  const std::string p(path);
  base::Result<int> opened = OpenRegularFile(p);
  if (!opened) return base::Fail(opened.error());
  const int fd = *opened;
  base::Sha256Hasher hasher;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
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
  // Only the length is tested here. Text of 64 characters that are not all hexadecimal can match
  // no digest and ends in kErrChecksumMismatch.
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
  const std::string dir(folder);
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  RemoveLeftovers(dir);
  const std::string target = base::JoinSlashPath(folder, *name);
  // An error, such as a target that does not exist yet, counts as no match and leads on to the
  // download.
  if (base::Result<bool> same = FileMatches(target, artifact.sha256); same && *same) {
    return Downloaded{.path = target, .artifact = artifact};
  }

  base::Result<base::TempFile> temp = CreateLocked(folder);
  if (!temp) return base::Fail(temp.error());
  base::Sha256Hasher hasher;
  int64_t written = 0;
  // One byte more than may come, so that a longer reply shows; computed
  // unsigned, where even the largest size plus one fits.
  const uint64_t limit =
      static_cast<uint64_t>(artifact.size > 0 ? artifact.size : kMaxPackageSize) + 1;
  base::HttpRequest req{.method = "GET", .url = address->url};
  req.user_agent = version::UserAgent();
  // With a size of 1000 the limit is 1001, so a reply that is too long can make written differ
  // from size.
  req.max_body = static_cast<size_t>(limit);
  // File and hasher get the same chunks in the same order, so the digest tested later is that of
  // the bytes written.
  req.sink = [&](std::string_view chunk) -> base::Status {
    if (base::Status st = temp->Write(chunk); !st) return st;
    hasher.Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  req.follow_redirects = true;
  req.max_redirects = kMaxRedirects;
  req.check_redirect = [loopback_feed](std::string_view next) -> base::Status {
    // Parsed without a base, so next has to be absolute.
    base::Result<Address> to = Resolve("", std::string(next));
    if (!to) return base::Fail(to.error());
    return CheckScheme(*to, loopback_feed);
  };
  base::Result<base::HttpResponse> resp = http.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(fmt::format("download {}: HTTP {}", address->url, resp->status));
  }
  // Without a positive size this test is skipped and the digest alone decides.
  if (artifact.size > 0 && written != artifact.size) return base::Fail(kErrChecksumMismatch);
  if (!base::EqualFoldAscii(base::HexLower(hasher.Finish()), artifact.sha256)) {
    return base::Fail(kErrChecksumMismatch);
  }
  // Renamed while still open and locked, so that no clean-up takes it first.
  if (base::Status st = temp->Sync(); !st) return base::Fail(st.error());
  // The sync comes before the rename, so that a crash afterwards does not leave the target name on
  // content that never reached the disk.
  if (base::Status st = temp->RenameTo(target); !st) return base::Fail(st.error());
  (void)temp->Close();
  return Downloaded{.path = target, .artifact = artifact};
}

}  // namespace zumro::update
