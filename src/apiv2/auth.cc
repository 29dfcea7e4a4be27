/*
 * Describes this computer as a device record and makes the three sign-in calls. Login, CompleteMFA
 * and RefreshTokens share one pattern: build a JSON body, post it through the client, and return
 * the decoded record or the client's error. Secrets are revealed only to go into a body, and are
 * wrapped again as a reply is read.
 */
#include "apiv2/auth.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "apiv2/platform.h"
#include "version/version.h"

namespace zumro::apiv2 {
namespace {

base::Result<std::string> SystemHostname() {
  // The last byte is never offered to gethostname and stays zero, so the text ends there even if a
  // cut-off name comes back without a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return base::Fail(base::SysErr("gethostname", errno));
  return std::string(name);
}

// A secret member read as text.
std::function<base::Status(const base::Json&)> SecretInto(base::Secret& out) {
  // The function keeps a reference to out, so it must not outlive the record being read. When the
  // member is not text, out keeps its old value.
  return [&out](const base::Json& v) -> base::Status {
    std::string text;
    if (auto st = base::DecodeJson(v, text); !st) return st;
    out = base::Secret(std::move(text));
    return {};
  };
}

constexpr base::JsonReadOptions kLenient{.fold_case = true};

}  // namespace

DeviceInfo ThisDevice(std::string install_id) {
  return ThisDevice(std::move(install_id), SystemHostname);
}

DeviceInfo ThisDevice(std::string install_id, const HostnameFunc& hostname) {
  DeviceInfo d;
  d.install_id = std::move(install_id);
  auto name = hostname();
  // Success is tested before the name is looked at. The error itself is dropped, so a computer
  // without a host name can still sign in.
  d.name = name && !name->empty() ? *name : "Zumro Drive";
  d.platform = std::string(OSName());
  d.model = BuildArch();
  d.app_version = std::string(version::Version());
  // os_version is still empty here, so ToJson leaves it out.
  return d;
}

base::Json ToJson(const DeviceInfo& device) {
  base::Json obj = base::Json::object();
  // These three are written even when empty, unlike the ones below.
  obj["install_id"] = device.install_id;
  obj["name"] = device.name;
  obj["platform"] = device.platform;
  base::SetIfNotEmpty(obj, "model", device.model);
  base::SetIfNotEmpty(obj, "os_version", device.os_version);
  base::SetIfNotEmpty(obj, "app_version", device.app_version);
  return obj;
}

base::Status DecodeJson(const base::Json& v, DeviceInfo& out) {
  base::JsonReader r(v, kLenient);
  r.Read("install_id", out.install_id)
      .Read("name", out.name)
      .Read("platform", out.platform)
      .Read("model", out.model)
      .Read("os_version", out.os_version)
      .Read("app_version", out.app_version);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Tokens& out) {
  base::JsonReader r(v, kLenient);
  r.ReadWith("access_token", SecretInto(out.access_token))
      .ReadWith("refresh_token", SecretInto(out.refresh_token))
      .Read("token_type", out.token_type)
      .Read("expires_in", out.expires_in);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, LoginResult& out) {
  base::JsonReader r(v, kLenient);
  // The nested tokens are read by the overload for Tokens above, so they are wrapped as secrets
  // too.
  r.Read("mfa_required", out.mfa_required)
      .ReadWith("mfa_token", SecretInto(out.mfa_token))
      .Read("tokens", out.tokens)
      .Read("terms_update_required", out.terms_update_required);
  return r.status();
}

base::Result<LoginResult> Login(const Client& client, const base::Context& ctx,
                                const std::string& email, const base::Secret& password,
                                const DeviceInfo& device) {
  base::Json body = base::Json::object();
  body["email"] = email;
  // From here body holds the password in plain text; keep it out of logs and error messages.
  body["password"] = password.Reveal();
  body["device"] = ToJson(device);
  LoginResult result;
  if (auto st = client.Do(ctx, "POST", "/auth/login", body, Into(result), HomePage()); !st) {
    return base::Fail(st.error());
  }
  // Success here does not yet mean signed in: check mfa_required before using tokens.
  return result;
}

base::Result<LoginResult> CompleteMFA(const Client& client, const base::Context& ctx,
                                      const base::Secret& mfa_token, const base::Secret& code) {
  base::Json body = base::Json::object();
  // This token comes from the LoginResult of an earlier Login, so that call has to come first; the
  // device is not sent again.
  body["mfa_token"] = mfa_token.Reveal();
  body["code"] = code.Reveal();
  LoginResult result;
  if (auto st = client.Do(ctx, "POST", "/auth/mfa", body, Into(result), HomePage()); !st) {
    return base::Fail(st.error());
  }
  return result;
}

base::Result<Tokens> RefreshTokens(const Client& client, const base::Context& ctx,
                                   const base::Secret& refresh_token) {
  base::Json body = base::Json::object();
  body["refresh_token"] = refresh_token.Reveal();
  // Starts empty, and the old refresh token is not copied in, so a reply without a new one leaves
  // refresh_token empty for the caller to handle.
  Tokens tokens;
  if (auto st = client.Do(ctx, "POST", "/auth/refresh", body, Into(tokens), HomePage()); !st) {
    return base::Fail(st.error());
  }
  return tokens;
}

}  // namespace zumro::apiv2
