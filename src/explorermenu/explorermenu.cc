/*
 * Installs and removes the menu entry by keeping two files in the user's data folder in step with
 * the given executable and drive folders. Register normalises the folders, takes both paths from
 * the environment and hands first the encoded list, then the script, to WriteIfChanged, which
 * compares before it replaces. Unregister derives the same paths and goes on past single failures.
 * Both calls need the same XDG_DATA_HOME and HOME to meet the same files.
 */
#include "explorermenu/explorermenu.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/slashpath.h"
#include "base/temp_file.h"
#include "base/text.h"

namespace zumro::explorermenu {
namespace {

constexpr std::string_view kScriptName = "roverevodo_copy_link.py";
// The star also spans dots, so it covers "cpython-311" and "cpython-311.opt-1" alike.
constexpr std::string_view kCompiledPattern = "roverevodo_copy_link.*.pyc";

// Removes path; a file that is not there is no failure.
void RemoveInto(const std::string& path, std::vector<base::Error>& errs) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    errs.push_back(base::PathError("remove", path, errno));
  }
}

// The names in dir that match pattern, sorted; none when dir cannot be read.
std::vector<std::string> Matching(const std::string& dir, const char* pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (::fnmatch(pattern, e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string PyString(std::string_view text) {
  std::string out;
  base::AppendJsonString(out, text, /*escape_html=*/false);
  return out;
}

std::vector<std::string> POSIXRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& raw : roots) {
    const std::string_view trimmed = base::TrimSpace(raw);
    if (!trimmed.starts_with('/')) continue;
    std::string root = base::CleanSlashPath(trimmed);
    // "/a/.." is cleaned to "/" and dropped here, as that root would take in the whole file
    // system.
    if (root == "/") continue;
    // With the slash in the entry, "/mnt/Zumro2/x" does not start with "/mnt/Zumro/". Duplicates
    // are looked for after this step, so "/b" and "/b/" count as one.
    root += '/';
    if (std::find(out.begin(), out.end(), root) != out.end()) continue;
    out.push_back(std::move(root));
  }
  return out;
}

base::Result<std::string> DataHome() {
  const std::string xdg = base::Getenv("XDG_DATA_HOME");
  if (xdg.starts_with('/')) return xdg;
  const std::string home = base::Getenv("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  return base::JoinSlashPath(home, ".local/share");
}

base::Result<Paths> Files() {
  auto data = DataHome();
  if (!data) return base::Fail(data.error());
  return Paths{
      .script =
          base::JoinSlashPath(*data, "nautilus-python/extensions/" + std::string(kScriptName)),
      .roots_file = base::JoinSlashPath(*data, "roverevodo/file-manager-roots.json"),
  };
}

base::Result<bool> WriteIfChanged(const std::string& path, std::string_view data) {
  // A file that cannot be read counts as changed and goes on to be written.
  if (auto current = base::ReadFile(path); current && *current == data) return false;

  const std::string dir = base::SlashDir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "create " + dir));
  }
  const std::string context = "write " + path;
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  base::Result<base::TempFile> tmp = base::TempFile::Create(dir, ".roverevodo-");
  if (!tmp) return base::Fail(base::Wrap(tmp.error(), context));
  base::Status st = tmp->Write(data);
  if (st) st = tmp->Sync();
  // The umask does not apply to fchmod, so the mode is exactly 0644 even under umask 077.
  if (st && ::fchmod(tmp->Fd(), 0644) != 0) {
    st = base::Fail(base::PathError("chmod", tmp->Path(), errno));
  }
  if (st) st = tmp->Close();
  if (st) st = tmp->RenameTo(path);
  if (!st) return base::Fail(base::Wrap(st.error(), context));
  return true;
}

base::Status Register(const std::string& exe, const std::vector<std::string>& roots) {
  const std::vector<std::string> clean = POSIXRoots(roots);
  if (clean.empty() || exe.empty()) return Unregister();
  auto files = Files();
  if (!files) return base::Fail(files.error());

  base::Json list = base::Json::array();
  for (const std::string& r : clean) list.push_back(r);
  auto encoded = base::EncodeJson(list);
  if (!encoded) return base::Fail(encoded.error());
  if (auto changed = WriteIfChanged(files->roots_file, *encoded); !changed) {
    return base::Fail(changed.error());
  }
  if (auto changed = WriteIfChanged(files->script, NautilusExtension(exe, files->roots_file));
      !changed) {
    return base::Fail(changed.error());
  }
  return {};
}

base::Status Unregister() {
  auto files = Files();
  if (!files) return base::Fail(files.error());
  std::vector<base::Error> errs;
  RemoveInto(files->roots_file, errs);
  RemoveInto(files->script, errs);
  const std::string cache = base::JoinSlashPath(base::SlashDir(files->script), "__pycache__");
  // The compiled copies go before the rmdir below, which succeeds on an empty folder only.
  for (const std::string& name : Matching(cache, std::string(kCompiledPattern).c_str())) {
    RemoveInto(base::JoinSlashPath(cache, name), errs);
  }
  // Holds other scripts' copies too: then it stays.
  (void)::rmdir(cache.c_str());
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace zumro::explorermenu
