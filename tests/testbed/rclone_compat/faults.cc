/*
 * Builds the set of faults in force from JSON and checks it strictly. FaultSource parses the
 * variable's text once and, at each Load, lays the file's present content over a copy of it;
 * ParseFaults then checks the merged result, handing each method's entry to ParseMethodFault.
 * Errors are wrapped with the place they come from.
 */
#include "testbed/rclone_compat/faults.h"

#include <chrono>
#include <set>
#include <string_view>

#include "base/file.h"

namespace zumro::testbed::compat {

namespace {

base::Status Unknown(const base::Json& obj, const std::set<std::string_view>& known,
                     std::string_view where) {
  for (const auto& [key, value] : obj.items()) {
    if (!known.contains(key)) {
      return base::Fail("unknown key \"" + key + "\" in " + std::string(where));
    }
  }
  return {};
}

base::Result<MethodFault> ParseMethodFault(const base::Json& v, const std::string& method) {
  const std::string where = "the fault of \"" + method + "\"";
  if (!v.is_object()) return base::Fail(where + " is not an object");
  if (auto st = Unknown(v, {"delay_ms", "drop", "status", "body", "error"}, where); !st) {
    return base::Fail(st.error());
  }
  MethodFault f;
  int64_t delay_ms = 0;
  base::JsonReader r(v);
  r.Read("delay_ms", delay_ms).Read("drop", f.drop).Read("status", f.status);
  // A string is kept without JSON quotes; any other value is encoded again and marked as JSON.
  r.ReadWith("body", [&](const base::Json& b) -> base::Status {
    if (b.is_string()) {
      f.body = b.get<std::string>();
      return {};
    }
    auto text = base::EncodeJson(b);
    if (!text) return base::Fail(text.error());
    f.body = *text;
    f.body_is_json = true;
    return {};
  });
  r.ReadWith("error", [&](const base::Json& e) -> base::Status {
    std::string text;
    if (auto st = base::DecodeJson(e, text); !st) return st;
    f.error = text;
    return {};
  });
  if (!r.status()) return base::Fail(base::Wrap(r.status().error(), where));
  if (delay_ms < 0) return base::Fail(where + ": negative delay_ms");
  f.delay = std::chrono::milliseconds(delay_ms);
  if (f.body && f.error) return base::Fail(where + ": both \"body\" and \"error\"");
  // Has to come before the checks below: {"drop": true, "error": "x"} gets status 500 here and is
  // then refused as both a drop and an answer.
  if ((f.body || f.error) && f.status == 0) f.status = 500;
  if (f.status != 0 && (f.status < 100 || f.status > 999)) {
    return base::Fail(where + ": status " + std::to_string(f.status) + " out of range");
  }
  if (f.drop && f.status != 0) return base::Fail(where + ": both a drop and an answer");
  return f;
}

}  // namespace

// The pointer leads into methods, so it is good only while this Faults lives and the entry stays.
const MethodFault* Faults::For(const std::string& method) const {
  auto it = methods.find(method);
  return it == methods.end() ? nullptr : &it->second;
}

base::Result<Faults> ParseFaults(const base::Json& v) {
  Faults out;
  if (v.is_null()) return out;
  if (!v.is_object()) return base::Fail("faults: not a JSON object");
  if (auto st = Unknown(v, {"never_ready", "ignore_sigterm", "methods"}, "the faults"); !st) {
    return base::Fail(st.error());
  }
  base::JsonReader r(v);
  r.Read("never_ready", out.never_ready).Read("ignore_sigterm", out.ignore_sigterm);
  if (!r.status()) return base::Fail(base::Wrap(r.status().error(), "faults"));
  if (const base::Json* methods = r.Find("methods"); methods != nullptr && !methods->is_null()) {
    if (!methods->is_object()) return base::Fail("faults: \"methods\" is not an object");
    for (const auto& [name, fault] : methods->items()) {
      // A merge patch removes the nulls of the file, but one in the variable itself gets this far
      // and means no fault.
      if (fault.is_null()) continue;
      auto f = ParseMethodFault(fault, name);
      if (!f) return base::Fail(base::Wrap(f.error(), "faults"));
      out.methods.emplace(name, std::move(*f));
    }
  }
  return out;
}

// A constructor cannot return an error, so a text that does not parse is kept as one in env_, and
// each Load reports it.
FaultSource::FaultSource(std::string env_text, std::string file)
    : env_(env_text.empty() ? base::Result<base::Json>(base::Json()) : base::ParseJson(env_text)),
      file_(std::move(file)) {}

base::Result<Faults> FaultSource::Load() const {
  if (!env_) return base::Fail(base::Wrap(env_.error(), kFaultsEnv));
  // A copy, because merge_patch changes its object in place and the next Load must start from the
  // variable again.
  base::Json merged = *env_;
  if (!file_.empty()) {
    auto text = base::ReadFile(file_);
    if (!text && !base::IsNotExist(text.error())) return base::Fail(text.error());
    if (text) {
      auto patch = base::ParseJson(*text);
      if (!patch) return base::Fail(base::Wrap(patch.error(), file_));
      // Nested objects are merged too: {"status": 500} for a method in the variable and
      // {"delay_ms": 5} for it in the file give a fault with both.
      merged.merge_patch(*patch);
    }
  }
  return ParseFaults(merged);
}

}  // namespace zumro::testbed::compat
