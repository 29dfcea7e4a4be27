// The control socket's listening end, owned by the one engine of a user.
//
//   auto listener = ipc::Listen(dirs.ControlSocket());
//   if (!listener) ... base::Is(listener.error(), ipc::kErrAlreadyRunning) ...
//   ipc::Serve(ctx, *listener, host);
//
// Listen holds an advisory lock on "control.lock" beside the socket from its
// first step until the listener closes, so that of two engines starting at
// once only one listens. Under the lock it asks whether anybody answers on
// the socket (1 s at most), and otherwise replaces whatever file lies there
// with its own socket. That socket is bound in a fresh owner-only folder
// beside its place, given mode 0600 and only then renamed into place: it is
// never reachable by other users, whatever the umask.
//
// Thread-safe: Listen and Answers may run on any thread. A Listener belongs
// to one owner; Close may be called from the thread that serves on it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace zumro::ipc {

// The name of the lock file, in the socket's folder.
inline constexpr std::string_view kLockFileName = "control.lock";

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  const std::string& Path() const { return path_; }
  // The listening socket; -1 once closed.
  int Fd() const { return fd_; }

  // Stops listening: removes the socket file when it is still the one made
  // here (the same inode), closes the socket and gives the lock up. Later
  // calls do nothing.
  void Close();

 private:
  friend base::Result<Listener> Listen(const std::string& path);

  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Starts listening at path. kErrAlreadyRunning when another listener holds
// the lock or answers on path (its socket is left alone); otherwise the
// system's failure, "listen unix <path>: <op>: <cause>".
base::Result<Listener> Listen(const std::string& path);

// Whether a unix stream socket at path accepts a connection within timeout.
bool Answers(const std::string& path, base::Duration timeout);

}  // namespace zumro::ipc
