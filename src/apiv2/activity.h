// The account's activity log (sign-ins, shares, file changes, payments), a
// page at a time, with the two short texts each event is shown with: what
// happened (Label) and from where (Where).
//
//   GET /activity?category&cursor&limit  -> ActivityPage
//
//   std::optional<std::string> cursor;
//   do {
//     auto page = apiv2::Activity(session, ctx, "security", cursor.value_or(""), 50);
//     if (!page) return Fail(page.error());
//     for (const auto& e : page->events) print(e.Label(), e.Where());
//     cursor = page->next_cursor;
//   } while (cursor);
//
// Thread-safe: plain records and calls without state of their own; the
// label table is built once, before main.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::apiv2 {

// One event of the activity log.
struct ActivityEvent {
  std::string id{};              // "id"
  base::Time at{};               // "at"
  std::string action{};          // "action": see Label
  std::string category{};        // "category": usable as a filter
  std::string item_id{};         // "item_id", left out when empty
  std::string item_name{};       // "item_name", left out when empty
  std::string session_id{};      // "session_id", left out when empty
  bool current_session = false;  // "current_session": the session is this device's
  std::string device_name{};     // "device_name", left out when empty
  std::string platform{};        // "platform", left out when empty
  std::string ip{};              // "ip", left out when empty
  std::string user_agent{};      // "user_agent", left out when empty
  std::string mfa_method{};      // "mfa_method": "totp" or "recovery_code", left out when empty
  int64_t count = 0;             // "count": items of a bulk action, left out when 0
  std::string detail{};          // "detail"

  // What happened, for people: "<n> items deleted" for a "bulk_deleted" with
  // a count above 0; otherwise the action's label ("Other activity" for one
  // the program does not know), then ": " and the item's name when there is
  // one.
  std::string Label() const;

  // From where, for people: "This device" (the current session) or the
  // device's name, its platform, its address, and "with authenticator code"
  // ("totp") or "with recovery code" ("recovery_code"), those there joined
  // with " · "; empty when none is.
  std::string Where() const;

  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};

// One page of the log.
struct ActivityPage {
  std::vector<ActivityEvent> events{};       // "events"
  std::optional<std::string> next_cursor{};  // "next_cursor": none on the last page

  friend bool operator==(const ActivityPage&, const ActivityPage&) = default;
};

// The records from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, ActivityEvent& out);
base::Status DecodeJson(const base::Json& v, ActivityPage& out);

// The JSON form: members in the order above, the ones marked left out when
// empty (count when 0).
base::Json ToJson(const ActivityEvent& event);

// The label of an action, "" for one not in the table.
std::string_view ActionLabel(std::string_view action);

// GET /activity with "category" and "cursor" when not empty and "limit"
// when above 0 (with none of them: "/activity?"). The page's events and next
// cursor as they came.
base::Result<ActivityPage> Activity(Session& session, const base::Context& ctx,
                                    std::string_view category, std::string_view cursor,
                                    int64_t limit);

}  // namespace zumro::apiv2
