/*
 * Turns events of the activity log into display text, converts them to and from JSON, and fetches
 * them a page at a time. Activity builds the query and has the session fill a page from the reply;
 * the caller then asks each event for its Label and Where. Label draws on a table that is filled
 * once and not changed afterwards, so lookups need no lock.
 */
#include "apiv2/activity.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};

// The label of every action the program knows.
const std::map<std::string, std::string, std::less<>>& Labels() {
  // Allocated and never freed, so views into it stay valid even while other statics are destroyed
  // at exit. std::less<> lets find take a string_view without building a std::string first.
  static const auto* const kLabels = new std::map<std::string, std::string, std::less<>>{
      {"sign_in", "Signed in"},
      {"sign_in_failed", "Sign-in failed"},
      {"sign_out", "Signed out"},
      {"session_revoked", "Device signed out"},
      {"password_changed", "Password changed"},
      {"mfa_enabled", "Two-step sign-in turned on"},
      {"mfa_disabled", "Two-step sign-in turned off"},
      {"device_registered", "New device"},
      {"terms_accepted", "Terms accepted"},
      {"account_deletion_requested", "Account deletion requested"},
      {"account_deletion_cancelled", "Account deletion cancelled"},
      {"share_created", "Shared"},
      {"share_revoked", "Sharing stopped"},
      {"share_received", "Shared with you"},
      {"file_request_created", "File request created"},
      {"s3_key_access_changed", "S3 key access changed"},
      {"plan_changed", "Plan changed"},
      {"payment", "Payment"},
      {"bulk_deleted", "Items deleted"},
      {"file_uploaded", "Uploaded"},
      {"file_downloaded", "Downloaded"},
      {"file_viewed", "Opened"},
      {"file_moved", "Moved"},
      {"file_renamed", "Renamed"},
      {"file_copied", "Copied"},
      {"file_trashed", "Moved to trash"},
      {"file_restored", "Restored from trash"},
      {"file_deleted", "Deleted permanently"},
      {"folder_created", "Folder created"},
      {"favorite_added", "Added to favorites"},
      {"favorite_removed", "Removed from favorites"},
  };
  return *kLabels;
}
// Built before main, so that no call pays for it.
[[maybe_unused]] const auto& kBuiltAtStart = Labels();

}  // namespace

std::string_view ActionLabel(std::string_view action) {
  const auto& labels = Labels();
  auto it = labels.find(action);
  // The view points into the table, not at a copy. Matching is exact: "Sign_In" misses "sign_in"
  // and gives an empty view, which Label reads as unknown, so a label in the table must not be
  // empty.
  return it != labels.end() ? std::string_view(it->second) : std::string_view();
}

std::string ActivityEvent::Label() const {
  // A count replaces the item's name: 12 with the name "old" gives "12 items deleted". A count of
  // 0 or below falls through to the table and gives "Items deleted: old".
  if (action == "bulk_deleted" && count > 0) return fmt::format("{} items deleted", count);
  std::string label(ActionLabel(action));
  if (label.empty()) label = "Other activity";
  if (!item_name.empty()) label += ": " + item_name;
  return label;
}

std::string ActivityEvent::Where() const {
  std::vector<std::string_view> parts;
  // current_session wins over the device's name: with "Laptop" set as well, only "This device" is
  // shown.
  if (current_session) {
    parts.emplace_back("This device");
  } else if (!device_name.empty()) {
    parts.emplace_back(device_name);
  }
  if (!platform.empty()) parts.emplace_back(platform);
  if (!ip.empty()) parts.emplace_back(ip);
  if (mfa_method == "totp") parts.emplace_back("with authenticator code");
  if (mfa_method == "recovery_code") parts.emplace_back("with recovery code");
  // fmt::join only refers to parts, which has to live until format returns. With no parts the
  // result is an empty string.
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

base::Status DecodeJson(const base::Json& v, ActivityEvent& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("at", out.at)
      .Read("action", out.action)
      .Read("category", out.category)
      .Read("item_id", out.item_id)
      .Read("item_name", out.item_name)
      .Read("session_id", out.session_id)
      .Read("current_session", out.current_session)
      .Read("device_name", out.device_name)
      .Read("platform", out.platform)
      .Read("ip", out.ip)
      .Read("user_agent", out.user_agent)
      .Read("mfa_method", out.mfa_method)
      .Read("count", out.count)
      .Read("detail", out.detail);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, ActivityPage& out) {
  base::JsonReader r(v, kLenient);
  // next_cursor stays nullopt when the reply has none, which is what ends a caller's paging loop.
  r.Read("events", out.events).ReadWith("next_cursor", IntoOptional(out.next_cursor));
  return r.status();
}

base::Json ToJson(const ActivityEvent& event) {
  base::Json v = base::Json::object();
  // The order of these assignments is the order in the encoded text, which the test compares
  // exactly.
  v["id"] = event.id;
  v["at"] = base::FormatRFC3339(event.at);
  v["action"] = event.action;
  v["category"] = event.category;
  base::SetIfNotEmpty(v, "item_id", event.item_id);
  base::SetIfNotEmpty(v, "item_name", event.item_name);
  base::SetIfNotEmpty(v, "session_id", event.session_id);
  v["current_session"] = event.current_session;
  base::SetIfNotEmpty(v, "device_name", event.device_name);
  base::SetIfNotEmpty(v, "platform", event.platform);
  base::SetIfNotEmpty(v, "ip", event.ip);
  base::SetIfNotEmpty(v, "user_agent", event.user_agent);
  base::SetIfNotEmpty(v, "mfa_method", event.mfa_method);
  base::SetIfNotZero(v, "count", event.count);
  v["detail"] = event.detail;
  return v;
}

base::Result<ActivityPage> Activity(Session& session, const base::Context& ctx,
                                    std::string_view category, std::string_view cursor,
                                    int64_t limit) {
  std::vector<std::pair<std::string, std::string>> query;
  if (!category.empty()) query.emplace_back("category", std::string(category));
  if (!cursor.empty()) query.emplace_back("cursor", std::string(cursor));
  if (limit > 0) query.emplace_back("limit", std::to_string(limit));
  // Sorting by key fixes the order in the URL, such as "cursor=a2&limit=2", whatever order the
  // pairs were added in.
  std::ranges::sort(query);
  ActivityPage page;
  // The "?" stays even when the query is empty. page is local, so if the call fails, whatever was
  // already read into it is dropped and the caller gets only the error.
  if (auto st =
          session.Do(ctx, "GET", "/activity?" + base::FormEncode(query), std::nullopt, Into(page));
      !st) {
    return base::Fail(st.error());
  }
  return page;
}

}  // namespace zumro::apiv2
