/*
 * Stores the pinned paths of one account as a JSON file and applies the rules for which pin covers
 * which path. The file is the only copy: each change reads it, edits the decoded vector with
 * AddPin, RemovePin or a callback, and writes the whole list back. Nothing here locks, so the
 * caller must keep two changes from overlapping, or the later write would lose the earlier one. A
 * file that cannot be read stops a change, while one that does not decode is moved aside and
 * replaced by an empty list. PinLookup and ReleaseUnpinned are the steps that talk to the backend,
 * before and after the list changes.
 */
#include "agent/pins.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "agent/errors.h"
#include "agent/status.h"
#include "base/file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/atomic_file.h"

namespace zumro::agent {
namespace {

// The pins and the address of one decoded file.
struct PinsFile {
  std::string email;
  std::vector<PinStatus> pins;
};

base::Result<PinsFile> DecodePinsFile(std::string_view text) {
  base::Result<base::Json> v = base::ParseJson(text);
  if (!v) return base::Fail(v.error());
  PinsFile f;
  base::JsonReader r(*v, {.fold_case = true});
  r.Read("email", f.email).ReadWith("pins", [&f](const base::Json& list) {
    return base::DecodeJsonArray(list, f.pins, [](const base::Json& e, PinStatus& p) {
      // A single pin that does not decode fails the whole file, which Read then treats as damaged.
      base::Result<PinStatus> one = PinStatus::FromJson(e);
      if (!one) return base::Status(base::Fail(one.error()));
      p = std::move(*one);
      return base::Status();
    });
  });
  if (!r.status()) return base::Fail(r.status().error());
  return f;
}

base::Error SaveError(const base::Error& cause) { return base::Wrap(cause, "save pinned files"); }

}  // namespace

// Counts are written even when 0: a new pin of a file has path, added, the three counts and state,
// but no folder, error or checked_at.
base::Json PinStatus::ToJson() const {
  base::Json j = base::Json::object();
  j["path"] = path;
  j["added"] = base::FormatRFC3339(added.UTC());
  if (folder) j["folder"] = true;
  j["files"] = files;
  j["local_files"] = local_files;
  j["bytes"] = bytes;
  j["state"] = state;
  base::SetIfNotEmpty(j, "error", error);
  if (checked_at) j["checked_at"] = base::FormatRFC3339(checked_at->UTC());
  return j;
}

base::Result<PinStatus> PinStatus::FromJson(const base::Json& v) {
  PinStatus p;
  base::JsonReader r(v, {.fold_case = true});
  r.Read("path", p.path)
      .Read("added", p.added)
      .Read("folder", p.folder)
      .Read("files", p.files)
      .Read("local_files", p.local_files)
      .Read("bytes", p.bytes)
      .Read("state", p.state)
      .Read("error", p.error)
      .ReadWith("checked_at", [&p](const base::Json& t) {
        // Decoded into a plain time first, so the optional stays empty unless the value is good.
        base::Time at;
        if (base::Status st = base::DecodeJson(t, at); !st) return st;
        p.checked_at = at;
        return base::Status();
      });
  if (!r.status()) return base::Fail(r.status().error());
  return p;
}

base::Error PinInheritedError(std::string path, std::string by) {
  // The text is built before path and by are moved into the payload.
  std::string text =
      path + " is kept on this computer because the folder " + by + " is; unpin " + by + " instead";
  return base::Error::WithPayload(std::move(text),
                                  ErrPinInherited{.path = std::move(path), .by = std::move(by)});
}

base::Result<std::string> CleanPinPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  // The step past each separator takes start beyond size() after the last part, which ends the
  // loop. "/a//b\./c/" splits into "", "a", "", "b", ".", "c" and "", and comes out as "a/b/c".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused rather than resolved against the part before it. Only a whole part counts, so a name
    // like "a..b" passes.
    if (part == "..") {
      return base::Fail(base::Quote(path) + ": give the path without \"..\"");
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  // Input such as "", "/" or "./" ends up here, with no part left.
  if (out.empty()) return base::Fail("choose a file or folder inside Zumro, not the whole drive");
  return out;
}

bool Covers(std::string_view pin_path, std::string_view path) {
  if (!path.starts_with(pin_path)) return false;
  // The length test comes first, so the index is valid. For "Photos" against "PhotosOld" the
  // character at 6 is "O", not a slash, so it is not covered.
  return path.size() == pin_path.size() || path[pin_path.size()] == '/';
}

PinAdded AddPin(std::vector<PinStatus>& pins, const std::string& path, bool folder,
                base::Time now) {
  // Looking for a covering pin first also catches the same path, so a repeated pin keeps its date
  // and counts.
  for (const PinStatus& p : pins) {
    if (Covers(p.path, path)) return {.pin = p, .added = false};
  }
  // Keeps pins from nesting: with "Photos/2023" and "Photos/2024" pinned, adding "Photos" drops
  // both and leaves one pin.
  std::erase_if(pins, [&path](const PinStatus& p) { return Covers(path, p.path); });
  PinStatus pin{
      .path = path, .added = now.UTC(), .folder = folder, .state = std::string(kPinWaiting)};
  pins.push_back(pin);
  // std::string compares as unsigned bytes, so "B" sorts before "a".
  std::stable_sort(pins.begin(), pins.end(),
                   [](const PinStatus& a, const PinStatus& b) { return a.path < b.path; });
  return {.pin = std::move(pin), .added = true};
}

base::Status RemovePin(std::vector<PinStatus>& pins, std::string_view path) {
  auto it =
      std::find_if(pins.begin(), pins.end(), [path](const PinStatus& p) { return p.path == path; });
  if (it != pins.end()) {
    pins.erase(it);
    return {};
  }
  // Reached only without an exact match, and only to choose the error: with just "Photos" pinned,
  // "Photos/a.jpg" is reported as kept through "Photos".
  for (const PinStatus& p : pins) {
    if (Covers(p.path, path)) return base::Fail(PinInheritedError(std::string(path), p.path));
  }
  return base::Fail(kErrNotPinned);
}

int64_t PinnedBytes(const std::vector<PinStatus>& pins) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The wider type holds the true sum until it is clamped: two pins of 2^63-1 bytes add up to
  // 2^64-2, which is returned as 2^63-1.
  __int128 sum = 0;
  for (const PinStatus& p : pins) sum += p.bytes;
  return sum > kMax ? kMax : sum < kMin ? kMin : static_cast<int64_t>(sum);
}

