/*
 * Converts badge records from and to JSON, looks things up in them and makes the requests that
 * fetch them. The catalog is asked for through a plain Client, the account's awards through a
 * Session; both calls pass the record to be filled, wrapped in Into. An icon takes two steps:
 * IconURL resolves the badge's reference and refuses one that leaves the API server, then GetIcon
 * downloads the address it is handed without looking at the server again. Nothing is kept between
 * calls.
 */
#include "apiv2/badges.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "apiv2/errors.h"
#include "apiv2/platform.h"
#include "base/curl_url.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

// Shared by every DecodeJson here, so that nested records match member names by the same rule as
// the record around them.
constexpr base::JsonReadOptions kLenient{.fold_case = true};

// The pairs of a query, by key (sorted), the values of a key in their order.
using Query = std::map<std::string, std::vector<std::string>>;
// Empty fields are skipped, and a field without "=" becomes a key with an empty value. Only the
// first "=" splits, so "b=x=y" gives b the value "x=y".
Query ParseQuery(std::string_view query) {
  Query out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    // The last field needs its own case: npos + 1 wraps to 0, and substr(0) would return the same
    // text again and never end the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    std::string value =
        eq == std::string_view::npos ? "" : base::UnescapeQuery(field.substr(eq + 1));
    // Without "=", eq is npos and substr(0, npos) takes the whole field as the key. Repeated keys
    // add to the list, so "a=1&a=0" keeps both values in order.
    out[base::UnescapeQuery(field.substr(0, eq))].push_back(std::move(value));
  }
  return out;
}
// Pairs come out by key, not in their first order: "v=3&b=x&a=1&a=0" becomes "a=1&a=0&b=x&v=3". A
// key that was written without "=" gains one.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += base::EscapeQuery(key) + "=" + base::EscapeQuery(value);
    }
  }
  return out;
}

}  // namespace

std::string Badge::LevelLabel(int level) const {
  // A single level needs no name to tell it apart, so even a label of its own is ignored.
  if (levels.size() < 2) return "";
  for (const BadgeLevel& l : levels) {
    // An entry with an empty label does not end the search; the built-in names are used only after
    // all levels have been looked at.
    if (l.level == level && !l.label.empty()) return l.label;
  }
  static constexpr const char* kNames[] = {"Bronze", "Silver", "Gold", "Platinum", "Diamond"};
  // The bounds keep the index within 0 to 4. Level 5 gives "Diamond"; 0, -1 and 6 go on to "Level
  // 0", "Level -1" and "Level 6". The level need not be in the list.
  if (level >= 1 && level <= 5) return kNames[level - 1];
  return fmt::format("Level {}", level);
}

std::string Badge::LevelText(int level) const {
  for (const BadgeLevel& l : levels) {
    if (l.level == level) return l.text;
  }
  return "";
}

// The pointer leads into this catalog's own list, so it holds only while the catalog lives and its
// badges are not changed. With duplicate ids the earlier badge hides the later one.
const Badge* Catalog::FindBadge(std::string_view id) const {
  for (const Badge& b : badges) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

double BadgeProgress::Fraction() const {
  // Guards the division, and keeps a negative target from turning a negative amount into apparent
  // progress.
  if (target <= 0) return 0;
  // Both sides are converted first; in integers 3 / 10 would be 0 instead of 0.3.
  const double f = static_cast<double>(current) / static_cast<double>(target);
  return std::clamp(f, 0.0, 1.0);
}

// Returns copies, so the result stays usable after the response is reset or changed.
std::vector<EarnedBadge> BadgesResponse::Unseen() const {
  std::vector<EarnedBadge> out;
  for (const EarnedBadge& e : earned) {
    if (!e.seen) out.push_back(e);
  }
  return out;
}

base::Status DecodeJson(const base::Json& v, BadgeLevel& out) {
  base::JsonReader r(v, kLenient);
  r.Read("level", out.level)
      .Read("label", out.label)
      .Read("threshold", out.threshold)
      .Read("unit", out.unit)
      .Read("text", out.text);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Badge& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("category", out.category)
      .Read("name", out.name)
      .Read("description", out.description)
      .Read("levels", out.levels)
      .Read("icon", out.icon)
      .Read("hidden_until_earned", out.hidden_until_earned);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, BadgeCategory& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id).Read("name", out.name);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Catalog& out) {
  base::JsonReader r(v, kLenient);
  r.Read("catalog_version", out.catalog_version)
      .Read("categories", out.categories)
      .Read("badges", out.badges);
  return r.status();
}

