// Starts the rclone compatibility layer for this folder's tests, the way the
// program starts rclone: "rcd" on a unix socket in a temporary folder, with a
// configuration file, a cache folder, a log file (and, unless told not to,
// the log-rotation flags the older rclone refuses), basic-authentication
// credentials in the environment, and the rclone version the layer poses as.
//
// The layer is stopped (SIGTERM, SIGKILL after 15 s) and waited for when the
// harness goes; a FUSE mount left behind under the folder is taken down
// lazily, and the folder is removed once nothing is mounted there.
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"

namespace zumro::testbed::compat {

struct HarnessOptions {
  // Arguments after the usual ones.
  std::vector<std::string> extra_args{};
  // Environment entries after PATH, HOME and the credentials.
  std::vector<std::string> extra_env{};
  // Serve TCP on this loopback address instead of the unix socket.
  std::string tcp_addr{};
  // Wait until core/version answers 200.
  bool wait_ready = true;
  // The version the layer poses as (ZUMRO_COMPAT_VERSION); empty: its default.
  std::string version{};
  // Pass --log-file-max-size and --log-file-max-backups, as the program does.
  bool rotation_flags = true;
};

class Harness {
 public:
  static base::Result<std::unique_ptr<Harness>> Start(HarnessOptions opts = {});
  ~Harness();

  const std::string& Dir() const { return dir_; }
  const std::string& Socket() const { return socket_; }
  // The faults file the layer reads (ZUMRO_COMPAT_FAULTS_FILE), not there at first.
  std::string FaultsFile() const { return dir_ + "/faults.json"; }
  base::Status SetFaults(const base::Json& faults) const;

  pid_t Pid() const { return proc_->Pid(); }
  // The real rclone under the layer, once it runs.
  std::optional<pid_t> RealPid() const;

  // A POST of in to the method with the right credentials, other ones, or none.
  base::Result<base::HttpResponse> Call(const std::string& method,
                                        const base::Json& in = base::Json::object()) const;
  base::Result<base::HttpResponse> CallAs(const std::string& method, const base::Json& in,
                                          std::optional<base::HttpBasicAuth> auth) const;
  // Call, and the reply body as JSON; an error unless the status is 200.
  base::Result<base::Json> CallOk(const std::string& method,
                                  const base::Json& in = base::Json::object()) const;

  // Waits until core/version answers 200, the layer exits or limit passes.
  base::Status WaitReady(base::Duration limit) const;
  // Waits for the layer to exit within limit; nothing when it still runs.
  std::optional<base::ExitStatus> WaitExit(base::Duration limit);
  base::Status Signal(int sig) { return proc_->Signal(sig); }

  // The layer's standard error so far (its lines and the real rclone's).
  std::string Stderr() const;
  std::string RcloneLog() const;

 private:
  Harness() = default;

  std::string dir_, socket_, tcp_addr_;
  std::string user_ = "rc-user", pass_ = "rc-pass";
  std::optional<base::Process> proc_;
  std::optional<base::ExitStatus> exit_;
  base::HttpClient http_;
};

// Whether pid names a process that has not ended (zombies have).
bool Running(pid_t pid);

// Whether path is a mount point now (/proc/self/mounts).
bool Mounted(const std::string& path);

// A loopback TCP address that was free a moment ago, "127.0.0.1:<port>".
std::string FreeTcpAddr();

}  // namespace zumro::testbed::compat
