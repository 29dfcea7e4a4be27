// What the agent hands the "drive" presentation: the rclone backend's options
// made from the agent's Deps.
//
//   auto backend = agent::NewRcloneBackend(dirs, agent::RcloneOptions(deps), log);
//
// Thread-safe: a pure function.
#pragma once

#include "agent/agent.h"
#include "agent/rclone_backend.h"

namespace zumro::agent {

// Deps::rclone_binary, remote and mount_type as they are; remote_env, or
// else the account's rclone environment for Deps::auth_url; the older API's
// quota look-up at Deps::api_base_url when both are set. Clock and limits
// are left as the backend's defaults.
RcloneBackendOptions RcloneOptions(const Deps& deps);

}  // namespace zumro::agent
