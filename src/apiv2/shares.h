// Shares of stored items: public links and shares with people. Creating one,
// listing them (all, or one item's), revoking one, and a link for an item
// that reuses the item's live link when it has one.
//
//   POST   /shares                          ShareCreate -> Share
//   GET    /shares?cursor&item_id&limit     -> {"shares": [Share], "next_cursor"}
//   DELETE /shares/<id>
//
//   auto item = apiv2::Resolve(session, ctx, path);
//   auto link = apiv2::LinkForItem(session, ctx, item->id);
//   if (link) print(link->share.url, link->existed ? "(existing link)" : "");
//
// A link password lives in a base::Secret: ShareCreate's printed forms (its
// String, streams, {fmt}) say only whether one is set; it leaves the program
// only in the request body.
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/items.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::apiv2 {

// A share of one item.
struct Share {
  std::string id{};                        // "id"
  std::string kind{};                      // "kind": "link" for a public link
  std::string status{};                    // "status": "active" for a live one; may be ""
  std::string item_id{};                   // "item_id": the shared item
  std::optional<Item> item{};              // "item": when the service includes it
  std::string url{};                       // "url": the link's address
  std::string permission{};                // "permission": what recipients may do
  bool allow_download = false;             // "allow_download"
  bool has_password = false;               // "has_password"
  std::optional<base::Time> expires_at{};  // "expires_at"
  std::optional<int64_t> max_downloads{};  // "max_downloads"
  int64_t downloads = 0;                   // "downloads": so far
  int64_t views = 0;                       // "views": so far
  std::string recipient_email{};           // "recipient_email": of a share with a person
  base::Time created_at{};                 // "created_at"

  friend bool operator==(const Share&, const Share&) = default;
};

// The request for a new share; the members that are none are left out.
struct ShareCreate {
  std::string item_id{};                   // "item_id"
  std::string kind{};                      // "kind": "" is sent as "link"
  std::optional<bool> allow_download{};    // "allow_download"
  std::optional<base::Secret> password{};  // "password": the link's
  std::optional<base::Time> expires_at{};  // "expires_at"
  std::optional<int64_t> max_downloads{};  // "max_downloads"
  std::string message{};                   // "message": left out when empty

  // "ShareCreate{item <item_id>, kind <kind>, password <true|false>}": the
  // form of every print and log of a request; the password never shows.
  std::string String() const;

  friend std::ostream& operator<<(std::ostream& os, const ShareCreate& r) {
    return os << r.String();
  }
};

// What LinkForItem gives: the link, and whether it was there already.
struct ItemLink {
  Share share;
  bool existed = false;
};

// The records from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, Share& out);

// The JSON forms. Share: members in the order above, a missing item,
// expires_at and max_downloads null. ShareCreate: the request body as sent,
// password included.
base::Json ToJson(const Share& share);
base::Json ToJson(const ShareCreate& request);

// POST /shares. An empty kind is sent as "link". A password of fewer than 6
// or more than 256 characters (code points) is refused with the InvalidInput
// "A link password needs 6 to 256 characters." and nothing is sent. An
// answer without an id, or a link without an address, is an Unreachable
// "the share was answered without a link" naming the dashboard's home page.
base::Result<Share> CreateShare(Session& session, const base::Context& ctx, ShareCreate request);

// Every share of the account, or of the item item_id when it is not empty,
// in the order given, fetched 200 a page. The walk ends when a page has no
// next cursor, or one already sent in this walk (so a service that repeats
// or cycles its cursors cannot keep it asking); the shares gathered are the
// result. A failing page fails the whole call: its error, and no shares.
base::Result<std::vector<Share>> ListShares(Session& session, const base::Context& ctx,
                                            std::string_view item_id);

// DELETE /shares/<id>. An id that is blank after trimming is refused with
// the InvalidInput "Give the ID of the share to revoke (see `roverevodo share
// --list`)." and nothing is sent; otherwise the id is sent as it is.
base::Status RevokeShare(Session& session, const base::Context& ctx, std::string_view id);

// A link to the item: the first of its shares that is a "link" of this item
// with an address and a status that is "" or "active" (existed true), else a
// new link made with CreateShare (existed false). ListShares' error comes
// back as it is.
base::Result<ItemLink> LinkForItem(Session& session, const base::Context& ctx,
                                   std::string_view item_id);

}  // namespace zumro::apiv2

template <>
struct fmt::formatter<zumro::apiv2::ShareCreate> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zumro::apiv2::ShareCreate& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
