#include "mcpserver/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/slashpath.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "ipc/client.h"

namespace zumro::mcpserver {

namespace {

// The names of the regular files in dir, sorted. An entry whose type the
// folder does not report is looked at itself (without following a link).
base::Result<std::vector<std::string>> RegularFileNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(base::PathError("readdirent", dir, err));
      break;
    }
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads up to limit bytes from fd, fewer at the end of the file or on a read
// error (which is not reported).
std::string ReadUpTo(int fd, size_t limit) {
  std::string buf(limit, '\0');
  size_t n = 0;
  while (n < limit) {
    const ssize_t got = ::read(fd, buf.data() + n, limit - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  buf.resize(n);
  return buf;
}

// Whether tail, the last bytes of a read cut at its limit, is the beginning
// of one well-formed character that the cut split: a lead byte followed by
// fewer continuation bytes than it announces, and some ending of it valid.
bool IsSplitCharacter(std::string_view tail) {
  if (tail.empty() || tail.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  size_t want = 0;
  if ((lead & 0xE0) == 0xC0) {
    want = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    want = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    want = 4;
  }
  if (tail.size() >= want) return false;
  // Only the second byte has a range of its own (overlong forms,
  // surrogates, the end of Unicode): try each, the rest as 0x80.
  for (int second = 0x80; second <= 0xBF; ++second) {
    std::string full(tail);
    if (full.size() == 1) full.push_back(static_cast<char>(second));
    full.resize(want, '\x80');
    if (base::RuneValid(full, 0)) return true;
    if (tail.size() > 1) break;
  }
  return false;
}

// The text of a failed storage operation as the assistant reads it: what
// failed, in the drive's words, and then rclone's own message (or the
// failure's text when rclone gave none). The failure stays behind it.
base::Error DriveError(const base::Error& err, std::string_view what) {
  if (base::Is(err, base::kErrCanceled) || base::Is(err, base::kErrDeadlineExceeded)) return err;
  const auto* rc = base::As<rclone::Error>(err);
  const std::string why = rc != nullptr ? rc->msg : err.Text();
  return base::Error(fmt::format("{}: {}", what, why), err);
}

// Whether err is rclone saying that nothing is stored at the path it was
// given.
bool IsRcloneNotFound(const base::Error& err) {
  const auto* e = base::As<rclone::Error>(err);
  return e != nullptr && base::ToLower(e->msg).find("not found") != std::string::npos;
}

// Why a local entry of this kind is not replaced by a download; "" for a
// regular file, which is.
std::string NotReplaceable(const std::string& path, mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return path + " is a symbolic link; only a regular file is replaced";
  if (S_ISDIR(mode)) return path + " is a folder; only a regular file is replaced";
  return path + " is not a regular file; only a regular file is replaced";
}

}  // namespace

base::Result<std::string> CleanRemote(std::string_view text) {
  std::string s(base::TrimSpace(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  const std::string p = base::CleanSlashPath("/" + s);
  if (s.find("..") != std::string::npos) {
    const size_t first = s.find_first_not_of('/');
    const std::string trimmed =
        first == std::string::npos ? "" : s.substr(first, s.find_last_not_of('/') - first + 1);
    if (p != "/" + trimmed) return base::Fail("invalid path " + base::Quote(s));
  }
  return p.substr(1);
}

base::Error NotFound(const base::Error& err, std::string_view path) {
  if (const auto* e = base::As<rclone::Error>(err);
      e != nullptr && base::ToLower(e->msg).find("not found") != std::string::npos) {
    return base::Error("folder " + base::Quote(path) + " not found in Zumro", err);
  }
  return err;
}

base::Result<std::vector<std::string>> ReadDirFiles(const base::Context& ctx,
                                                    const std::string& dir, base::Duration limit) {
  // The reader may hang on a drive that stopped answering, so it is not
  // joined: it keeps its answer's slot alive itself and leaves it there.
  struct Answer {
    std::mutex mu;
    std::optional<base::Result<std::vector<std::string>>> result;
    base::Event done;
  };
  auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, dir] {
      auto names = RegularFileNames(dir);
      {
        std::lock_guard lock(answer->mu);
        answer->result = std::move(names);
      }
      answer->done.Set();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(base::SysErr("start the folder reader", e.code().value()));
  }

  auto [wait_ctx, cancel] = base::WithTimeout(ctx, limit);
  if (!answer->done.Wait(wait_ctx)) {
    cancel();
    return base::Fail(wait_ctx.Err().value_or(base::kErrDeadlineExceeded));
  }
  cancel();
  std::lock_guard lock(answer->mu);
  return std::move(*answer->result);
}

size_t ValidUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    const char32_t c = base::DecodeRune(s, i, len);
    if (c == U'\uFFFD' && len == 1) break;
    i += len;
  }
  return i;
}

base::Status PlaceFile(const std::string& from, const std::string& to, bool replace) {
  if (!replace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno == EEXIST) return base::Fail(to + " already exists; set overwrite to replace it");
    if (errno != EINVAL && errno != ENOSYS) return base::Fail(base::PathError("rename", to, errno));
    // A file system without the flag: a hard link also never replaces.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    if (errno == EEXIST) return base::Fail(to + " already exists; set overwrite to replace it");
    if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) {
      return base::Fail(base::PathError("link", to, errno));
    }
  }
  struct stat there {};
  if (::lstat(to.c_str(), &there) == 0) {
    if (!replace) return base::Fail(to + " already exists; set overwrite to replace it");
    if (std::string why = NotReplaceable(to, there.st_mode); !why.empty()) return base::Fail(why);
  } else if (errno != ENOENT) {
    return base::Fail(base::PathError("lstat", to, errno));
  }
  // rename replaces the name itself: should a link or a folder take the
  // place meanwhile, the link is replaced, not followed, and a folder
  // refuses.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::PathError("rename", to, errno));
  return {};
}

