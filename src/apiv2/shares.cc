/*
 * Converts shares and share requests to and from JSON and runs the share calls over a Session.
 * Creating and revoking check their input before they send, answers are decoded into local
 * records, and a session's error is handed back to the caller. LinkForItem is built on the other
 * calls: it searches what ListShares gathered and turns to CreateShare when nothing fits. The
 * functions keep no state between calls.
 */
#include "apiv2/shares.h"

#include <algorithm>
#include <set>
#include <utility>

#include "apiv2/errors.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};
// Both bounds are inclusive. CreateShare formats its refusal from them, so a new value also
// changes the sentence the tests expect.
constexpr size_t kMinLinkPassword = 6;
constexpr size_t kMaxLinkPassword = 256;

// One page of GET /shares.
struct SharePage {
  std::vector<Share> shares;
  // None and "" both mean that this was the last page.
  std::optional<std::string> next_cursor;
};
base::Status DecodeJson(const base::Json& v, SharePage& out) {
  base::JsonReader r(v, kLenient);
  r.Read("shares", out.shares).ReadWith("next_cursor", IntoOptional(out.next_cursor));
  return r.status();
}

}  // namespace

std::string ShareCreate::String() const {
  return fmt::format("ShareCreate{{item {}, kind {}, password {}}}", item_id, kind,
                     password.has_value());
}

base::Status DecodeJson(const base::Json& v, Share& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("kind", out.kind)
      .Read("status", out.status)
      .Read("item_id", out.item_id)
      .ReadWith("item", IntoOptional(out.item))
      .Read("url", out.url)
      .Read("permission", out.permission)
      .Read("allow_download", out.allow_download)
      .Read("has_password", out.has_password)
      .ReadWith("expires_at", IntoOptional(out.expires_at))
      .ReadWith("max_downloads", IntoOptional(out.max_downloads))
      .Read("downloads", out.downloads)
      .Read("views", out.views)
      .Read("recipient_email", out.recipient_email)
      .Read("created_at", out.created_at);
  return r.status();
}

base::Json ToJson(const Share& share) {
  base::Json v = base::Json::object();
  v["id"] = share.id;
  v["kind"] = share.kind;
  v["status"] = share.status;
  v["item_id"] = share.item_id;
  v["item"] = share.item ? ToJson(*share.item) : base::Json();
  v["url"] = share.url;
  v["permission"] = share.permission;
  v["allow_download"] = share.allow_download;
  v["has_password"] = share.has_password;
  v["expires_at"] =
      share.expires_at ? base::Json(base::FormatRFC3339(*share.expires_at)) : base::Json();
  v["max_downloads"] = share.max_downloads ? base::Json(*share.max_downloads) : base::Json();
  v["downloads"] = share.downloads;
  v["views"] = share.views;
  v["recipient_email"] = share.recipient_email;
  v["created_at"] = base::FormatRFC3339(share.created_at);
  return v;
}

base::Json ToJson(const ShareCreate& request) {
  base::Json v = base::Json::object();
  v["item_id"] = request.item_id;
  v["kind"] = request.kind;
  // Tests whether a value is set, not whether it is true: an explicit false is still sent, while
  // an unset one leaves the choice to the service.
  if (request.allow_download) v["allow_download"] = *request.allow_download;
  if (request.password) v["password"] = request.password->Reveal();
  if (request.expires_at) v["expires_at"] = base::FormatRFC3339(*request.expires_at);
  if (request.max_downloads) v["max_downloads"] = *request.max_downloads;
  base::SetIfNotEmpty(v, "message", request.message);
  return v;
}

base::Result<Share> CreateShare(Session& session, const base::Context& ctx, ShareCreate request) {
  // Filled in on the by-value copy before ToJson reads it, so the caller's request stays as it
  // was.
  if (request.kind.empty()) request.kind = "link";
  if (request.password) {
    // Counted in code points: six "ü" are 12 bytes in UTF-8 but count as 6 and pass. A password
    // that is set but empty counts 0 and is refused; only an absent one skips the check.
    const size_t n = base::RuneCount(request.password->Reveal());
    if (n < kMinLinkPassword || n > kMaxLinkPassword) {
      return base::Fail(InvalidInputError(fmt::format("A link password needs {} to {} characters.",
                                                      kMinLinkPassword, kMaxLinkPassword)));
    }
  }
  Share share;
  if (auto st = session.Do(ctx, "POST", "/shares", ToJson(request), Into(share)); !st) {
    return base::Fail(st.error());
  }
  // Goes by the kind in the answer, not the one requested: a share of another kind may come
  // without an address, but an id is needed either way.
  if (share.id.empty() || (share.kind == "link" && share.url.empty())) {
    return base::Fail(
        UnreachableError(base::Error("the share was answered without a link"), HomePage()));
  }
  return share;
}

base::Result<std::vector<Share>> ListShares(Session& session, const base::Context& ctx,
                                            std::string_view item_id) {
  std::vector<Share> all;
  std::set<std::string, std::less<>> sent;
  std::optional<std::string> cursor;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> query = {{"limit", "200"}};
    if (!item_id.empty()) query.emplace_back("item_id", std::string(item_id));
    if (cursor) query.emplace_back("cursor", *cursor);
    // Sorted by name, the parameters have a fixed order (cursor, item_id, limit) whichever of them
    // are present.
    std::ranges::sort(query);
    SharePage page;
    if (auto st =
            session.Do(ctx, "GET", "/shares?" + base::FormEncode(query), std::nullopt, Into(page));
        !st) {
      return base::Fail(st.error());
    }
    std::ranges::move(page.shares, std::back_inserter(all));
    // Recorded before the check below, so a page that names its own cursor as the next one ends
    // the walk. With next cursors A, B, A the third page's A is already in the set, and the walk
    // stops after three requests.
    if (cursor) sent.insert(*cursor);
    if (!page.next_cursor || page.next_cursor->empty() || sent.contains(*page.next_cursor)) {
      return all;
    }
    cursor = std::move(page.next_cursor);
  }
}

base::Status RevokeShare(Session& session, const base::Context& ctx, std::string_view id) {
  // Trimming serves this check only; the path below is built from the untrimmed id.
  if (base::TrimSpace(id).empty()) {
    return base::Fail(
        InvalidInputError("Give the ID of the share to revoke (see `roverevodo share --list`)."));
  }
  return session.Do(ctx, "DELETE", "/shares/" + base::EscapePathSegment(id), std::nullopt, nullptr);
}

base::Result<ItemLink> LinkForItem(Session& session, const base::Context& ctx,
                                   std::string_view item_id) {
  auto shares = ListShares(session, ctx, item_id);
  if (!shares) return base::Fail(shares.error());
  for (Share& share : *shares) {
    // The item is compared again although the listing was asked for by item, so a share of another
    // item in the answer is passed over.
    if (share.kind == "link" && share.item_id == item_id && !share.url.empty() &&
        (share.status.empty() || share.status == "active")) {
      return ItemLink{.share = std::move(share), .existed = true};
    }
  }
  auto made =
      CreateShare(session, ctx, ShareCreate{.item_id = std::string(item_id), .kind = "link"});
  if (!made) return base::Fail(made.error());
  return ItemLink{.share = std::move(*made), .existed = false};
}

}  // namespace zumro::apiv2
