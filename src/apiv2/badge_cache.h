// The badge catalog and the badge icons kept on disk, so that the badge
// pages and the badge watcher's notices reach the account service for the
// catalog about once an hour and for each icon once per catalog edition,
// and still have a catalog when the service cannot be reached.
//
// The folder (paths::Dirs::BadgesCache()) holds
//   catalog.json  {"fetched_at": RFC 3339 in the local zone, "catalog": {...}},
//                 compact, mode 0600
//   icons/        "<edition>_<id>_l<level>.<format>" per icon, edition and id
//                 in their safe form (every run of characters other than
//                 ASCII letters, digits, ".", "_" and "-" as one "_"), 0600
// Folders are made owner-only. Files are written whole through a temporary
// file and a rename (not flushed to disk: the cache can always be fetched
// again), so the app and command processes may share the folder.
//
//   apiv2::BadgeCache cache(session.client(), dirs.BadgesCache());
//   auto catalog = cache.Catalog(ctx, badges.catalog_version);
//   auto svg = cache.Icon(ctx, "uploader", 2, "svg", *catalog);
//
// Thread-safe: Catalog serialises its callers with a mutex held across the
// fetch; Icon takes none (two calls for one icon may both fetch it, and each
// write replaces the file whole).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "apiv2/badges.h"
#include "apiv2/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zumro::apiv2 {

class BadgeCache {
 public:
  // A copy is fresh below this age, and when at most kAhead in the future.
  static constexpr base::Duration kFresh = std::chrono::hours(1);
  static constexpr base::Duration kAhead = std::chrono::minutes(1);

  // clock: the wall clock when null.
  BadgeCache(Client client, std::string dir, base::Clock* clock = nullptr);
  BadgeCache(const BadgeCache&) = delete;
  BadgeCache& operator=(const BadgeCache&) = delete;

  // The catalog in the edition wanted ("" for any): the copy on disk while
  // it is fresh and of that edition, else a fetched one (saved, and returned
  // also when its edition is another; icons of other editions are removed
  // when it replaces a copy of another edition). When the fetch fails, a
  // copy of any age or edition without an error; with none, the fetch's
  // error.
  base::Result<apiv2::Catalog> Catalog(const base::Context& ctx, std::string_view wanted);

  // The bytes of a badge's icon ("svg" or "png") for the catalog's edition:
  // from disk when there and not empty, else downloaded (IconURL, GetIcon)
  // and saved.
  //   "unknown badge \"<id>\"": the catalog has no such badge.
  //   "badge icon <id> is not an SVG image": an "svg" without "<svg" in its
  //   first 2048 bytes; nothing is saved.
  //   The errors of IconURL and GetIcon, unchanged.
  base::Result<std::string> Icon(const base::Context& ctx, std::string_view id, int level,
                                 std::string_view format, const apiv2::Catalog& catalog);

  const std::string& dir() const { return dir_; }

  // The safe form of an edition or a badge id in file names.
  static std::string SafeName(std::string_view s);

 private:
  base::Time Now() const;
  std::string CatalogFile() const;
  std::string IconFile(std::string_view edition, std::string_view id, int level,
                       std::string_view format) const;
  // Removes every icon whose name does not begin with the edition's safe
  // form and "_"; failures are ignored.
  void PruneIcons(std::string_view edition) const;

  const Client client_;
  const std::string dir_;
  base::Clock* const clock_;
  std::mutex mu_;
};

}  // namespace zumro::apiv2