void Readiness::Settle(base::Status outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  settled_.Set();
}

base::Status Readiness::Wait(const base::Context& ctx) const {
  settled_.Wait(ctx);
  std::lock_guard lock(mu_);
  if (outcome_) return *outcome_;
  return base::Fail(ctx.Err().value_or(base::kErrCanceled));
}

StatusHook StatusOverSocket(std::string path) {
  return [path = std::move(path)](const base::Context& ctx) -> base::Result<agent::Status> {
    auto client = ipc::Dial(path);
    if (!client) return base::Fail(client.error());
    return client->Status(ctx);
  };
}

base::Result<agent::Status> Backend::AskStatus(const base::Context& ctx) const {
  if (!status) return base::Fail(ipc::kErrNotRunning);
  auto [bounded, cancel] = base::WithTimeout(ctx, limits.status);
  auto s = status(bounded);
  cancel();
  return s;
}

std::string Backend::DriveRoot(const base::Context& ctx) const {
  auto s = AskStatus(ctx);
  if (!s || !agent::Up(s->state)) return "";
  return s->mount_point;
}

std::vector<rclone::Entry> Backend::ConfirmFromDrive(
    const base::Context& ctx, const std::string& rel,
    const std::vector<rclone::Entry>& listed) const {
  std::vector<rclone::Entry> extra;
  const std::string root = DriveRoot(ctx);
  if (root.empty()) return extra;
  auto names = ReadDirFiles(ctx, rel.empty() ? root : root + "/" + rel, limits.drive_read);
  if (!names || names->empty()) return extra;
  std::set<std::string, std::less<>> known;
  for (const rclone::Entry& e : listed) known.insert(e.path);
  int lookups = 0;
  for (const std::string& name : *names) {
    const std::string p = base::JoinSlashPath(rel, name);
    if (known.contains(p)) continue;
    if (lookups >= kMaxDriveLookups || ctx.Done()) break;
    ++lookups;
    auto found = rc->Stat(ctx, fs, p);
    if (!found || !found->has_value() || (*found)->is_dir) continue;
    rclone::Entry e = **found;
    e.path = p;
    e.name = name;
    extra.push_back(std::move(e));
  }
  return extra;
}

base::Result<StatusOutput> Backend::Status(const base::Context& ctx, const Empty&) const {
  auto s = AskStatus(ctx);
  if (!s) return StatusOutput{.note = std::string(kNotRunningNote)};
  return StatusOutput{
      .app_running = true,
      .state = s->state,
      .account = s->email,
      .mount_point = s->mount_point,
      .files_uploading = s->Pending(),
      .pending_bytes = s->pending_bytes,
      .note = s->message,
  };
}

