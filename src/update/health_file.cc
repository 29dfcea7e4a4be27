/*
 * Turns a HealthState into the JSON text of the state file and back, and words the message shown
 * for a revert. Encoding starts in EncodeHealth and builds nested objects with one helper for each
 * record type; absent optional records, empty lists and false flags are left out, while running
 * and started_at are written for every state. Decoding mirrors this: each record has a decoder
 * whose first error travels up through the reader's status to DecodeHealth. LoadHealth puts the
 * file read in front and keeps three outcomes apart: no file, a failed read, and text that does
 * not decode.
 */
#include "update/health_file.h"

#include <fmt/format.h>

#include <utility>

#include "base/file.h"
#include "base/timefmt.h"
#include "version/endpoints.h"

namespace zumro::update {
namespace {

// The host of the service's web site, where a user downloads the program:
// the dashboard's address without scheme, path or user part.
std::string WebSiteDomain() {
  // The string needs a name of its own: url is a view into it and must not outlive it.
  const std::string dashboard = version::DashboardURL();
  std::string_view url = dashboard;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

base::Json InstallerJson(const Installer& in) {
  base::Json j = base::Json::object();
  j["version"] = in.version;
  j["path"] = in.path;
  j["sha256"] = in.sha256;
  j["kind"] = in.kind;
  return j;
}

// version, from and since are written even when empty or zero. The installers and reverting appear
// only when set, and their absence decodes to the same defaults.
base::Json PendingJson(const PendingVerification& p) {
  base::Json j = base::Json::object();
  j["version"] = p.version;
  j["from"] = p.from;
  if (p.installer) j["installer"] = InstallerJson(*p.installer);
  if (p.previous) j["previous"] = InstallerJson(*p.previous);
  j["since"] = base::FormatRFC3339(p.since);
  if (p.reverting) j["reverting"] = true;
  return j;
}

base::Json RevertJson(const Revert& r) {
  base::Json j = base::Json::object();
  j["from"] = r.from;
  j["to"] = r.to;
  j["at"] = base::FormatRFC3339(r.at);
  j["reason"] = r.reason;
  base::SetIfNotEmpty(j, "error", r.error);
  if (r.notified) j["notified"] = true;
  if (r.reported) j["reported"] = true;
  return j;
}

constexpr base::JsonReadOptions kReadOptions{.fold_case = true};

base::Status DecodeInstaller(const base::Json& v, std::optional<Installer>& out) {
  // Works on a copy that starts from what out already holds, so keys missing in v keep their
  // earlier values and a failed read leaves out untouched.
  Installer in = out.value_or(Installer{});
  base::JsonReader r(v, kReadOptions);
  r.Read("version", in.version)
      .Read("path", in.path)
      .Read("sha256", in.sha256)
      .Read("kind", in.kind);
  if (!r.status()) return r.status();
  out = std::move(in);
  return {};
}

base::Status DecodePending(const base::Json& v, std::optional<PendingVerification>& out) {
  PendingVerification p = out.value_or(PendingVerification{});
  base::JsonReader r(v, kReadOptions);
  r.Read("version", p.version)
      .Read("from", p.from)
      .ReadWith("installer", [&p](const base::Json& i) { return DecodeInstaller(i, p.installer); })
      .ReadWith("previous", [&p](const base::Json& i) { return DecodeInstaller(i, p.previous); })
      .Read("since", p.since)
      .Read("reverting", p.reverting);
  if (!r.status()) return r.status();
  out = std::move(p);
  return {};
}

// Fills out directly, so an error can leave it partly read. DecodeHealth then returns the error
// and drops the whole state.
base::Status DecodeRevert(const base::Json& v, Revert& out) {
  base::JsonReader r(v, kReadOptions);
  r.Read("from", out.from)
      .Read("to", out.to)
      .Read("at", out.at)
      .Read("reason", out.reason)
      .Read("error", out.error)
      .Read("notified", out.notified)
      .Read("reported", out.reported);
  return r.status();
}

}  // namespace

std::string Revert::Message() const {
  // The error text alone picks the sentence: until a failure is recorded, the revert is worded as
  // done.
  if (!error.empty()) {
    return fmt::format(
        "Zumro Drive {} kept stopping unexpectedly and could not be restored to {} automatically "
        "({}). Please reinstall {} from {}.",
        from, to, error, to, WebSiteDomain());
  }
  return fmt::format(
      "Zumro Drive {} kept stopping unexpectedly, so version {} was restored. You'll be offered a "
      "fixed version when it is ready.",
      from, to);
}

base::Result<std::string> EncodeHealth(const HealthState& s) {
  base::Json j = base::Json::object();
  if (s.current) j["current"] = InstallerJson(*s.current);
  if (s.pending) j["pending"] = PendingJson(*s.pending);
  j["running"] = s.running;
  j["started_at"] = base::FormatRFC3339(s.started_at);
  base::SetIfNotEmpty(j, "version", s.version);
  if (!s.crashes.empty()) {
    base::Json list = base::Json::array();
    for (const base::Time& t : s.crashes) list.push_back(base::FormatRFC3339(t));
    j["crashes"] = std::move(list);
  }
  if (!s.blocked.empty()) j["blocked"] = s.blocked;
  if (!s.reverts.empty()) {
    base::Json list = base::Json::array();
    for (const Revert& r : s.reverts) list.push_back(RevertJson(r));
    j["reverts"] = std::move(list);
  }
  return base::EncodeJson(j, {.indent = true, .final_newline = false});
}

base::Result<HealthState> DecodeHealth(std::string_view text) {
  base::Result<base::Json> v = base::ParseJson(text);
  if (!v) return base::Fail(v.error());
  HealthState s;
  base::JsonReader r(*v, kReadOptions);
  r.ReadWith("current", [&s](const base::Json& i) { return DecodeInstaller(i, s.current); })
      .ReadWith("pending", [&s](const base::Json& p) { return DecodePending(p, s.pending); })
      .Read("running", s.running)
      .Read("started_at", s.started_at)
      .Read("version", s.version)
      .Read("crashes", s.crashes)
      .Read("blocked", s.blocked)
      .ReadWith("reverts", [&s](const base::Json& list) {
        return base::DecodeJsonArray(list, s.reverts, DecodeRevert);
      });
  if (!r.status()) return base::Fail(r.status().error());
  return s;
}

base::Result<HealthState> LoadHealth(std::string_view path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    // No file yet is the normal case before the first start, so it gives the empty state, not an
    // error.
    if (base::IsNotExist(text.error())) return HealthState{};
    return base::Fail(text.error());
  }
  base::Result<HealthState> s = DecodeHealth(*text);
  if (!s) {
    // The cause's text alone, with the fixed error behind it for Is().
    return base::Fail(
        base::Error(fmt::format("parse {}: {}", path, s.error().Text()), kErrHealthDamaged));
  }
  return s;
}

}  // namespace zumro::update
