#include "apiv2/changes.h"

#include <optional>
#include <utility>
#include <vector>

#include "apiv2/errors.h"
#include "base/json.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};

// The reply of GET /changes/cursor.
struct CursorReply {
  std::string cursor;
};
base::Status DecodeJson(const base::Json& v, CursorReply& out) {
  return base::JsonReader(v, kLenient).Read("cursor", out.cursor).status();
}

// One change of the feed, and one page of it.
struct Change {
  std::string kind;
};
base::Status DecodeJson(const base::Json& v, Change& out) {
  return base::JsonReader(v, kLenient).Read("kind", out.kind).status();
}
struct ChangePage {
  std::vector<Change> changes;
  std::string cursor;
  bool has_more = false;
};
base::Status DecodeJson(const base::Json& v, ChangePage& out) {
  base::JsonReader r(v, kLenient);
  r.Read("changes", out.changes).Read("cursor", out.cursor).Read("has_more", out.has_more);
  return r.status();
}

// Failures that no later read can mend while nobody acts: a two-step sign-in
// without a terminal, and a saved password the service refuses.
bool WaitingCannotMend(const base::Error& err) {
  return base::Is(err, kErrTwoStepNeedsTerminal) || IsCode(err, "invalid_credentials");
}

}  // namespace

base::Result<std::string> ChangesCursor(Session& session, const base::Context& ctx) {
  CursorReply reply;
  if (auto st = session.Do(ctx, "GET", "/changes/cursor", std::nullopt, Into(reply)); !st) {
    return base::Fail(st.error());
  }
  return std::move(reply.cursor);
}

EntitlementCheck EntitlementChanged(Session& session, const base::Context& ctx,
                                    std::string cursor) {
  EntitlementCheck check{.found = false, .cursor = std::move(cursor), .status = {}};
  for (;;) {
    ChangePage page;
    const std::string path = "/changes?" + base::FormEncode({{"cursor", check.cursor}});
    check.status = session.Do(ctx, "GET", path, std::nullopt, Into(page));
    if (!check.status) return check;
    for (const Change& change : page.changes) {
      if (change.kind == kEntitlementChanged) check.found = true;
    }
    const bool moved = !page.cursor.empty() && page.cursor != check.cursor;
    if (!page.cursor.empty()) check.cursor = std::move(page.cursor);
    // More is waiting, but asking again from the same place would only give
    // the same page: leave it to the next read.
    if (!page.has_more || !moved) return check;
  }
}

base::Status WaitEntitlementChange(Session& session, const base::Context& ctx, std::string cursor,
                                   base::Duration interval, base::Clock& clock) {
  for (;;) {
    EntitlementCheck check = EntitlementChanged(session, ctx, std::move(cursor));
    // A purchase found is not lost to a page that failed after it.
    if (check.found) return {};
    cursor = std::move(check.cursor);
    if (!check.status) {
      const base::Error& err = check.status.error();
      if (WaitingCannotMend(err)) return check.status;
      if (IsCode(err, "cursor_expired")) {
        auto fresh = ChangesCursor(session, ctx);
        if (fresh) {
          cursor = std::move(*fresh);
        } else if (WaitingCannotMend(fresh.error())) {
          return base::Fail(fresh.error());
        }
      }
    }
    if (!clock.Sleep(ctx, interval)) {
      std::optional<base::Error> why = ctx.Err();
      return base::Fail(why ? *why : base::kErrCanceled);
    }
  }
}

}  // namespace zumro::apiv2
