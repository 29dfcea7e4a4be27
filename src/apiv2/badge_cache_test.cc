/*
 * Runs BadgeCache against a test account service, a clock set by hand and a temporary folder. Most
 * checks count the requests the service received, which shows whether an answer came from disk,
 * and then look at the file names, modes and contents left behind. Tests damage or add files
 * directly in the cache folder to reach the cases the cache itself would not produce.
 */
#include "apiv2/badge_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/file.h"
#include "base/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;
using testing::ScopedTZ;

// The slash in "up/loader" exercises both the URL escaping and the file name form; "gold" is a
// badge without a name.
base::Json CatalogJson(std::string_view edition) {
  return {{"catalog_version", edition},
          {"categories", base::Json::array()},
          {"badges", {{{"id", "up/loader"}, {"name", "Uploader"}}, {{"id", "gold"}}}}};
}

// Sorted because directory order is unspecified. A missing folder gives an empty list.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename());
  }
  std::ranges::sort(out);
  return out;
}

// Returns the permission bits without the file type, and -1 for a missing file, which matches no
// expected mode.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// service_, ctx_ and clock_ come from the base class, whose SetUp must run before the cache is
// built from them.
class BadgeCacheTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    service_.SetBadgeCatalog(CatalogJson("7"));
    cache_ = std::make_unique<BadgeCache>(New(service_.BaseURL()), dir_, &clock_);
  }
  size_t Fetches() const { return service_.Count("GET", "/badges/catalog"); }
  void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  base::testing::TempDir tmp_;
  // Neither level exists yet, so the cache has to create the parent folder as well. tmp_ must be
  // declared first, since this initialiser uses it.
  const std::string dir_ = tmp_.Join("cache/badges");
  std::unique_ptr<BadgeCache> cache_;
};

TEST_F(BadgeCacheTest, FreshForAnHourAndAMinuteAhead) {
  // POSIX zone strings count westwards, so "XYZ-2" lies two hours east of UTC and gives "+02:00".
  ScopedTZ tz("XYZ-2");
  auto catalog = cache_->Catalog(ctx_, "7");
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->catalog_version, "7");
  EXPECT_EQ(Fetches(), 1u);

  // Compact, the fetch time with the local offset, owner-only.
  auto text = base::ReadFile(dir_ + "/catalog.json");
  ASSERT_TRUE(text);
  const std::string at = base::FormatRFC3339(clock_.Now().WithOffset(2 * 3600));
  EXPECT_TRUE(
      text->starts_with(R"({"fetched_at":")" + at + R"(","catalog":{"catalog_version":"7",)"))
      << *text;
  EXPECT_TRUE(at.ends_with("+02:00")) << at;
  EXPECT_EQ(ModeOf(dir_ + "/catalog.json"), 0600);
  EXPECT_EQ(ModeOf(dir_), 0700);
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"catalog.json"}));

  const base::Time fetched = clock_.Now();
  // At 59 minutes both the matching edition and "any" are served from disk. One minute later the
  // age equals kFresh, which no longer counts as fresh.
  clock_.Advance(59min);
  ASSERT_TRUE(cache_->Catalog(ctx_, "7"));
  ASSERT_TRUE(cache_->Catalog(ctx_, ""));
  EXPECT_EQ(Fetches(), 1u);
  clock_.Advance(1min);
  ASSERT_TRUE(cache_->Catalog(ctx_, "7"));
  EXPECT_EQ(Fetches(), 2u);

  // A copy from 30 s ahead of the clock is fresh, from 2 minutes ahead not.
  const base::Time refetched = clock_.Now();
  clock_.Set(refetched.Add(-30s));
  ASSERT_TRUE(cache_->Catalog(ctx_, "7"));
  EXPECT_EQ(Fetches(), 2u);
  clock_.Set(refetched.Add(-2min));
  ASSERT_TRUE(cache_->Catalog(ctx_, "7"));
  EXPECT_EQ(Fetches(), 3u);
  (void)fetched;
}

