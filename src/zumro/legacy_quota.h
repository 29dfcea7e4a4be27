// The older account API's quota lookup: the account's quota as rclone size
// text ("20 GB" becomes "20G"), so the mounted drive shows the account's real
// capacity when its container carries no quota.
//
// The older API takes the password in the sign-in call's query string, as that
// is what it speaks; the query never appears in an error text.
//
// Thread-safe: holds no state.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/secret.h"

namespace zumro::zumro {

// Signs in to the older API at base_url (used as it is) and reads the quota.
base::Result<std::string> LegacyQuota(const base::Context& ctx, const std::string& base_url,
                                      const std::string& email, const base::Secret& password,
                                      base::Duration limit = std::chrono::seconds(20));

// One exchange with a JSON reply: status 200 and one JSON value of at most
// 1 MiB. A failed exchange names the method and the address without its query.
base::Result<base::Json> DoJSON(const base::Context& ctx, const base::HttpClient& http,
                                const base::HttpRequest& req);

// The usage reply's "quota" (nothing when it was missing) as rclone size text.
base::Result<std::string> QuotaSuffix(const std::optional<base::Json>& value);

}  // namespace zumro::zumro
