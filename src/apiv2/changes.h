// The account service's change feed, through which a running program learns
// that something about the account changed elsewhere; above all that a
// purchase went through (a change of the kind "entitlement_changed").
//
//   GET /changes/cursor      -> {"cursor"}: where the feed ends now
//   GET /changes?cursor=<c>  -> {"changes": [{"kind"}], "cursor", "has_more"}
//
// A cursor is taken before the checkout is opened, and the feed is read from
// it until the purchase shows:
//
//   auto cursor = apiv2::ChangesCursor(session, ctx);
//   if (!cursor) return Fail(cursor.error());
//   ... open apiv2::WebCheckout(session, ctx, plan.id)->url ...
//   auto [wait_ctx, cancel] = base::WithTimeout(ctx, 15min);
//   if (auto st = apiv2::WaitEntitlementChange(session, wait_ctx, *cursor, 5s); st) ...
//
// Every call goes through Session::Do.
//
// Thread-safe: calls without state of their own; the session is shared as
// session.h allows.
#pragma once

#include <string>

#include "apiv2/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::apiv2 {

// The kind of change a purchase (or any other change of what the account is
// entitled to) makes.
inline constexpr char kEntitlementChanged[] = "entitlement_changed";

// GET /changes/cursor: the cursor at the feed's end now.
base::Result<std::string> ChangesCursor(Session& session, const base::Context& ctx);

// What one read of the feed found.
struct EntitlementCheck {
  // An "entitlement_changed" was on a page read, also when a later page
  // failed.
  bool found = false;
  // Where the next read starts: the last cursor a page gave (a page with an
  // empty one keeps the one before).
  std::string cursor;
  // The failure of the page that could not be read; the pages before it
  // count all the same.
  base::Status status;
};

// Reads the feed from cursor (sent also when empty), page after page while a
// page says "has_more" and moves the cursor; a page that says "has_more"
// without moving it ends the read, to be taken up again later.
EntitlementCheck EntitlementChanged(Session& session, const base::Context& ctx, std::string cursor);

// Reads the feed from cursor at once and then every interval (counted anew
// after each read, on clock) until an entitlement change shows up, and
// succeeds then, whatever a later page of that read did. An expired cursor
// ("cursor_expired") is replaced by a fresh one from ChangesCursor.
//   kErrTwoStepNeedsTerminal, or the saved password refused (a Problem
//   "invalid_credentials"): that error at once, since waiting cannot mend it.
//   The context ended: its error (kErrCanceled, kErrDeadlineExceeded).
// Every other failure, of the feed or of renewing the cursor, is tried again
// at the next interval, from the cursor reached. interval must be positive.
base::Status WaitEntitlementChange(Session& session, const base::Context& ctx, std::string cursor,
                                   base::Duration interval,
                                   base::Clock& clock = base::SystemClock());

}  // namespace zumro::apiv2
