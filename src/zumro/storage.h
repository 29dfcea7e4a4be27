// The storage account: the sign-in to the storage service's identity endpoint
// (identity API v2.0, password credentials, tenant "storage"), the usage of
// the account's container in the object store, and the environment lines that
// define the account's rclone remote.
//
// Each account owns one container, named by its e-mail address. Probe is the
// program's test of a password: it signs in afresh every time and turns the
// service's refusal into ErrBadCredentials, the one error that means the user
// must sign in again; every other failure means the service was out of reach
// or answered unusably.
//
// Thread-safe: Probe holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/secret.h"

namespace zumro::zumro {

inline const base::Error kErrBadCredentials{"Zumro did not accept that email and password"};

struct Account {
  std::string email;
  base::Secret password;

  // The account's container: the e-mail address unchanged.
  std::string Container() const { return email; }
  // rclone's path of the account's storage: "zumro:" and the e-mail address.
  std::string Remote() const { return "zumro:" + email; }
  // The six lines that define the remote "zumro" in rclone's environment.
  std::vector<std::string> RcloneEnv(const std::string& auth_url) const;
};

// The container's usage. A zero Info stands for a container that does not
// exist yet.
struct Info {
  int64_t used_bytes = 0;
  int64_t quota_bytes = 0;  // 0 when the container has no quota
  int64_t objects = 0;
  friend bool operator==(const Info&, const Info&) = default;
};

// The identity endpoint built into this program.
std::string DefaultAuthURL();

// Time limits of one probe; tests shorten them.
struct ProbeLimits {
  base::Duration sign_in = std::chrono::seconds(30);
  base::Duration connect = std::chrono::seconds(15);
  base::Duration reply = std::chrono::seconds(30);
};

// Signs in and reads the container's usage. The context cancels both
// exchanges.
base::Result<Info> Probe(const base::Context& ctx, const std::string& auth_url,
                         const Account& account, const ProbeLimits& limits = {});

// The sign-in exchange: the storage URL and token.
struct KeystoneGrant {
  std::string storage_url;
  base::Secret token;
};
base::Result<KeystoneGrant> Keystone(const base::Context& ctx, const std::string& auth_url,
                                     const std::string& email, const base::Secret& password,
                                     const std::string& user_agent,
                                     base::Duration limit = std::chrono::seconds(30));

}  // namespace zumro::zumro