// The period is read into an optional, which keeps null apart from an empty text.
base::Status DecodeJson(const base::Json& v, EarnedBadge& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("level", out.level)
      .Read("earned_at", out.earned_at)
      .Read("seen", out.seen)
      .ReadWith("period", IntoOptional(out.period));
  return r.status();
}

base::Status DecodeJson(const base::Json& v, BadgeProgress& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("next_level", out.next_level)
      .Read("current", out.current)
      .Read("target", out.target)
      .Read("unit", out.unit);
  return r.status();
}

// The version is read before the lists, so it is already in place when a later member turns out to
// be malformed. Callers can rely on such partial results, as Badges does not clear them.
base::Status DecodeJson(const base::Json& v, BadgesResponse& out) {
  base::JsonReader r(v, kLenient);
  r.Read("catalog_version", out.catalog_version)
      .Read("earned", out.earned)
      .Read("progress", out.progress)
      .Read("evaluated_at", out.evaluated_at);
  return r.status();
}

// Members are added in the order in which they are to be written, and a test compares the exact
// text of a badge; reordering these lines changes the output.
base::Json ToJson(const BadgeLevel& level) {
  base::Json v = base::Json::object();
  v["level"] = level.level;
  v["label"] = level.label;
  v["threshold"] = level.threshold;
  v["unit"] = level.unit;
  v["text"] = level.text;
  return v;
}

base::Json ToJson(const Badge& badge) {
  // Starting from an explicit array makes a badge without levels write [] and not null.
  base::Json levels = base::Json::array();
  for (const BadgeLevel& l : badge.levels) levels.push_back(ToJson(l));
  base::Json v = base::Json::object();
  v["id"] = badge.id;
  v["category"] = badge.category;
  v["name"] = badge.name;
  v["description"] = badge.description;
  v["levels"] = std::move(levels);
  v["icon"] = badge.icon;
  v["hidden_until_earned"] = badge.hidden_until_earned;
  return v;
}

base::Json ToJson(const Catalog& catalog) {
  base::Json categories = base::Json::array();
  for (const BadgeCategory& c : catalog.categories) {
    base::Json category = base::Json::object();
    category["id"] = c.id;
    category["name"] = c.name;
    categories.push_back(std::move(category));
  }
  base::Json badges = base::Json::array();
  for (const Badge& b : catalog.badges) badges.push_back(ToJson(b));
  base::Json v = base::Json::object();
  v["catalog_version"] = catalog.catalog_version;
  v["categories"] = std::move(categories);
  v["badges"] = std::move(badges);
  return v;
}

base::Json ToJson(const EarnedBadge& award) {
  base::Json v = base::Json::object();
  v["id"] = award.id;
  v["level"] = award.level;
  v["earned_at"] = base::FormatRFC3339(award.earned_at);
  v["seen"] = award.seen;
  // Both branches must be base::Json for the conditional to compile; the default-made one is null.
  v["period"] = award.period ? base::Json(*award.period) : base::Json();
  return v;
}

base::Json ToJson(const BadgeProgress& progress) {
  base::Json v = base::Json::object();
  v["id"] = progress.id;
  v["next_level"] = progress.next_level;
  v["current"] = progress.current;
  v["target"] = progress.target;
  v["unit"] = progress.unit;
  return v;
}

base::Json ToJson(const BadgesResponse& badges) {
  base::Json earned = base::Json::array();
  for (const EarnedBadge& e : badges.earned) earned.push_back(ToJson(e));
  base::Json progress = base::Json::array();
  for (const BadgeProgress& p : badges.progress) progress.push_back(ToJson(p));
  base::Json v = base::Json::object();
  v["catalog_version"] = badges.catalog_version;
  v["earned"] = std::move(earned);
  v["progress"] = std::move(progress);
  v["evaluated_at"] = base::FormatRFC3339(badges.evaluated_at);
  return v;
}

base::Result<Catalog> GetCatalog(const Client& client, const base::Context& ctx) {
  Catalog catalog;
  // The request goes through the Client, not a Session, so no sign-in is needed and no token is
  // sent.
  if (auto st = client.Do(ctx, "GET", "/badges/catalog", std::nullopt, Into(catalog), HomePage());
      !st) {
    return base::Fail(st.error());
  }
  // A reply can decode well and still lack its version. It is turned into a failure here even if
  // it lists badges, so callers never get a catalog without a version.
  if (catalog.catalog_version.empty()) {
    return base::Fail(UnreachableError(base::Error("the badge catalog is empty"), HomePage()));
  }
  return catalog;
}