// The wanted edition decides whether to fetch, never whether the call succeeds: a catalog of
// another edition is returned without an error, from the service or from disk.
TEST_F(BadgeCacheTest, EditionsAndAServiceOutOfReach) {
  ASSERT_TRUE(cache_->Catalog(ctx_, "7"));
  // Another edition is fetched; the service still answers 7, so every call
  // asks again and returns what it got.
  for (int i = 0; i < 2; ++i) {
    auto catalog = cache_->Catalog(ctx_, "8");
    ASSERT_TRUE(catalog) << catalog.error().Text();
    EXPECT_EQ(catalog->catalog_version, "7");
  }
  // One fetch for the first call and one for each request for "8", although the copy of "7" was
  // still fresh.
  EXPECT_EQ(Fetches(), 3u);

  // Down: the copy of another edition, without an error, at any age.
  service_.Script("GET", "/badges/catalog", AccountService::ProblemReply(503, "unavailable"));
  // Thirty days is far beyond kFresh, so this answer can only come from the fallback.
  clock_.Advance(24h * 30);
  auto catalog = cache_->Catalog(ctx_, "8");
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->catalog_version, "7");
  EXPECT_EQ(catalog->badges.at(0).id, "up/loader");

  // Without a usable copy, the fetch's error.
  for (std::string_view bad : {"", "{", R"({"fetched_at":"2020-01-01T00:00:00Z","catalog":{}})",
                               R"({"catalog":{"catalog_version":"","badges":[]}})"}) {
    SCOPED_TRACE(bad);
    // The four contents are an empty file, cut-off JSON, a catalog without an edition, and an
    // empty edition with no fetch time. Each counts as no copy, and the service still answers 503,
    // so the error has to surface.
    WriteFile(dir_ + "/catalog.json", bad);
    catalog = cache_->Catalog(ctx_, "");
    ASSERT_FALSE(catalog);
    EXPECT_NE(base::As<Unreachable>(catalog.error()), nullptr) << catalog.error().Text();
  }
  std::filesystem::remove(dir_ + "/catalog.json");
  catalog = cache_->Catalog(ctx_, "");
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(IsCode(catalog.error(), "unavailable"));
}

TEST_F(BadgeCacheTest, ANewEditionPrunesTheIconsOfOthers) {
  // Without a usable copy nothing is pruned.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/icons", 0700));
  // Only the second name begins with "1.0_beta_". The next two share "1.0_beta" but not the
  // underscore after it, and "old.png" names no edition.
  for (const char* name : {"7_gold_l1.svg", "1.0_beta_gold_l1.svg", "1.0_beta2_gold_l1.svg",
                           "1.0_betagold_l1.svg", "old.png"}) {
    WriteFile(dir_ + "/icons/" + name, "x");
  }
  // There is no earlier catalog to compare with, so all five files stay, even those of other
  // editions.
  ASSERT_TRUE(cache_->Catalog(ctx_, ""));
  EXPECT_EQ(Files(dir_ + "/icons").size(), 5u);

  // The saved copy is still fresh, but asking for the new edition forces a fetch, and the change
  // from "7" starts the pruning.
  service_.SetBadgeCatalog(CatalogJson("1.0 beta"));
  auto catalog = cache_->Catalog(ctx_, "1.0 beta");
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(Files(dir_ + "/icons"), (std::vector<std::string>{"1.0_beta_gold_l1.svg"}));

  // The same edition again prunes nothing.
  WriteFile(dir_ + "/icons/other.svg", "x");
  // Two hours make the copy stale, so a fetch does happen; as it brings the same edition,
  // "other.svg" survives beside the kept icon.
  clock_.Advance(2h);
  ASSERT_TRUE(cache_->Catalog(ctx_, ""));
  EXPECT_EQ(Files(dir_ + "/icons").size(), 2u);
  EXPECT_EQ(BadgeCache::SafeName("1.0 beta"), "1.0_beta");
  // The two bytes of the accented letter form one run and give one "_", as do the two spaces.
  EXPECT_EQ(BadgeCache::SafeName("a/b  c\xc3\xa9-d_e.f"), "a_b_c_-d_e.f");
}