base::Result<std::string> EncodePinsFile(std::string_view email,
                                         const std::vector<PinStatus>& pins) {
  base::Json list = base::Json::array();
  for (const PinStatus& p : pins) list.push_back(p.ToJson());
  base::Json obj = base::Json::object();
  obj["email"] = std::string(email);
  obj["pins"] = std::move(list);
  return base::EncodeJson(obj, {.indent = true, .final_newline = true});
}

PinList::PinList(std::string file, logging::Logger log, DamagedHook on_damaged)
    : file_(std::move(file)), log_(std::move(log)), on_damaged_(std::move(on_damaged)) {}

base::Result<std::vector<PinStatus>> PinList::Read(std::string_view email) const {
  base::Result<std::string> text = base::ReadFile(file_);
  if (!text) {
    // No file is the normal state before the first pin and after Forget.
    if (base::IsNotExist(text.error())) return std::vector<PinStatus>{};
    return base::Fail(base::Wrap(text.error(), "read pinned files"));
  }
  base::Result<PinsFile> f = DecodePinsFile(*text);
  if (!f) {
    // Kept for the user (and for us) to look at; the list starts again.
    const std::string kept = file_ + ".damaged-" + base::FormatRFC3339(base::Now().UTC());
    // When the move fails an error must come back, because an empty list would let the next Save
    // overwrite the damaged file.
    if (::rename(file_.c_str(), kept.c_str()) != 0) {
      return base::Fail(base::Wrap(base::PathError("rename", file_, errno), "read pinned files"));
    }
    log_.Warn("pinned files list damaged", {{"err", f.error()}, {"kept", kept}});
    // Runs inside Read, so under PinKeeper's mu_ when called from there; the hook must not call
    // back into methods that take that lock.
    if (on_damaged_) on_damaged_(kept);
    return std::vector<PinStatus>{};
  }
  // Another account's file is left untouched here; it is replaced only when a list is next saved.
  if (email.empty() || !base::EqualFoldAscii(email, f->email)) return std::vector<PinStatus>{};
  return std::move(f->pins);
}

