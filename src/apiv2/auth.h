// The sign-in calls of the account API and their records: a password
// sign-in (with a device record), the second step of a two-step sign-in, and
// the renewal of tokens with a refresh token. None of them needs a bearer
// token; each names the dashboard's home page as its fallback.
//
//   POST /auth/login    {"email", "password", "device"}  -> LoginResult
//   POST /auth/mfa      {"mfa_token", "code"}            -> LoginResult
//   POST /auth/refresh  {"refresh_token"}                -> Tokens
//
// A sign-in that needs a two-step code succeeds with mfa_required and an
// mfa_token; refused credentials are a Problem. Session (session.h) calls
// these and keeps what they give.
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apiv2/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"

namespace zumro::apiv2 {

// This installation, sent with every password sign-in and listed back among
// the account's signed-in devices.
struct DeviceInfo {
  std::string install_id{};   // "install_id"
  std::string name{};         // "name": the computer's name
  std::string platform{};     // "platform": the operating system
  std::string model{};        // "model", left out when empty
  std::string os_version{};   // "os_version", left out when empty
  std::string app_version{};  // "app_version", left out when empty

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What the service issues on a sign-in or a refresh.
struct Tokens {
  base::Secret access_token{};   // "access_token": the bearer token of signed-in calls
  base::Secret refresh_token{};  // "refresh_token": empty when none was issued
  std::string token_type{};      // "token_type": not used
  int64_t expires_in = 0;        // "expires_in": the access token's lifetime in seconds

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// The answer to a password sign-in or its second step.
struct LoginResult {
  bool mfa_required = false;           // "mfa_required": a two-step code is needed first
  base::Secret mfa_token{};            // "mfa_token": names the pending sign-in
  Tokens tokens{};                     // "tokens": empty while a code is needed
  bool terms_update_required = false;  // "terms_update_required"

  friend bool operator==(const LoginResult&, const LoginResult&) = default;
};

// Gives the computer's host name; an error or an empty name when there is
// none.
using HostnameFunc = std::function<base::Result<std::string>()>;

// This computer: install_id, the host name ("Zumro Drive" when it has none
// or cannot be asked), platform "linux", model the build's architecture
// ("amd64"), no os_version, app_version the program's version.
DeviceInfo ThisDevice(std::string install_id);
DeviceInfo ThisDevice(std::string install_id, const HostnameFunc& hostname);

// The records as JSON, members in the order above; DeviceInfo leaves out
// model, os_version and app_version when they are empty.
base::Json ToJson(const DeviceInfo& device);

// The records from JSON, leniently: unknown members are ignored, missing
// ones and nulls leave a field as it is; a member of the wrong type is an
// error.
base::Status DecodeJson(const base::Json& v, DeviceInfo& out);
base::Status DecodeJson(const base::Json& v, Tokens& out);
base::Status DecodeJson(const base::Json& v, LoginResult& out);

// POST /auth/login with the e-mail address, the password and the device.
base::Result<LoginResult> Login(const Client& client, const base::Context& ctx,
                                const std::string& email, const base::Secret& password,
                                const DeviceInfo& device);

// POST /auth/mfa with the pending sign-in's token and the code as given.
base::Result<LoginResult> CompleteMFA(const Client& client, const base::Context& ctx,
                                      const base::Secret& mfa_token, const base::Secret& code);

// POST /auth/refresh with the refresh token.
base::Result<Tokens> RefreshTokens(const Client& client, const base::Context& ctx,
                                   const base::Secret& refresh_token);

}  // namespace zumro::apiv2