// Fills a record of the caller's instead of returning one, because a Result would hold either the
// error or the data, not both.
base::Status Badges(Session& session, const base::Context& ctx, BadgesResponse& out) {
  return session.Do(ctx, "GET", "/account/badges", std::nullopt, Into(out));
}

base::Status MarkBadgesSeen(Session& session, const base::Context& ctx,
                            const std::vector<std::string>& ids) {
  base::Json body = base::Json::object();
  // An empty list means every award, not none: a caller with nothing to mark must not make this
  // call.
  if (ids.empty()) {
    body["all"] = true;
  } else {
    body["ids"] = ids;
  }
  return session.Do(ctx, "POST", "/account/badges/seen", body, nullptr);
}

base::Result<std::string> IconURL(const Client& client, std::string_view version, int level,
                                  std::string_view format, const Badge& badge) {
  base::CurlUrl u = base::NewCurlUrl();
  if (!u) return base::Fail("libcurl: cannot make a URL handle");
  const std::string base = client.base_url() + "/";
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(base::UrlParseError(base, rc));
  }
  // These must be read before the reference is set, because resolving it overwrites the handle.
  const std::string scheme = base::UrlPart(u.get(), CURLUPART_SCHEME);
  const std::string host = base::UrlPart(u.get(), CURLUPART_HOST);
  const std::string port = base::UrlPart(u.get(), CURLUPART_PORT);

  // The id is escaped as one segment, so a slash in it cannot open a new path level: "a/b" becomes
  // "a%2Fb.svg".
  const std::string ref = !badge.icon.empty()
                              ? badge.icon
                              : "badges/icons/" + base::EscapePathSegment(badge.id) + ".svg";
  // Setting a URL on a handle that already holds one makes libcurl resolve it against the old one;
  // an absolute reference replaces it.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(base::UrlParseError(ref, rc));
  }
  // Compared after resolving, not on the reference's text: "//other.example/x" names no scheme and
  // looks relative, yet changes the host.
  if (base::UrlPart(u.get(), CURLUPART_SCHEME) != scheme ||
      base::UrlPart(u.get(), CURLUPART_HOST) != host ||
      base::UrlPart(u.get(), CURLUPART_PORT) != port) {
    return base::Fail(
        fmt::format("badge icon {} is not on the API server", base::Quote(badge.icon)));
  }

  // The rest is done on the address as text: handing a changed path back to
  // libcurl would rewrite its escapes ("%2F" as "%2f").
  std::string url = base::UrlPart(u.get(), CURLUPART_URL);
  std::string fragment;
  // The fragment is cut off before the query is looked for, since a "?" after the "#" belongs to
  // the fragment.
  if (size_t hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  std::string own_query;
  // With the query gone, url ends with the path, which the test for ".svg" below relies on.
  if (size_t q = url.find('?'); q != std::string::npos) {
    own_query = url.substr(q + 1);
    url.resize(q);
  }
  if (format == "png") {
    if (url.ends_with(".svg")) url.resize(url.size() - 4);
    url += ".png";
  }

  Query query = ParseQuery(own_query);
  if (!version.empty()) {
    auto v = query.find("v");
    // The reference's own version wins if its first value is not empty: "v=3" stays, while "v=" is
    // filled in.
    if (v == query.end() || v->second.empty() || v->second.front().empty()) {
      query["v"] = {std::string(version)};
    }
  }
  // Unlike "v", a level or size in the reference is replaced. At level 0 or below the reference's
  // own level stays.
  if (level > 0) query["level"] = {std::to_string(level)};
  if (format == "png") query["size"] = {"128"};
  if (const std::string encoded = EncodeQuery(query); !encoded.empty()) url += "?" + encoded;
  return url + fragment;
}

base::Result<std::string> GetIcon(const Client& client, const base::Context& ctx,
                                  std::string_view url) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.user_agent = UserAgent();
  req.max_body = kMaxReply;
  req.follow_redirects = true;
  auto resp = client.http().Do(ctx, req);
  if (!resp) return base::Fail(UnreachableError(resp.error(), HomePage()));
  // Tested before the size, so a large error page is reported by its status.
  if (resp->status != 200) {
    return base::Fail(UnreachableError(
        base::Error(fmt::format("HTTP {} for {}", resp->status, url)), HomePage()));
  }
  // A body cut at the cap is not the icon: never pass it on as one.
  if (resp->cut) {
    return base::Fail(UnreachableError(
        base::Error(fmt::format("badge icon {} is larger than 1 MiB", url)), HomePage()));
  }
  // Moved out, since the body may be as large as the cap.
  return std::move(resp->body);
}

}  // namespace zumro::apiv2
