// The search over the account's stored items (and what others share with
// it): by words in the name and by filters, one page at a time.
//
//   GET /search?<query>  -> SearchPage
//
// The query is built from a SearchQuery: only the members that are set, in
// the order of their names, form-encoded. Paging is the caller's: the next
// page is asked for with the answer's next_cursor as the query's cursor.
//
//   apiv2::SearchQuery q{.text = "invoice", .exts = {"pdf"}};
//   auto page = apiv2::Search(session, ctx, q);
//   while (page && page->next_cursor && !page->next_cursor->empty()) ...
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiv2/items.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::apiv2 {

// A search, sent as query parameters (never as JSON).
struct SearchQuery {
  std::string text{};                    // "q": the words, trimmed
  std::vector<std::string> types{};      // "type": kinds of file, joined with ","
  std::vector<std::string> exts{};       // "ext": name extensions, joined with ","
  std::string folder_id{};               // "folder": below it; "" or "root": everywhere
  base::Time modified_after{};           // "modified_after": unset when zero
  base::Time modified_before{};          // "modified_before": unset when zero
  std::optional<int64_t> min_size{};     // "min_size": bytes
  std::optional<int64_t> max_size{};     // "max_size": bytes
  bool trashed = false;                  // "trashed": search the trash
  std::optional<bool> include_shared{};  // "include_shared": items shared with the account
  std::string sort{};                    // "sort": passed on as it is
  std::string order{};                   // "order": passed on as it is
  std::string cursor{};                  // "cursor": of the page to fetch
  int64_t limit = 0;                     // "limit": 0 or less leaves it to the service

  // Whether anything narrows the search beside its words: types,
  // extensions, either time, either size, the trash, or a folder other than
  // "root". include_shared, sort, order, cursor and limit do not.
  bool HasFilter() const;
};

// The state of the account's search index.
struct SearchIndex {
  std::string state{};                     // "state": "ready" once usable
  bool complete = false;                   // "complete": every folder indexed
  int64_t folders_indexed = 0;             // "folders_indexed"
  int64_t folders_pending = 0;             // "folders_pending"
  std::optional<base::Time> updated_at{};  // "updated_at"

  // Complete and "ready".
  bool Done() const { return complete && state == "ready"; }

  friend bool operator==(const SearchIndex&, const SearchIndex&) = default;
};

// One page of results.
struct SearchPage {
  std::vector<Item> items{};                 // "items"
  std::optional<std::string> next_cursor{};  // "next_cursor": none or "" on the last page
  SearchIndex index{};                       // "index"

  friend bool operator==(const SearchPage&, const SearchPage&) = default;
};

// The records from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, SearchIndex& out);
base::Status DecodeJson(const base::Json& v, SearchPage& out);

// The JSON forms: members in the order above; a missing next_cursor and
// updated_at are null.
base::Json ToJson(const SearchIndex& index);
base::Json ToJson(const SearchPage& page);

// The encoded query string of a search (without the "?"): "q" the trimmed
// text, "type" and "ext" joined with ",", "folder" as it is ("root"
// included), the times in UTC with whole seconds, sizes in decimal,
// "trashed" "true", "include_shared" "true" or "false", "sort", "order",
// "cursor", "limit" above 0; each only when set (not empty), sorted by name.
std::string SearchParameters(const SearchQuery& query);

// GET /search?<SearchParameters>. Refused with an InvalidInput, and nothing
// sent:
//   no words (after trimming) and no filter:
//     "Give words to search for, or a filter such as a type or a size."
//   more than 200 characters in the text (code points, untrimmed):
//     "Search for at most 200 characters."
base::Result<SearchPage> Search(Session& session, const base::Context& ctx,
                                const SearchQuery& query);

}  // namespace zumro::apiv2
