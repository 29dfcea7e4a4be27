// A temporary file beside the file it will become: made under a new name in
// the target's folder, written, synced, then renamed over the target in one
// step, so that readers see the old file or the new one and never a part.
//
//   auto tmp = base::TempFile::Create(dir, ".state.json.tmp");
//   if (!tmp) return base::Fail(tmp.error());
//   if (auto st = tmp->Write(data); !st) return st;
//   if (auto st = tmp->Sync(); !st) return st;
//   if (auto st = tmp->Close(); !st) return st;
//   return tmp->RenameTo(dir + "/state.json");
//
// Until it is renamed away the file is removed when the TempFile goes, so a
// failed write leaves nothing behind. Errors are PathErrors naming the
// temporary file.
//
// Thread-compatible: one owner at a time; move it to hand it on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace zumro::base {

class TempFile {
 public:
  // Makes a new empty file in dir, named prefix and random letters, mode 0600,
  // open for reading and writing and close-on-exec. Fails with
  // PathError("open", name, errno); EEXIST only when every name tried was taken.
  static Result<TempFile> Create(std::string_view dir, std::string_view prefix);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and removes it, unless it was renamed or its name let go.
  ~TempFile();

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

  Status Write(std::string_view data);
  // Writes what the file holds to the disk (fsync).
  Status Sync();
  // Closes the file; the name stays until the rename or the end. A close the
  // system interrupted counts as done: on Linux the descriptor is gone then.
  Status Close();
  // Moves the file to target in one rename. Fails with PathError("rename",
  // "<temporary> <target>", errno); the file is removed later then, as on
  // any other failure.
  Status RenameTo(std::string_view target);
  // The name is no longer this file's (someone removed it): the end leaves
  // whatever bears it now.
  void ForgetName() { path_.clear(); }

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

}  // namespace zumro::base