base::Result<std::optional<rclone::Entry>> Backend::LookUp(const base::Context& ctx,
                                                           const std::string& rel) const {
  auto found = rc->Stat(ctx, fs, rel);
  if (!found)
    return base::Fail(DriveError(found.error(), "could not look up " + rel + " in Zumro"));
  return std::move(*found);
}

base::Status Backend::RefuseFileAbove(const base::Context& ctx, const std::string& rel) const {
  // A parent that nothing is stored at has nothing stored below it either,
  // so the walk stops at the first one missing.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string parent = rel.substr(0, slash);
    auto found = LookUp(ctx, parent);
    if (!found) return base::Fail(found.error());
    if (!found->has_value()) return {};
    if (!(*found)->is_dir) {
      return base::Fail(parent + " is a file in Zumro, so nothing can be stored below it");
    }
  }
  return {};
}

base::Status Backend::RequireFolder(const base::Context& ctx, const std::string& rel) const {
  if (rel.empty()) return {};
  auto found = LookUp(ctx, rel);
  if (!found) return base::Fail(found.error());
  if (!found->has_value()) return base::Fail("folder " + base::Quote(rel) + " not found in Zumro");
  if (!(*found)->is_dir) return base::Fail(rel + " is a file in Zumro, not a folder");
  return {};
}

base::Result<StorageOutput> Backend::Storage(const base::Context& ctx, const Empty&) const {
  auto about = rc->About(ctx, fs);
  if (!about) return base::Fail(DriveError(about.error(), "could not read Zumro's storage use"));
  StorageOutput out{.used_bytes = about->used.value_or(0)};
  if (about->total && *about->total > 0) {
    out.total_bytes = *about->total;
    out.free_bytes = out.total_bytes - out.used_bytes;
    out.summary = fmt::format("{} of {} used", agent::HumanBytes(out.used_bytes),
                              agent::HumanBytes(out.total_bytes));
  } else {
    out.summary = agent::HumanBytes(out.used_bytes) + " used";
  }
  return out;
}

base::Result<std::vector<rclone::Entry>> Backend::ListFolder(const base::Context& ctx,
                                                             const std::string& rel,
                                                             bool recursive) const {
  auto entries = rc->List(ctx, fs, rel, recursive);
  if (!entries) {
    if (IsRcloneNotFound(entries.error())) return base::Fail(NotFound(entries.error(), rel));
    return base::Fail(
        DriveError(entries.error(), "could not list folder " + base::Quote(rel) + " in Zumro"));
  }
  return entries;
}

base::Result<ListOutput> Backend::List(const base::Context& ctx, const ListInput& in) const {
  auto rel = CleanRemote(in.path);
  if (!rel) return base::Fail(rel.error());
  auto entries = ListFolder(ctx, *rel, in.recursive);
  if (!entries) return base::Fail(entries.error());
  ListOutput out{.path = *rel};
  if (!in.recursive) {
    std::vector<rclone::Entry> extra = ConfirmFromDrive(ctx, *rel, *entries);
    if (!extra.empty()) {
      out.note = fmt::format(
          "{} recently stored file(s) not yet in Zumro's folder listing were found by looking "
          "them up directly.",
          extra.size());
      for (rclone::Entry& e : extra) entries->push_back(std::move(e));
    }
  }
  // The storage lists a folder that does not exist as an empty one.
  if (entries->empty()) {
    if (auto st = RequireFolder(ctx, *rel); !st) return base::Fail(st.error());
  }
  // Folders first, then by the lower-cased path.
  std::vector<std::pair<std::string, const rclone::Entry*>> keyed;
  keyed.reserve(entries->size());
  for (const rclone::Entry& e : *entries) keyed.emplace_back(base::ToLower(e.path), &e);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second->is_dir != b.second->is_dir) return a.second->is_dir;
    return a.first < b.first;
  });
  const size_t n = std::min(keyed.size(), kMaxListEntries);
  out.entries.reserve(n);
  for (size_t i = 0; i < n; ++i) out.entries.push_back(ToInfo(*keyed[i].second));
  out.truncated = keyed.size() > kMaxListEntries;
  return out;
}

