/*
 * Finds a stored item from a typed path by asking the service about one folder level at a time.
 * Resolve splits the path, fetches the top folder, and passes the id of each item it finds to the
 * next Child call, so the requests of one lookup depend on each other and run in order. Child
 * handles the paging and the choice between names, and reports a missing name as an empty
 * optional. Resolve turns that into a NotFoundError, because it knows the whole path.
 */
#include "apiv2/items.h"

#include <fmt/format.h>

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

// Joins the first n parts, or all of them if n is larger. For parts a, b, x and n = 2 it gives
// "a/b"; n = 0 gives the empty string that NotFoundError::Text takes as the top.
std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether two names are the same when upper and lower case are taken alike,
// for every script.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

}  // namespace

std::string NotFoundError::Text() const {
  const std::string place = in.empty() ? "at the top of your Zumro storage" : "in " + in;
  return fmt::format(
      "{} is not in Zumro: there is no {} {}. If you just added it, wait for it to upload "
      "(`roverevodo uploads --wait`)",
      base::Quote(path), base::Quote(missing), place);
}

base::Error NotFound(NotFoundError nf) {
  // The text is made in its own statement because the order in which arguments are evaluated is
  // not fixed: Text could otherwise run on a record already moved from.
  std::string text = nf.Text();
  return base::Error::WithPayload(std::move(text), std::move(nf));
}

base::Status DecodeJson(const base::Json& v, Item& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("parent_id", out.parent_id)
      .Read("name", out.name)
      .Read("path", out.path)
      .Read("kind", out.kind)
      .Read("size", out.size)
      .Read("modified_at", out.modified_at)
      .Read("shared", out.shared)
      .Read("share_id", out.share_id)
      .Read("permission", out.permission);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, ItemPage& out) {
  base::JsonReader r(v, kLenient);
  r.Read("items", out.items).ReadWith("next_cursor", IntoOptional(out.next_cursor));
  return r.status();
}

base::Json ToJson(const Item& item) {
  base::Json v = base::Json::object();
  v["id"] = item.id;
  v["parent_id"] = item.parent_id;
  v["name"] = item.name;
  v["path"] = item.path;
  v["kind"] = item.kind;
  v["size"] = item.size;
  v["modified_at"] = base::FormatRFC3339(item.modified_at);
  v["shared"] = item.shared;
  base::SetIfNotEmpty(v, "share_id", item.share_id);
  base::SetIfNotEmpty(v, "permission", item.permission);
  return v;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The index goes one past the last character so that the end of the path closes the last part as
  // a separator would; "a/b" would otherwise lose "b". The size test comes first so that path[i]
  // is not read there.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = i + 1;
  }
  return parts;
}

base::Result<Item> Root(Session& session, const base::Context& ctx) {
  Item root;
  if (auto st = session.Do(ctx, "GET", "/files/root", std::nullopt, Into(root)); !st) {
    return base::Fail(st.error());
  }
  return root;
}

base::Result<std::optional<Item>> Child(Session& session, const base::Context& ctx,
                                        std::string_view parent_id, std::string_view name) {
  std::vector<Item> near;
  std::set<std::string, std::less<>> sent;
  std::optional<std::string> cursor;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> query = {{"limit", "1000"},
                                                              {"name", std::string(name)}};
    if (cursor) query.emplace_back("cursor", *cursor);
    // Sorted by key, so a later page is asked for as cursor, limit, name whatever the order of
    // insertion.
    std::ranges::sort(query);
    const std::string path =
        "/files/" + base::EscapePathSegment(parent_id) + "/children?" + base::FormEncode(query);
    ItemPage page;
    if (auto st = session.Do(ctx, "GET", path, std::nullopt, Into(page)); !st) {
      return base::Fail(st.error());
    }
    for (Item& item : page.items) {
      if (item.name == name) return std::optional<Item>(std::move(item));
      // Near matches are only collected, across all pages read, since a later page may still hold
      // the exact name.
      if (SameIgnoringCase(item.name, name)) near.push_back(std::move(item));
    }
    // The cursor just used is recorded before the new one is checked, so a page that answers with
    // its own cursor stops the loop. With answers A, B, A the third one is already known and no
    // fourth request goes out.
    if (cursor) sent.insert(*cursor);
    if (!page.next_cursor || page.next_cursor->empty() || sent.contains(*page.next_cursor)) break;
    cursor = std::move(page.next_cursor);
  }
  if (near.size() == 1) return std::optional<Item>(std::move(near.front()));
  return std::optional<Item>();
}

base::Result<Item> Resolve(Session& session, const base::Context& ctx, std::string_view path) {
  const std::vector<std::string> parts = SplitPath(path);
  if (std::ranges::find(parts, "..") != parts.end()) {
    return base::Fail(base::Quote(path) + ": \"..\" is not allowed in a Zumro path");
  }
  auto current = Root(session, ctx);
  if (!current) return current;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Tested before each step down, so the last part may be a file. In "a/b/c.txt/d" the test
    // fails at i = 3, where the first three parts name the file.
    if (!current->IsFolder()) {
      return base::Fail(fmt::format("{}: {} is a file, not a folder", base::Quote(path),
                                    base::Quote(Join(parts, i))));
    }
    auto next = Child(session, ctx, current->id, parts[i]);
    if (!next) return base::Fail(next.error());
    if (!*next) {
      return base::Fail(NotFound(NotFoundError{
          .path = Join(parts, parts.size()), .missing = parts[i], .in = Join(parts, i)}));
    }
    current = std::move(**next);
  }
  return current;
}

}  // namespace zumro::apiv2
