/*
 * Answers from files under dir_ first and from the account service second, saving what it
 * downloads. Catalog judges the saved copy by age and edition, fetches when it does not qualify,
 * falls back to it when the fetch fails, and clears out old icons when the edition changes. Icon
 * takes the catalog from its caller and uses its edition in the file name, so a new edition leads
 * to new downloads. Saving is best effort: a failed write is ignored and the fetched data is still
 * returned.
 */
#include "apiv2/badge_cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/slashpath.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

// How far into an SVG download "<svg" must begin.
constexpr size_t kSvgSniff = 2048;

// Plain ASCII ranges keep the result independent of the locale, and bytes outside ASCII match none
// of them. A slash is refused too, so an id cannot add a folder level.
bool IsSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The cache's own writer: an exclusive temporary file beside path (mode
// 0600), the bytes, then a rename over path. Not flushed to disk; the
// folder must exist.
base::Status WriteAtomic(const std::string& path, std::string_view data) {
  // The temporary file lies in the target's own folder because a rename cannot cross file systems.
  // Any failure before the rename leaves the old file at path as it was.
  base::Result<base::TempFile> temp =
      base::TempFile::Create(base::SlashDir(path), "." + base::SlashBase(path) + ".tmp");
  if (!temp) return base::Fail(temp.error());
  if (base::Status st = temp->Write(data); !st) return st;
  if (base::Status st = temp->Close(); !st) return st;
  return temp->RenameTo(path);
}

// What catalog.json holds.
struct CachedCatalog {
  base::Time fetched_at;
  apiv2::Catalog catalog;
};
base::Status DecodeJson(const base::Json& v, CachedCatalog& out) {
  base::JsonReader r(v);
  r.Read("fetched_at", out.fetched_at).Read("catalog", out.catalog);
  return r.status();
}

}  // namespace

BadgeCache::BadgeCache(Client client, std::string dir, base::Clock* clock)
    : client_(std::move(client)), dir_(std::move(dir)), clock_(clock) {}

base::Time BadgeCache::Now() const { return clock_ != nullptr ? clock_->Now() : base::Now(); }

// For example "a/b  c" becomes "a_b_c", the two spaces giving one "_". An underscore in the input
// is kept and ends the run, so "a_ b" becomes "a__b".
std::string BadgeCache::SafeName(std::string_view s) {
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (IsSafe(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

std::string BadgeCache::CatalogFile() const { return dir_ + "/catalog.json"; }

std::string BadgeCache::IconFile(std::string_view edition, std::string_view id, int level,
                                 std::string_view format) const {
  return fmt::format("{}/icons/{}_{}_l{}.{}", dir_, SafeName(edition), SafeName(id), level, format);
}

void BadgeCache::PruneIcons(std::string_view edition) const {
  // The trailing "_" keeps edition "7" from matching the icons of edition "70".
  const std::string prefix = SafeName(edition) + "_";
  std::error_code ec;
  // Paths are collected first, since it is unspecified whether a directory iterator notices
  // entries removed while it runs. A missing icons folder just gives an empty loop.
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/icons", ec)) {
    if (!entry.path().filename().native().starts_with(prefix)) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) std::filesystem::remove(path, ec);
}

base::Result<apiv2::Catalog> BadgeCache::Catalog(const base::Context& ctx,
                                                 std::string_view wanted) {
  // A caller that waited here reads the file its predecessor wrote, and so usually needs no fetch
  // of its own.
  std::lock_guard lock(mu_);
  // Stays empty when the file is missing, does not parse or names no edition; there is then no
  // fallback and no pruning below.
  std::optional<CachedCatalog> cached;
  if (auto text = base::ReadFile(CatalogFile()); text) {
    if (auto v = base::ParseJson(*text); v) {
      CachedCatalog c;
      if (DecodeJson(*v, c) && !c.catalog.catalog_version.empty()) cached = std::move(c);
    }
  }
  const base::Time now = Now();
  // A copy fetched at 12:00 serves until just before 13:00. If the clock is set back, it serves
  // only while the time is later than 11:59, so a wrong future time cannot keep it fresh for long.
  if (cached && now.Sub(cached->fetched_at) < kFresh && now > cached->fetched_at.Add(-kAhead) &&
      (wanted.empty() || wanted == cached->catalog.catalog_version)) {
    return std::move(cached->catalog);
  }

  auto fetched = GetCatalog(client_, ctx);
  if (!fetched) {
    if (cached) return std::move(cached->catalog);
    return fetched;
  }
  if (base::MkdirAll(dir_, 0700)) {
    base::Json file = base::Json::object();
    // The clock is read again, so the copy's age counts from after the fetch and not from before
    // it.
    file["fetched_at"] = base::FormatRFC3339(base::InLocalZone(Now()));
    file["catalog"] = ToJson(*fetched);
    if (auto text = base::EncodeJson(file); text) (void)WriteAtomic(CatalogFile(), *text);
  }
  // Compares with the edition actually fetched, not the wanted one, which the service may not
  // have.
  if (cached && cached->catalog.catalog_version != fetched->catalog_version) {
    PruneIcons(fetched->catalog_version);
  }
  return fetched;
}

base::Result<std::string> BadgeCache::Icon(const base::Context& ctx, std::string_view id, int level,
                                           std::string_view format, const apiv2::Catalog& catalog) {
  const Badge* badge = catalog.FindBadge(id);
  if (badge == nullptr) return base::Fail("unknown badge " + base::Quote(id));
  const std::string file = IconFile(catalog.catalog_version, id, level, format);
  if (auto bytes = base::ReadFile(file); bytes && !bytes->empty()) return std::move(*bytes);

  auto url = IconURL(client_, catalog.catalog_version, level, format, *badge);
  if (!url) return base::Fail(url.error());
  auto bytes = GetIcon(client_, ctx, *url);
  if (!bytes) return bytes;
  // This must precede the write, or a web page sent in place of an icon would be served from disk
  // from then on. substr copes with bodies shorter than the limit.
  if (format == "svg" &&
      std::string_view(*bytes).substr(0, kSvgSniff).find("<svg") == std::string_view::npos) {
    return base::Fail(fmt::format("badge icon {} is not an SVG image", id));
  }
  if (base::MkdirAll(dir_ + "/icons", 0700)) (void)WriteAtomic(file, *bytes);
  return bytes;
}

}  // namespace zumro::apiv2
