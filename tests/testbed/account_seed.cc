/*
 * Checks a whole JSON seed before it applies any of it, so a refused seed leaves the service as it
 * was. The first half walks the top members, the icons and each account's state, and returns an
 * error naming the first bad member it meets. The second half walks the same shape again and calls
 * the service's setters, with no failure left to report.
 */
#include "testbed/account_seed.h"

#include <algorithm>
#include <tuple>

namespace zumro::testbed {
namespace {

// Passes when the member is missing or the predicate holds. Otherwise the error is where, key and
// what put together, such as "accounts.<email>." + "devices" + " is not an array".
base::Status Want(const base::Json& parent, const char* key, bool (base::Json::*is)() const,
                  const char* what, const std::string& where) {
  if (!parent.contains(key) || (parent[key].*is)()) return {};
  return base::Fail(where + key + " is not " + what);
}

}  // namespace

base::Status SeedAccountService(AccountService& service, const base::Json& seed,
                                const std::vector<std::string>& accounts) {
  if (!seed.is_object()) return base::Fail("the seed is not an object");
  for (const auto& [key, type, what] :
       {std::tuple{"require_terms", &base::Json::is_boolean, "true or false"},
        std::tuple{"badge_catalog", &base::Json::is_object, "an object"},
        std::tuple{"badge_icons", &base::Json::is_object, "an object"},
        std::tuple{"accounts", &base::Json::is_object, "an object"}}) {
    if (auto st = Want(seed, key, type, what, ""); !st) return st;
  }
  // Everything is checked before anything is set.
  const base::Json none = base::Json::object();
  // An empty object stands in for a missing member, so both halves can loop without asking again
  // whether it is there.
  const base::Json& icons = seed.contains("badge_icons") ? seed["badge_icons"] : none;
  for (const auto& [id, formats] : icons.items()) {
    if (!formats.is_object()) return base::Fail("badge_icons." + id + " is not an object");
    for (const auto& [format, bytes] : formats.items()) {
      if (format != "svg" || !bytes.is_string()) {
        return base::Fail("badge_icons." + id + "." + format + " is not an SVG text");
      }
    }
  }
  const base::Json& people = seed.contains("accounts") ? seed["accounts"] : none;
  for (const auto& [email, state] : people.items()) {
    // The service's own setters take any email and would create state for it, so an unknown one
    // has to be caught here.
    if (std::find(accounts.begin(), accounts.end(), email) == accounts.end()) {
      return base::Fail("accounts." + email + " is not an account of the service");
    }
    if (!state.is_object()) return base::Fail("accounts." + email + " is not an object");
    const std::string where = "accounts." + email + ".";
    for (const auto& [key, type, what] :
         {std::tuple{"activity", &base::Json::is_array, "an array"},
          std::tuple{"devices", &base::Json::is_array, "an array"},
          std::tuple{"badges", &base::Json::is_object, "an object"}}) {
      if (auto st = Want(state, key, type, what, where); !st) return st;
    }
    for (const char* list : {"activity", "devices"}) {
      if (!state.contains(list)) continue;
      // Entries only have to be objects; their members are passed to the service as they are.
      for (const base::Json& entry : state[list]) {
        if (!entry.is_object())
          return base::Fail(where + list + " holds a value that is not an object");
      }
    }
  }

  // A seed without require_terms keeps the service's present setting rather than turning it off.
  if (seed.contains("require_terms")) service.RequireTerms(seed["require_terms"].get<bool>());
  if (seed.contains("badge_catalog")) service.SetBadgeCatalog(seed["badge_catalog"]);
  for (const auto& [id, formats] : icons.items()) {
    for (const auto& [format, bytes] : formats.items()) {
      service.SetBadgeIcon(id, format, bytes.get<std::string>());
    }
  }
  for (const auto& [email, state] : people.items()) {
    if (state.contains("activity")) {
      // Events are appended and each device starts one more session, so applying a seed twice
      // doubles both.
      for (const base::Json& event : state["activity"]) service.AddActivity(email, event);
    }
    if (state.contains("devices")) {
      for (const base::Json& device : state["devices"]) service.IssueTokens(email, device);
    }
    if (state.contains("badges")) service.SetBadges(email, state["badges"]);
  }
  return {};
}

}  // namespace zumro::testbed
