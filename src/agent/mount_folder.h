// The local folder the drive is mounted on.
//
// The folder is the settings' mount_point, or "Zumro" in the user's home
// when that is empty. Before every fresh mount PrepareMountPoint readies it:
// a folder left behind by a mount whose rclone died is unmounted first
// (fusermount3 -uz, else fusermount -uz), the folder is created when missing,
// and it must be empty, since the mount would hide whatever lies in it. The
// rclone backend wraps its errors as configuration errors: retrying does not
// mend them.
//
// While the drive is not mounted the folder is read-only for its owner
// (LockMountFolder after every stop), so that a program that goes on writing
// into it gets an error instead of leaving files beside the drive, where they
// would never upload; PrepareMountPoint gives the owner's write back.
//
//   auto folder = agent::PrepareMountPoint(settings.mount_point);
//   if (!folder) return Fail(configError(folder.error()));
//
// Thread-safe: no shared state; preparing one folder from two threads at
// once is the caller's mistake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zumro::agent {

// "Zumro" in $HOME of this process, or in home; the relative "Zumro" when
// the home folder is unknown (empty).
std::string DefaultMountPoint();
std::string DefaultMountPoint(std::string_view home);

// Whether s is a drive letter in the form other systems mount on: exactly a
// letter A-Z in either case and ":" ("d:" and "D:", not "D:\" or "DD:").
bool IsDriveLetter(std::string_view s);

// The folder to mount on: configured as it is (neither cleaned nor
// expanded), or the default when configured is empty, made ready as above
// and created with mode 0700 when missing. Errors:
//   "create mount folder <folder>: <cause>"
//   "read mount folder <folder>: <cause>"
//   "mount folder <folder> is not empty: it holds <n> item(s) (<the first
//    three names, quoted>[ and <m> more]) that the drive would hide; move
//    them out of the folder (nothing was deleted or moved), then run
//    `roverevodo mount`"
// A dead mount that neither helper could clear shows as one of the first two.
// The first form works in this process's environment; the second in env
// (each entry "K=V"): HOME there gives the default folder, PATH there is
// searched for the unmount helpers, which run with exactly env.
base::Result<std::string> PrepareMountPoint(std::string_view configured);
base::Result<std::string> PrepareMountPoint(std::string_view configured,
                                            const std::vector<std::string>& env);

// Gives the folder's owner write permission, or takes it away; nothing for
// a folder that is a live mount's root, or that is not a folder.
base::Status SetOwnerWrite(const std::string& folder, bool on);
// SetOwnerWrite(folder, false), failures ignored (a folder that is gone has
// nothing to protect).
void LockMountFolder(const std::string& folder);

// The folder itself, held open from before the mount so that it can be made
// read-only while the mount covers it: once the drive unmounts, however it
// ends, the bare folder refuses writes from the first moment.
class CoveredFolder {
 public:
  explicit CoveredFolder(const std::string& folder);
  ~CoveredFolder();
  CoveredFolder(const CoveredFolder&) = delete;
  CoveredFolder& operator=(const CoveredFolder&) = delete;

  // Takes the owner's write permission away; failures are ignored.
  void Lock();

 private:
  int fd_;
};

}  // namespace zumro::agent
