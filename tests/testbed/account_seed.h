// What the account-service stand-in starts with when it runs as a program of
// its own (zumro-account-service --seed FILE): the state a demo account shows
// on the app's pages, read from one JSON object.
//
//   {"require_terms": true,
//    "badge_catalog": {...as GET /badges/catalog answers...},
//    "badge_icons": {"<badge id>": {"svg": "<svg ...>"}},
//    "accounts": {"ann@example.com": {
//        "activity": [{...an activity event...}, ...],
//        "devices": [{"name": "old-laptop", "platform": "linux", ...}, ...],
//        "badges": {...as GET /account/badges answers...}}}}
//
// Every member may be left out; icons are SVG text (a binary PNG has no
// place in JSON text). Each device starts a device session of its
// own, as a sign-in on that device would. An account named must be one of
// `accounts` (the ones the program was given).
//
// Thread-safe: as AccountService.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "testbed/account_service.h"

namespace zumro::testbed {

base::Status SeedAccountService(AccountService& service, const base::Json& seed,
                                const std::vector<std::string>& accounts);

}  // namespace zumro::testbed
