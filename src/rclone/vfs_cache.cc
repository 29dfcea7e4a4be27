/*
 * Reads rclone's cache records, lists the uploads they hold and moves one upload between remote
 * folders. ReadCacheMeta turns a record into a CacheMeta, on which VfsCachedWhole and the check in
 * MoveUpload rest. CachedUploads takes its list from DirtyFiles and cuts each path into remote
 * folder, container and path in the drive. FolderOfRemote decides there, and in NewestMetaRoot,
 * which folders count.
 */
#include "rclone/vfs_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/slashpath.h"
#include "rclone/dirty_files.h"

namespace zumro::rclone {
namespace {

constexpr base::JsonReadOptions kGoDecoding{.fold_case = true};

// Missing keys leave the -1 of CacheRange in place without an error, and Whole then rejects the
// range.
base::Status DecodeRange(const base::Json& v, CacheRange& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("Pos", out.pos).Read("Size", out.size);
  return r.status();
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::PathError("rename", from, errno));
  }
  return {};
}

}  // namespace

bool CacheMeta::Whole(int64_t want) const {
  if (!size || *size != want) return false;
  if (dirty || want == 0) return true;
  // Ranges are not added up: 0 to 50 and 50 to 100 cover 100 bytes between them but are two, so
  // the answer is no.
  if (!ranges || ranges->size() != 1) return false;
  const CacheRange& r = ranges->front();
  return r.pos == 0 && r.size >= want;
}

base::Result<CacheMeta> ReadCacheMeta(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto v = base::ParseJson(*text);
  if (!v) return base::Fail(base::Wrap(v.error(), path));
  if (!v->is_object()) return base::Fail(path + ": not a JSON object");
  CacheMeta meta;
  base::JsonReader r(*v, kGoDecoding);
  // Decoded into a plain number first, so that a record without "Size" leaves none rather than 0,
  // which would pass for an empty file.
  r.ReadWith("Size", [&](const base::Json& x) {
     int64_t n = 0;
     if (auto st = base::DecodeJson(x, n); !st) return st;
     meta.size = n;
     return base::Status{};
   }).Read("Dirty", meta.dirty);
  if (!r.status()) return base::Fail(base::Wrap(r.status().error(), path));
  if (const base::Json* rs = r.Find("Rs"); rs != nullptr && !rs->is_null()) {
    std::vector<CacheRange> ranges;
    // Read apart and moved in only when the whole list decodes: a bad range costs the ranges but
    // not the "Dirty" already read.
    if (base::DecodeJsonArray(*rs, ranges, DecodeRange)) meta.ranges = std::move(ranges);
  }
  return meta;
}

bool VfsCachedWhole(const std::string& meta_file, int64_t size) {
  auto meta = ReadCacheMeta(meta_file);
  return meta && meta->Whole(size);
}

std::pair<std::string, std::string> SplitRemote(std::string_view remote) {
  const size_t colon = remote.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string path(remote.substr(colon + 1));
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {std::string(remote.substr(0, colon)), path};
}

bool FolderOfRemote(std::string_view folder, std::string_view name) {
  if (name.empty()) return true;
  if (folder == name) return true;
  // At least "{" and "}" must follow the name: "zumro{" has 6 characters, which is not more than 5
  // + 1. The length is tested first because it also keeps the index below inside folder.
  return folder.size() > name.size() + 1 && folder.starts_with(name) &&
         folder[name.size()] == '{' && folder.ends_with('}');
}