base::Result<SearchOutput> Backend::Search(const base::Context& ctx, const SearchInput& in) const {
  const std::string q = base::ToLower(base::TrimSpace(in.query));
  if (q.empty()) return base::Fail("query must not be empty");
  auto rel = CleanRemote(in.path);
  if (!rel) return base::Fail(rel.error());
  auto entries = ListFolder(ctx, *rel, true);
  if (!entries) return base::Fail(entries.error());
  if (entries->empty()) {
    if (auto st = RequireFolder(ctx, *rel); !st) return base::Fail(st.error());
  }
  SearchOutput out;
  size_t examined = 0;
  for (const rclone::Entry& e : *entries) {
    if (examined == kMaxSearchExamined) {
      out.truncated = true;
      break;
    }
    ++examined;
    if (base::ToLower(e.name).find(q) == std::string::npos) continue;
    if (out.matches.size() == kMaxSearchMatches) {
      out.truncated = true;
      break;
    }
    out.matches.push_back(ToInfo(e));
  }
  return out;
}

base::Result<ReadOutput> Backend::ReadText(const base::Context& ctx, const ReadInput& in) const {
  auto rel = CleanRemote(in.path);
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail("a file path is required");
  auto entry = LookUp(ctx, *rel);
  if (!entry) return base::Fail(entry.error());
  if (!entry->has_value() || (*entry)->is_dir) return base::Fail(*rel + " is not a file in Zumro");
  const int64_t size = (*entry)->size;

  std::string scratch = temp_dir + "/read-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return base::Fail(base::PathError("mkdirtemp", temp_dir + "/read-*", errno));
  }
  base::ScopeGuard remove([&scratch] { base::RemoveTree(scratch); });
  if (auto st = rc->CopyFile(ctx, fs, *rel, scratch, "f"); !st) {
    if (IsRcloneNotFound(st.error())) return base::Fail(*rel + " is not a file in Zumro");
    return base::Fail(DriveError(st.error(), "could not read " + *rel + " from Zumro"));
  }
  const std::string copy = scratch + "/f";
  const base::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", copy, errno));

  const int64_t limit =
      in.max_bytes < 1 ? kDefaultReadBytes : std::min(in.max_bytes, kMaxReadBytes);
  const std::string buf = ReadUpTo(fd.Get(), static_cast<size_t>(limit));
  const int64_t n = static_cast<int64_t>(buf.size());
  const bool truncated = n < size;
  // What was read must be text throughout; only a read cut short may end
  // in part of a character, which is left out.
  const size_t valid = ValidUtf8Prefix(buf);
  const std::string_view text = std::string_view(buf).substr(0, valid);
  const bool whole =
      valid == buf.size() || (truncated && IsSplitCharacter(std::string_view(buf).substr(valid)));
  if (whole && text.find('\0') == std::string_view::npos) {
    return ReadOutput{
        .path = *rel, .size_bytes = size, .text = std::string(text), .truncated = truncated};
  }
  return base::Fail(*rel + " is not a text file (use zumro_download instead)");
}

