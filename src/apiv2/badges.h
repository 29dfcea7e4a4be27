// Badges: achievements the account service awards, with one or more levels,
// measured in an amount (gigabytes, dollars, bytes, a count, weeks, years) or
// as a plain yes/no flag. The records as they travel, the small lookups on
// them, and the calls:
//
//   GET  /badges/catalog       -> Catalog          no sign-in; only BadgeCache asks
//   GET  /account/badges       -> BadgesResponse
//   POST /account/badges/seen  {"ids": [...]} or {"all": true}
//   GET  <IconURL>             -> the icon's bytes  no sign-in; only BadgeCache asks
//
// The catalog and the icons are kept on disk by BadgeCache (badge_cache.h);
// what is shown of a badge is badge_views.h.
//
//   BadgesResponse badges;
//   if (auto st = apiv2::Badges(session, ctx, badges); !st) ...
//   auto catalog = cache.Catalog(ctx, badges.catalog_version);
//   for (const EarnedBadge& e : badges.Unseen()) ...
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::apiv2 {

// One level of a badge.
struct BadgeLevel {
  int level = 0;          // "level"
  std::string label{};    // "label": its own name; may be empty
  int64_t threshold = 0;  // "threshold": the amount that earns it
  std::string unit{};     // "unit": of the threshold (FormatAmount)
  std::string text{};     // "text": what it is for

  friend bool operator==(const BadgeLevel&, const BadgeLevel&) = default;
};

// One badge of the catalog.
struct Badge {
  std::string id{};                  // "id": awards and progress name it
  std::string category{};            // "category": a BadgeCategory's id
  std::string name{};                // "name": may be empty (the id is shown then)
  std::string description{};         // "description"
  std::vector<BadgeLevel> levels{};  // "levels"
  std::string icon{};                // "icon": a reference from the API's base; "" the default
  bool hidden_until_earned = false;  // "hidden_until_earned"

  // The level's name: "" for a badge with fewer than two levels; else the
  // first such level's own label when it has one, else "Bronze", "Silver",
  // "Gold", "Platinum", "Diamond" for 1 to 5, else "Level <n>".
  std::string LevelLabel(int level) const;
  // The text of the first such level, "" when there is none.
  std::string LevelText(int level) const;

  friend bool operator==(const Badge&, const Badge&) = default;
};

struct BadgeCategory {
  std::string id{};    // "id"
  std::string name{};  // "name"

  friend bool operator==(const BadgeCategory&, const BadgeCategory&) = default;
};

// The badge catalog: every badge, in the order shown.
struct Catalog {
  std::string catalog_version{};            // "catalog_version": never empty when usable
  std::vector<BadgeCategory> categories{};  // "categories"
  std::vector<Badge> badges{};              // "badges"

  // The first badge with this id, or null.
  const Badge* FindBadge(std::string_view id) const;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// One award.
struct EarnedBadge {
  std::string id{};                     // "id": the badge
  int level = 0;                        // "level"
  base::Time earned_at{};               // "earned_at"
  bool seen = false;                    // "seen": the user has been told
  std::optional<std::string> period{};  // "period": as "2025-03", or null

  friend bool operator==(const EarnedBadge&, const EarnedBadge&) = default;
};

// Progress towards a badge's next level.
struct BadgeProgress {
  std::string id{};     // "id": the badge
  int next_level = 0;   // "next_level"
  int64_t current = 0;  // "current": the amount reached
  int64_t target = 0;   // "target": the amount of the next level
  std::string unit{};   // "unit": of both; "flag" for a yes/no badge

  // current / target clamped into 0..1; 0 for a target of 0 or less.
  double Fraction() const;

  friend bool operator==(const BadgeProgress&, const BadgeProgress&) = default;
};

// The account's awards and progress.
struct BadgesResponse {
  std::string catalog_version{};          // "catalog_version": the edition they refer to
  std::vector<EarnedBadge> earned{};      // "earned": a badge may come several times
  std::vector<BadgeProgress> progress{};  // "progress"
  base::Time evaluated_at{};              // "evaluated_at"

  // The awards not seen yet, in their order.
  std::vector<EarnedBadge> Unseen() const;

  friend bool operator==(const BadgesResponse&, const BadgesResponse&) = default;
};

// The records from JSON, leniently (as plans.h reads its records); lists
// that are absent or null are empty.
base::Status DecodeJson(const base::Json& v, BadgeLevel& out);
base::Status DecodeJson(const base::Json& v, Badge& out);
base::Status DecodeJson(const base::Json& v, BadgeCategory& out);
base::Status DecodeJson(const base::Json& v, Catalog& out);
base::Status DecodeJson(const base::Json& v, EarnedBadge& out);
base::Status DecodeJson(const base::Json& v, BadgeProgress& out);
base::Status DecodeJson(const base::Json& v, BadgesResponse& out);

// The JSON forms, members in the order above; a missing period is null.
base::Json ToJson(const BadgeLevel& level);
base::Json ToJson(const Badge& badge);
base::Json ToJson(const Catalog& catalog);
base::Json ToJson(const EarnedBadge& award);
base::Json ToJson(const BadgeProgress& progress);
base::Json ToJson(const BadgesResponse& badges);

// GET /badges/catalog, without a token; the dashboard's home page is the
// fallback. An empty "catalog_version" is the Unreachable "the badge catalog
// is empty".
base::Result<Catalog> GetCatalog(const Client& client, const base::Context& ctx);

// GET /account/badges into out: what was decoded stays there beside the
// error.
base::Status Badges(Session& session, const base::Context& ctx, BadgesResponse& out);

// POST /account/badges/seen: {"ids": ids} in their order, or {"all": true}
// for an empty list (every award).
base::Status MarkBadgesSeen(Session& session, const base::Context& ctx,
                            const std::vector<std::string>& ids);

// The address of a badge's icon: its icon reference (else "badges/icons/" +
// the id as one escaped segment + ".svg") resolved against the API's base +
// "/". One on another scheme, host or port is refused with "badge icon
// \"<icon>\" is not on the API server". For "png" a final ".svg" of the path
// becomes ".png" (".png" is added when there is none). The query keeps the
// reference's own pairs and sets "v" to version (unless the reference has a
// "v" of its own), "level" above 0 and "size" 128 for "png"; keys sorted.
base::Result<std::string> IconURL(const Client& client, std::string_view version, int level,
                                  std::string_view format, const Badge& badge);

// Downloads one icon: GET url with the User-Agent and no other header, under
// the client's time limit. Failures are Unreachables naming the dashboard's
// home page: the transport's, "HTTP <status> for <url>" for a status other
// than 200, and "badge icon <url> is larger than 1 MiB" for a body beyond
// 1 MiB (never cut short and passed on as the icon).
base::Result<std::string> GetIcon(const Client& client, const base::Context& ctx,
                                  std::string_view url);

}  // namespace zumro::apiv2
