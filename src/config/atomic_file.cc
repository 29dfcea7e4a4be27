/*
 * Writes the new contents to a temporary file in the target's own folder, since a rename cannot
 * cross filesystems, and touches the target only in the last step.
 */
#include "config/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/slashpath.h"
#include "base/temp_file.h"

namespace zumro::config {

base::Status WriteFileAtomic(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  const std::string dir = base::SlashDir(path);
  if (base::Status s = base::MkdirAll(dir, 0700); !s) return s;

  base::Result<base::TempFile> tmp =
      base::TempFile::Create(dir, "." + base::SlashBase(path) + ".tmp");
  if (!tmp) return base::Fail(tmp.error());
  if (base::Status s = tmp->Write(data); !s) return s;
  // The umask does not apply to fchmod, and doing it before the rename means the target never
  // appears with another mode.
  if (::fchmod(tmp->Fd(), mode) != 0) {
    return base::Fail(base::PathError("chmod", tmp->Path(), errno));
  }
  if (base::Status s = tmp->Sync(); !s) return s;
  if (base::Status s = tmp->Close(); !s) return s;
  return tmp->RenameTo(path);
}

}  // namespace zumro::config
