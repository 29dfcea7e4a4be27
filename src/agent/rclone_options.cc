/*
 * Turns the agent's dependencies into backend options, supplying an environment source if none is
 * given.
 */
#include "agent/rclone_options.h"

#include <utility>

namespace zumro::agent {

RcloneBackendOptions RcloneOptions(const Deps& deps) {
  RcloneBackendOptions o;
  o.binary = deps.rclone_binary;
  o.remote = deps.remote;
  o.remote_env = deps.remote_env;
  if (!o.remote_env) {
    // Captures the URL by value, so the options can outlive deps.
    o.remote_env = [auth = deps.auth_url](const zumro::Account& a) { return a.RcloneEnv(auth); };
  }
  o.mount_type = deps.mount_type;
  if (!deps.api_base_url.empty() && deps.legacy_quota) {
    // Binds the base URL; otherwise quota stays unset.
    o.quota = [lookup = deps.legacy_quota, base = deps.api_base_url](const base::Context& ctx,
                                                                     const zumro::Account& a) {
      return lookup(ctx, base, a);
    };
  }
  return o;
}

}  // namespace zumro::agent
