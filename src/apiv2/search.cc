/*
 * Turns a SearchQuery into a sorted, form-encoded query string, sends it as one GET through the
 * Session and decodes the answer into a SearchPage. Search checks the query before anything is
 * sent, using HasFilter to decide whether a search without words is allowed. The JSON functions
 * convert pages and index states in both directions. Nothing is kept between calls, so the cursor
 * for a next page has to come from the caller.
 */
#include "apiv2/search.h"

#include <algorithm>
#include <utility>

#include "apiv2/errors.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};
constexpr size_t kMaxSearchText = 200;

// No parts give an empty text, which SearchParameters then leaves out; "pdf" and "png" give
// "pdf,png".
std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

// A time in UTC with whole seconds.
std::string WholeSecondsUTC(const base::Time& t) {
  return base::FormatRFC3339(base::Time::FromUnix(t.UnixSeconds(), 0, 0));
}

}  // namespace

// A size counts as soon as it is set, so a minimum of 0 is a filter.
bool SearchQuery::HasFilter() const {
  return !types.empty() || !exts.empty() || !modified_after.IsZero() || !modified_before.IsZero() ||
         min_size.has_value() || max_size.has_value() || trashed ||
         (!folder_id.empty() && folder_id != "root");
}

base::Status DecodeJson(const base::Json& v, SearchIndex& out) {
  base::JsonReader r(v, kLenient);
  r.Read("state", out.state)
      .Read("complete", out.complete)
      .Read("folders_indexed", out.folders_indexed)
      .Read("folders_pending", out.folders_pending)
      .ReadWith("updated_at", IntoOptional(out.updated_at));
  return r.status();
}

base::Status DecodeJson(const base::Json& v, SearchPage& out) {
  base::JsonReader r(v, kLenient);
  r.Read("items", out.items)
      .ReadWith("next_cursor", IntoOptional(out.next_cursor))
      .Read("index", out.index);
  return r.status();
}

base::Json ToJson(const SearchIndex& index) {
  base::Json v = base::Json::object();
  v["state"] = index.state;
  v["complete"] = index.complete;
  v["folders_indexed"] = index.folders_indexed;
  v["folders_pending"] = index.folders_pending;
  // The time is not cut to whole seconds here, unlike the times in a query.
  v["updated_at"] =
      index.updated_at ? base::Json(base::FormatRFC3339(*index.updated_at)) : base::Json();
  return v;
}

base::Json ToJson(const SearchPage& page) {
  base::Json items = base::Json::array();
  for (const Item& item : page.items) items.push_back(ToJson(item));
  base::Json v = base::Json::object();
  v["items"] = std::move(items);
  v["next_cursor"] = page.next_cursor ? base::Json(*page.next_cursor) : base::Json();
  v["index"] = ToJson(page.index);
  return v;
}

std::string SearchParameters(const SearchQuery& query) {
  std::vector<std::pair<std::string, std::string>> params;
  // Empty values are dropped here, so texts and lists need no check of their own. Times and
  // numbers do, because a zero would still turn into text. A size of 0 is sent when set, while a
  // limit of 0 is not.
  auto add = [&params](const char* name, std::string value) {
    if (!value.empty()) params.emplace_back(name, std::move(value));
  };
  add("q", std::string(base::TrimSpace(query.text)));
  add("type", JoinComma(query.types));
  add("ext", JoinComma(query.exts));
  add("folder", query.folder_id);
  if (!query.modified_after.IsZero()) add("modified_after", WholeSecondsUTC(query.modified_after));
  if (!query.modified_before.IsZero()) {
    add("modified_before", WholeSecondsUTC(query.modified_before));
  }
  if (query.min_size) add("min_size", std::to_string(*query.min_size));
  if (query.max_size) add("max_size", std::to_string(*query.max_size));
  if (query.trashed) add("trashed", "true");
  // Unset and false differ: false is sent, unset leaves the parameter out.
  if (query.include_shared) add("include_shared", *query.include_shared ? "true" : "false");
  add("sort", query.sort);
  add("order", query.order);
  add("cursor", query.cursor);
  if (query.limit > 0) add("limit", std::to_string(query.limit));
  // Sorting makes the order of the calls above irrelevant: q, ext and limit go out as ext, limit,
  // q.
  std::ranges::sort(params);
  return base::FormEncode(params);
}

base::Result<SearchPage> Search(Session& session, const base::Context& ctx,
                                const SearchQuery& query) {
  if (base::TrimSpace(query.text).empty() && !query.HasFilter()) {
    return base::Fail(
        InvalidInputError("Give words to search for, or a filter such as a type or a size."));
  }
  // The length is taken before trimming, so 199 letters with a space at each end are refused,
  // although q itself would fit.
  if (base::RuneCount(query.text) > kMaxSearchText) {
    return base::Fail(InvalidInputError("Search for at most 200 characters."));
  }
  SearchPage page;
  if (auto st =
          session.Do(ctx, "GET", "/search?" + SearchParameters(query), std::nullopt, Into(page));
      !st) {
    return base::Fail(st.error());
  }
  return page;
}

}  // namespace zumro::apiv2