std::pair<std::vector<CachedUpload>, base::Status> CachedUploads(const std::string& cache_dir,
                                                                 std::string_view name,
                                                                 std::string_view container) {
  DirtyFilesResult dirty = DirtyFiles(cache_dir);
  std::vector<CachedUpload> out;
  for (QueueItem& item : dirty.items) {
    std::string_view rel = item.name;
    const size_t slash = rel.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view folder = rel.substr(0, slash);
    if (!FolderOfRemote(folder, name)) continue;
    rel.remove_prefix(slash + 1);
    if (!container.empty()) {
      // The container must be a whole path element with something after it: for "ann@x",
      // "ann@x/a.txt" leaves "a.txt", while "ann@xy/a.txt" fails at the "/" test.
      if (!rel.starts_with(container) || rel.size() <= container.size() + 1 ||
          rel[container.size()] != '/') {
        continue;
      }
      rel.remove_prefix(container.size() + 1);
    } else {
      const size_t next = rel.find('/');
      if (next == std::string_view::npos) continue;
      rel.remove_prefix(next + 1);
    }
    // item is copied, not moved, because rel is a view into its name and is still read on the next
    // line.
    CachedUpload upload{std::string(folder), item};
    upload.item.name = std::string(rel);
    out.push_back(std::move(upload));
  }
  return {std::move(out), std::move(dirty.status)};
}

base::Status MoveUpload(const std::string& cache_dir, const std::string& from,
                        const std::string& to, const std::string& container,
                        const std::string& rel) {
  auto at = [&](std::string_view tree, const std::string& folder) {
    return base::JoinSlashPath(base::JoinSlashPath(base::JoinSlashPath(cache_dir, tree), folder),
                               base::JoinSlashPath(container, rel));
  };
  const std::string data_from = at("vfs", from), data_to = at("vfs", to);
  const std::string meta_from = at("vfsMeta", from), meta_to = at("vfsMeta", to);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the data file is refused below.
  if (::lstat(data_from.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("lstat", data_from, errno), "no cached data"));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("no cached data: " + data_from + " is not a file");
  // Checked before anything is created or moved, so a refusal leaves the cache as it was.
  if (auto in_way = ReadCacheMeta(meta_to); in_way && in_way->dirty) {
    return base::Fail("another change of the file waits to upload");
  }
  if (auto st1 = base::MkdirAll(base::SlashDir(data_to), 0700); !st1) return st1;
  if (auto st2 = base::MkdirAll(base::SlashDir(meta_to), 0700); !st2) return st2;
  // The data goes before its record, so a failure here leaves the pair together in the old folder.
  if (auto moved = Rename(data_from, data_to); !moved) return moved;
  if (auto moved = Rename(meta_from, meta_to); !moved) {
    // A record without its data would be dropped by rclone: put the data back.
    (void)Rename(data_to, data_from);
    return moved;
  }
  return {};
}

std::string MetaFolderOf(const std::string& cache_dir, const std::string& path_meta) {
  const std::string prefix = base::JoinSlashPath(cache_dir, "vfsMeta") + "/";
  const std::string clean = base::CleanSlashPath(path_meta);
  if (!clean.starts_with(prefix)) return "";
  const std::string folder = clean.substr(prefix.size());
  return folder.substr(0, folder.find('/'));
}

std::string NewestMetaRoot(const std::string& cache_dir, std::string_view name,
                           std::string_view container) {
  namespace fs = std::filesystem;
  const fs::path meta = fs::path(cache_dir) / "vfsMeta";
  std::error_code ec;
  std::string best;
  fs::file_time_type best_time;
  // An error in listing ends the walk with the best found so far; a missing "vfsMeta" gives the
  // empty string.
  for (fs::directory_iterator it(meta, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    if (!FolderOfRemote(folder, name)) continue;
    const fs::path root = it->path() / container;
    // A separate error, so that one unreadable folder is skipped instead of ending the loop
    // through ec.
    std::error_code e2;
    if (!fs::is_directory(root, e2)) continue;
    const fs::file_time_type t = fs::last_write_time(root, e2);
    if (e2) continue;
    // best_time is compared only once best is set; of equal times the first one met stays.
    if (best.empty() || t > best_time) {
      best = root.string();
      best_time = t;
    }
  }
  return best;
}

}  // namespace zumro::rclone
