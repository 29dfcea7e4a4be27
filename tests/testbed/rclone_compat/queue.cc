/*
 * Derives an upload queue from cache metadata on disk and keeps ids and expiries from one call to
 * the next. ReadDirtyFiles turns a metadata folder into DirtyFile records, using the paths found
 * by OpenFiles; these records and the names from TransferringNames go into UploadQueue::Items.
 * Items matches them with the entries its previous call left for that folder, then replaces those
 * entries. SetExpiry searches the same entries, so an id can be found only after an Items call has
 * reported or kept it. The entries and the id counter are guarded by mu_; the free functions share
 * no state.
 */
#include "testbed/rclone_compat/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/file.h"

namespace zumro::testbed::compat {

namespace fs = std::filesystem;

namespace {

// The count is in nanoseconds: 2'500'000'000 gives 2.5.
double Seconds(base::Duration d) { return static_cast<double>(d.count()) / 1e9; }

// Seconds as a Duration, held inside the Duration range.
base::Duration FromSeconds(double s) {
  // Half the int64 nanosecond range, about 4.6e9 seconds. Converting a double beyond int64 is
  // undefined, and the spare half leaves room for adding the result to a present-day time.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9 / 2;
  // NaN would pass through clamp unchanged and make the cast undefined.
  if (std::isnan(s)) return base::Duration(0);
  return base::Duration(static_cast<int64_t>(std::clamp(s, -kMax, kMax) * 1e9));
}

}  // namespace

base::Time MTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

std::vector<DirtyFile> ReadDirtyFiles(const std::string& meta_root, const std::string& data_root,
                                      const std::set<std::string>& open_files) {
  // If the path cannot be resolved, data ends up empty and the data files are skipped, just as
  // with an empty data_root.
  std::error_code canon_ec;
  // /proc names open files by their real path.
  const fs::path data = data_root.empty() ? fs::path() : fs::weakly_canonical(data_root, canon_ec);
  std::vector<DirtyFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(meta_root, fs::directory_options::skip_permission_denied, ec);
  // A missing folder sets ec at construction, so the loop never starts; an error midway ends the
  // walk with the files found so far.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string path = it->path().string();
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto v = base::ParseJson(*text);
    if (!v) continue;
    DirtyFile f;
    bool dirty = false;
    base::JsonReader r(*v);
    r.Read("Size", f.size).Read("Dirty", dirty);
    if (!r.status() || !dirty) continue;
    struct stat st;
    // The metadata file can vanish after it was read; it is then left out.
    if (::stat(path.c_str(), &st) != 0) continue;
    f.changed = MTime(st);
    f.name = it->path().lexically_relative(meta_root).generic_string();
    // The second stat reuses st, so changed must be taken before it. If it fails, data_changed
    // stays zero.
    if (!data.empty()) {
      const std::string data_file = (data / f.name).string();
      if (::stat(data_file.c_str(), &st) == 0) f.data_changed = MTime(st);
      f.open = open_files.contains(data_file);
    }
    out.push_back(std::move(f));
  }
  // Directory order is unspecified; sorting makes the order in which new ids are handed out
  // predictable.
  std::sort(out.begin(), out.end(),
            [](const DirtyFile& a, const DirtyFile& b) { return a.name < b.name; });
  return out;
}

std::set<std::string> OpenFiles(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(it->path(), link_ec);
    // Sockets and pipes read as "socket:[123]" or "pipe:[123]", which are not absolute and drop
    // out here. A descriptor closed since the listing fails with link_ec.
    if (!link_ec && target.is_absolute()) out.insert(target.string());
  }
  return out;
}

std::set<std::string> TransferringNames(const base::Json& core_stats) {
  std::set<std::string> out;
  if (!core_stats.is_object()) return out;
  auto it = core_stats.find("transferring");
  if (it == core_stats.end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    if (t.is_object() && t.contains("name") && t["name"].is_string()) {
      out.insert(t["name"].get<std::string>());
    }
  }
  return out;
}

base::Json UploadQueue::Items(const std::string& meta_root, const std::vector<DirtyFile>& dirty,
                              const std::set<std::string>& transferring, base::Duration write_back,
                              base::Time now) {
  struct Row {
    const DirtyFile* file;
    int64_t id;
    double expiry;
    bool uploading;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, Entry>& known = vfs_[meta_root];
    // Built afresh, so a file missing from dirty loses its entry, with its id and any set expiry.
    std::map<std::string, Entry> kept;
    for (const DirtyFile& f : dirty) {
      auto it = known.find(f.name);
      const std::pair stamp{f.changed, f.data_changed};
      // An upload holds the file open too; writing to it would have ended
      // the upload.
      const bool uploading = transferring.contains(f.name);
      const bool written_open = f.open && !uploading;
      if (written_open && (it == known.end() || it->second.closed != stamp)) {
        // Written while open: out of the queue until it is closed, its id kept.
        if (it != known.end()) kept.emplace(f.name, it->second);
        continue;
      }
      // One counter serves all metadata folders, so ids do not repeat between them.
      Entry e = it != known.end() ? it->second : Entry{.id = next_id_++};
      e.estimated_due = f.changed.Add(write_back);
      if (!written_open) e.closed = stamp;
      // Changed 4 s ago with a write-back of 5 s gives 1.0; a due time set by SetExpiry takes
      // precedence.
      rows.push_back({&f, e.id, Seconds(e.due.value_or(e.estimated_due).Sub(now)), uploading});
      kept.emplace(f.name, e);
    }
    known = std::move(kept);
  }
  // Stable, so rows with equal expiry keep the order of dirty.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.uploading != b.uploading) return a.uploading;
    return a.expiry < b.expiry;
  });
  base::Json items = base::Json::array();
  for (const Row& row : rows) {
    const bool uploading = row.uploading;
    items.push_back({{"name", row.file->name},
                     {"id", row.id},
                     {"size", row.file->size},
                     {"expiry", row.expiry},
                     {"tries", uploading ? 1 : 0},
                     {"delay", Seconds(write_back)},
                     {"uploading", uploading}});
  }
  return items;
}

bool UploadQueue::SetExpiry(const std::string& meta_root, int64_t id, double expiry_s,
                            bool relative, base::Time now) {
  std::lock_guard lock(mu_);
  for (auto& [name, e] : vfs_[meta_root]) {
    if (e.id != id) continue;
    // With 10 s left, a relative -4 leaves 6 s; an absolute -4 means 4 s overdue.
    base::Time from = relative ? e.due.value_or(e.estimated_due) : now;
    e.due = from.Add(FromSeconds(expiry_s));
    return true;
  }
  return false;
}

}  // namespace zumro::testbed::compat