base::Result<TransferOutput> Backend::Download(const base::Context& ctx,
                                               const DownloadInput& in) const {
  auto rel = CleanRemote(in.path);
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail("a file path is required");
  if (!in.local_dir.starts_with("/")) return base::Fail("local_dir must be an absolute path");
  struct stat st {};
  if (::stat(in.local_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("local folder " + in.local_dir + " does not exist");
  }
  auto entry = LookUp(ctx, *rel);
  if (!entry) return base::Fail(entry.error());
  if (!entry->has_value() || (*entry)->is_dir) return base::Fail(*rel + " is not a file in Zumro");
  const int64_t size = (*entry)->size;
  const std::string name = base::SlashBase(*rel);
  const std::string dest = base::CleanSlashPath(in.local_dir + "/" + name);
  struct stat existing {};
  if (::lstat(dest.c_str(), &existing) == 0) {
    if (!in.overwrite) return base::Fail(dest + " already exists; set overwrite to replace it");
    if (std::string why = NotReplaceable(dest, existing.st_mode); !why.empty()) {
      return base::Fail(why);
    }
  }

  // rclone writes the copy into a new folder of ours beside the target, so
  // it opens nothing outside it; the copy then takes the target's name in
  // one rename, which replaces a name and never writes through a link.
  std::string scratch = base::CleanSlashPath(in.local_dir + "/.zumro-download-XXXXXX");
  if (::mkdtemp(scratch.data()) == nullptr) {
    return base::Fail(base::PathError("mkdirtemp", in.local_dir + "/.zumro-download-*", errno));
  }
  base::ScopeGuard remove([&scratch] { base::RemoveTree(scratch); });
  if (auto copied = rc->CopyFile(ctx, fs, *rel, scratch, name); !copied) {
    if (IsRcloneNotFound(copied.error())) return base::Fail(*rel + " is not a file in Zumro");
    return base::Fail(DriveError(copied.error(), "could not download " + *rel + " from Zumro"));
  }
  const std::string copy = scratch + "/" + name;
  const base::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", copy, errno));
  struct stat got {};
  if (::fstat(fd.Get(), &got) != 0) return base::Fail(base::PathError("fstat", copy, errno));
  if (!S_ISREG(got.st_mode) || got.st_size != size) {
    return base::Fail(fmt::format(
        "the download of {} from Zumro ended early ({} of {} bytes); {} was left as it was", *rel,
        static_cast<int64_t>(got.st_size), size, dest));
  }
  if (auto placed = PlaceFile(copy, dest, in.overwrite); !placed) return base::Fail(placed.error());
  return TransferOutput{.from = *rel,
                        .to = dest,
                        .size_bytes = size,
                        .message = "Downloaded " + agent::HumanBytes(size)};
}

base::Result<TransferOutput> Backend::Upload(const base::Context& ctx,
                                             const UploadInput& in) const {
  auto rel = CleanRemote(in.path);
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail("a destination path is required");
  if (!in.local_path.starts_with("/")) return base::Fail("local_path must be an absolute path");
  struct stat st {};
  if (::stat(in.local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(in.local_path + " is not a local file");
  }
  // What is there decides, whatever overwrite says: a file may be replaced,
  // a folder never (the file would hide everything in it), and a look-up
  // that fails says nothing about which it is.
  auto existing = LookUp(ctx, *rel);
  if (!existing) return base::Fail(existing.error());
  if (existing->has_value()) {
    if ((*existing)->is_dir) {
      return base::Fail(*rel + " is a folder in Zumro; a file cannot replace it");
    }
    if (!in.overwrite) {
      return base::Fail(*rel + " already exists in Zumro; set overwrite to replace it");
    }
  } else if (auto above = RefuseFileAbove(ctx, *rel); !above) {
    return base::Fail(above.error());
  }
  if (auto copied = rc->CopyFile(ctx, base::SlashDir(in.local_path), base::SlashBase(in.local_path),
                                 fs, *rel);
      !copied) {
    return base::Fail(DriveError(
        copied.error(), "could not upload " + in.local_path + " to " + *rel + " in Zumro"));
  }
  const int64_t size = st.st_size;
  return TransferOutput{.from = in.local_path,
                        .to = *rel,
                        .size_bytes = size,
                        .message = "Uploaded " + agent::HumanBytes(size)};
}

base::Result<MkdirOutput> Backend::Mkdir(const base::Context& ctx, const PathInput& in) const {
  auto rel = CleanRemote(in.path);
  if (!rel) return base::Fail(rel.error());
  // The root always exists.
  if (rel->empty()) return MkdirOutput{.path = ""};
  auto existing = LookUp(ctx, *rel);
  if (!existing) return base::Fail(existing.error());
  if (existing->has_value()) {
    if ((*existing)->is_dir) return MkdirOutput{.path = *rel};
    return base::Fail(*rel + " is a file in Zumro, not a folder");
  }
  if (auto above = RefuseFileAbove(ctx, *rel); !above) return base::Fail(above.error());
  // Zumro's storage holds files only: a folder is the common beginning of
  // the paths of the files in it, so there is no folder without a file.
  return base::Fail(fmt::format(
      "{} was not created: Zumro keeps no empty folders. It appears as soon as a file is "
      "uploaded into it (zumro_upload with a path such as {}/notes.txt).",
      *rel, *rel));
}

}  // namespace zumro::mcpserver
