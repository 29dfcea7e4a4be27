// A scripted Engine for tests of the control server and of its clients.
//
//   ipc::FakeEngine engine;
//   engine.SetError("unmount", agent::PendingUploadsError(3, 1500));
//   engine.SetBlocking("mount");          // waits until its context ends
//   ... serve with Host{.agent = &engine} ...
//   EXPECT_EQ(engine.Calls().at(0).args, "force=true");
//
// Operations are named as their routes: "pending", "login", "mount",
// "unmount", "logout", "flush", "refresh", "pin", "unpin", "mode" (the
// switch). Each call of one of them is logged with its arguments as text
// ("email=a@b password=pw mount_point=/m", "force=true", "path=Photos",
// "mode=drive"; "" without arguments). The reads (Status, Settings, Modes,
// Pinned) answer what was set and are not logged.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pins.h"
#include "base/time.h"
#include "ipc/engine.h"

namespace zumro::ipc {

class FakeEngine final : public Engine {
 public:
  struct Call {
    std::string op;
    std::string args;
    friend bool operator==(const Call&, const Call&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Call& c) {
      return os << c.op << "(" << c.args << ")";
    }
  };

  // What the operations answer. By default: a zero Status and Settings, the
  // modes {"drive"}, no pending uploads, no pins, 0 uploads started.
  void SetStatus(agent::Status status);
  void SetSettings(config::Settings settings);
  void SetModes(std::vector<std::string> modes);
  void SetPending(std::vector<rclone::QueueItem> items);
  void SetPinned(std::vector<agent::PinStatus> pins);
  // The answer of Pin; without one, a new "waiting" pin of the path.
  void SetPinReply(agent::PinStatus pin);
  void SetFlushStarted(int64_t n);
  // Makes op fail with err.
  void SetError(std::string_view op, base::Error err);
  // Makes op wait until its context ends (it then fails with the context's
  // error) or until Release() (it then answers as set).
  void SetBlocking(std::string_view op, bool block = true);
  // Lets every operation waiting now go on.
  void Release();

  std::vector<Call> Calls() const;
  // Waits until op has been called n times; false when timeout passes first.
  bool WaitForCalls(std::string_view op, size_t n, base::Duration timeout) const;
  // The outcome of the first call of op, once it has returned; nothing when
  // timeout passes first.
  std::optional<base::Status> WaitReturned(std::string_view op, base::Duration timeout) const;

  // Engine.
  agent::Status Status() const override;
  config::Settings Settings() const override;
  std::vector<std::string> Modes() const override;
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override;
  base::Status Login(const base::Context& ctx, std::string_view email, const base::Secret& password,
                     std::string_view mount_point) override;
  base::Status Mount(const base::Context& ctx) override;
  base::Status Unmount(const base::Context& ctx, bool force) override;
  base::Status Logout(const base::Context& ctx, bool discard) override;
  base::Result<int64_t> FlushUploads(const base::Context& ctx) override;
  base::Status Refresh(const base::Context& ctx) override;
  std::vector<agent::PinStatus> Pinned() override;
  base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) override;
  base::Status Unpin(const base::Context& ctx, std::string_view path) override;
  base::Status SwitchMode(const base::Context& ctx, std::string_view mode) override;

 private:
  // Logs the call, blocks when asked, and gives the error set for op.
  base::Status Run(const base::Context& ctx, std::string_view op, std::string args);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  agent::Status status_;
  config::Settings settings_;
  std::vector<std::string> modes_{"drive"};
  std::vector<rclone::QueueItem> pending_;
  std::vector<agent::PinStatus> pinned_;
  std::optional<agent::PinStatus> pin_reply_;
  int64_t flush_started_ = 0;
  std::map<std::string, base::Error, std::less<>> errors_;
  std::map<std::string, bool, std::less<>> blocking_;
  uint64_t release_generation_ = 0;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, base::Status>> returned_;
};

}  // namespace zumro::ipc