std::vector<PinStatus> PinList::Load(std::string_view email) const {
  base::Result<std::vector<PinStatus>> pins = Read(email);
  if (!pins) {
    log_.Warn("pinned files list unreadable", {{"err", pins.error()}});
    return {};
  }
  return std::move(*pins);
}

base::Status PinList::Save(std::string_view email, const std::vector<PinStatus>& pins) const {
  base::Result<std::string> data = EncodePinsFile(email, pins);
  if (!data) return base::Fail(data.error());
  return config::WriteFileAtomic(file_, *data, 0600);
}

base::Result<PinAdded> PinList::Add(std::string_view email, const std::string& path, bool folder,
                                    base::Time now) const {
  base::Result<std::vector<PinStatus>> read = Read(email);
  // Returning before Save keeps a temporary read failure from replacing the stored pins with a
  // list of one.
  if (!read) return base::Fail(read.error());
  std::vector<PinStatus>& pins = *read;
  PinAdded r = AddPin(pins, path, folder, now);
  // A covered path changes nothing, so there is neither a write nor a log entry.
  if (!r.added) return r;
  if (base::Status st = Save(email, pins); !st) return base::Fail(SaveError(st.error()));
  log_.Info("pinned", {{"path", path}});
  return r;
}

base::Status PinList::Remove(std::string_view email, std::string_view path) const {
  base::Result<std::vector<PinStatus>> read = Read(email);
  if (!read) return base::Fail(read.error());
  std::vector<PinStatus>& pins = *read;
  // A path that is not pinned itself returns here, before the file is written.
  if (base::Status st = RemovePin(pins, path); !st) return st;
  if (base::Status st = Save(email, pins); !st) return base::Fail(SaveError(st.error()));
  log_.Info("unpinned", {{"path", path}});
  return {};
}

void PinList::Update(std::string_view email, std::string_view path,
                     const std::function<void(PinStatus&)>& change) const {
  base::Result<std::vector<PinStatus>> read = Read(email);
  if (!read) {
    log_.Warn("pinned files list unreadable", {{"err", read.error()}});
    return;
  }
  std::vector<PinStatus>& pins = *read;
  auto it =
      std::find_if(pins.begin(), pins.end(), [path](const PinStatus& p) { return p.path == path; });
  // Unpin may have removed the pin while a keep pass was working on it; writing nothing keeps it
  // removed.
  if (it == pins.end()) return;
  // The list is not sorted or checked for nesting afterwards, so change must leave the path alone.
  change(*it);
  if (base::Status st = Save(email, pins); !st) {
    log_.Warn("save pinned files", {{"err", st.error()}});
  }
}

void PinList::Forget() const {
  if (::unlink(file_.c_str()) == 0) return;
  // Saved at once, since later calls may overwrite errno.
  const int code = errno;
  if (code == ENOENT) return;
  log_.Warn("remove pinned files list", {{"err", base::PathError("remove", file_, code)}});
}

base::Result<bool> PinLookup(const base::Context& ctx, Keeper& keeper, const std::string& path,
                             std::string_view state) {
  // While the drive is not mounted the path cannot be checked, so the pin is stored as a file; a
  // later keep pass fills in the real kind.
  if (state != kMounted) return false;
  base::Result<bool> folder = keeper.Lookup(ctx, path);
  if (!folder && base::IsNotExist(folder.error())) {
    return base::Fail(path + " is not in your Zumro drive");
  }
  return folder;
}

void ReleaseUnpinned(const base::Context& ctx, Keeper* keeper, const std::string& path,
                     std::string_view state, const logging::Logger& log) {
  if (keeper == nullptr || state != kMounted) return;
  // The pin has already left the saved list, so a failure is only logged and does not undo the
  // unpin.
  if (base::Status st = keeper->Release(ctx, path); !st) {
    log.Warn("release unpinned files", {{"path", path}, {"err", st.error()}});
  }
}

}  // namespace zumro::agent
