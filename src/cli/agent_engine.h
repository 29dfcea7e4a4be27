// The control server's view of the drive engine, for the daemon and the
// app: every route's operation handed to the process's Agent as it is.
//
//   cli::AgentEngine engine(*agent);
//   ipc::Host host{.agent = &engine, .quit = ...};
//
// Thread-safe, as the Agent is.
#pragma once

#include "agent/agent.h"
#include "ipc/engine.h"

namespace zumro::cli {

class AgentEngine final : public ipc::Engine {
 public:
  // agent outlives this.
  explicit AgentEngine(agent::Agent& agent) : agent_(agent) {}

  agent::Status Status() const override { return agent_.Status(); }
  config::Settings Settings() const override { return agent_.Settings(); }
  std::vector<std::string> Modes() const override { return agent_.Modes(); }
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override {
    return agent_.Pending(ctx);
  }
  base::Status Login(const base::Context& ctx, std::string_view email, const base::Secret& password,
                     std::string_view mount_point) override {
    return agent_.Login(ctx, email, password, mount_point);
  }
  base::Status Mount(const base::Context& ctx) override { return agent_.Mount(ctx); }
  base::Status Unmount(const base::Context& ctx, bool force) override {
    return agent_.Unmount(ctx, force);
  }
  base::Status Logout(const base::Context& ctx, bool discard) override {
    return agent_.Logout(ctx, discard);
  }
  base::Result<int64_t> FlushUploads(const base::Context& ctx) override {
    return agent_.FlushUploads(ctx);
  }
  base::Status Refresh(const base::Context& ctx) override { return agent_.Refresh(ctx); }
  std::vector<agent::PinStatus> Pinned() override { return agent_.Pinned(); }
  base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) override {
    return agent_.Pin(ctx, path);
  }
  base::Status Unpin(const base::Context& ctx, std::string_view path) override {
    return agent_.Unpin(ctx, path);
  }
  base::Status SwitchMode(const base::Context& ctx, std::string_view mode) override {
    return agent_.SwitchMode(ctx, mode);
  }

 private:
  agent::Agent& agent_;
};

}  // namespace zumro::cli