// Edition, id, level and format all go into the file name, so each combination is downloaded once
// and then read from disk.
TEST_F(BadgeCacheTest, IconsOncePerEditionLevelAndFormat) {
  auto catalog = cache_->Catalog(ctx_, "");
  ASSERT_TRUE(catalog);
  service_.SetBadgeIcon("up/loader", "svg", "<svg>1</svg>");
  service_.SetBadgeIcon("up/loader", "png", "PNG");
  // The slash in the id is sent as %2F so that the id stays one path segment. The level is not
  // part of this path, so both levels add to the same count.
  const std::string path = "/badges/icons/up%2Floader.svg";
  for (int i = 0; i < 3; ++i) {
    auto svg = cache_->Icon(ctx_, "up/loader", 1, "svg", *catalog);
    ASSERT_TRUE(svg) << svg.error().Text();
    EXPECT_EQ(*svg, "<svg>1</svg>");
  }
  EXPECT_EQ(service_.Count("GET", path), 1u);
  ASSERT_TRUE(cache_->Icon(ctx_, "up/loader", 2, "svg", *catalog));
  ASSERT_TRUE(cache_->Icon(ctx_, "up/loader", 2, "png", *catalog));
  ASSERT_TRUE(cache_->Icon(ctx_, "up/loader", 2, "png", *catalog));
  EXPECT_EQ(service_.Count("GET", path), 2u);
  EXPECT_EQ(service_.Count("GET", "/badges/icons/up%2Floader.png"), 1u);
  EXPECT_EQ(
      Files(dir_ + "/icons"),
      (std::vector<std::string>{"7_up_loader_l1.svg", "7_up_loader_l2.png", "7_up_loader_l2.svg"}));
  EXPECT_EQ(ModeOf(dir_ + "/icons/7_up_loader_l1.svg"), 0600);
  EXPECT_EQ(ModeOf(dir_ + "/icons"), 0700);

  // An empty file counts as missing.
  WriteFile(dir_ + "/icons/7_up_loader_l1.svg", "");
  ASSERT_TRUE(cache_->Icon(ctx_, "up/loader", 1, "svg", *catalog));
  // Two downloads for levels 1 and 2, and a third to replace the emptied file.
  EXPECT_EQ(service_.Count("GET", path), 3u);

  auto unknown = cache_->Icon(ctx_, "x", 1, "svg", *catalog);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(unknown badge "x")");
}

TEST_F(BadgeCacheTest, WhatIsNotAnIconIsNotKept) {
  auto catalog = cache_->Catalog(ctx_, "");
  ASSERT_TRUE(catalog);
  // "<svg" starting at byte 2045 lies within the first 2048 bytes; at 2046 not.
  service_.SetBadgeIcon("gold", "svg", std::string(2044, ' ') + "<svg/>");
  auto svg = cache_->Icon(ctx_, "gold", 1, "svg", *catalog);
  ASSERT_TRUE(svg) << svg.error().Text();
  service_.SetBadgeIcon("gold", "svg", std::string(2045, ' ') + "<svg/>");
  // Level 2 is asked for because the level 1 icon is now on disk and would be returned without a
  // download.
  svg = cache_->Icon(ctx_, "gold", 2, "svg", *catalog);
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().Text(), "badge icon gold is not an SVG image");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/icons/7_gold_l2.svg"));

  // Beyond 1 MiB: refused, and nothing is kept.
  service_.SetBadgeIcon("gold", "png", std::string(kMaxReply + 10, 'p'));
  auto png = cache_->Icon(ctx_, "gold", 1, "png", *catalog);
  ASSERT_FALSE(png);
  EXPECT_NE(base::As<Unreachable>(png.error()), nullptr);
  EXPECT_TRUE(png.error().Text().contains("is larger than 1 MiB")) << png.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/icons/7_gold_l1.png"));
  // Asking again must reach the service a second time, which shows the refused icon was not
  // stored.
  png = cache_->Icon(ctx_, "gold", 1, "png", *catalog);
  EXPECT_FALSE(png);
  EXPECT_EQ(service_.Count("GET", "/badges/icons/gold.png"), 2u);
  // The listing would also show a temporary file left behind by a refused download.
  EXPECT_EQ(Files(dir_ + "/icons"), (std::vector<std::string>{"7_gold_l1.svg"}));
}

}  // namespace
}  // namespace zumro::apiv2
