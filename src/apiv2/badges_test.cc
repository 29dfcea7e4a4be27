#include "apiv2/badges.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;

// Each level gets a text that carries its number, so a lookup that hits the wrong level shows.
// Labels stay empty until a test sets them.
Badge Leveled(int n) {
  Badge b{.id = "b"};
  for (int i = 1; i <= n; ++i)
    b.levels.push_back({.level = i, .text = "text " + std::to_string(i)});
  return b;
}

TEST(BadgeTest, LevelLabel) {
  Badge one = Leveled(1);
  // Set to prove that it is ignored: a badge with one level has no level name, whichever level is
  // asked for.
  one.levels[0].label = "Own";
  Badge three = Leveled(3);
  three.levels[1].label = "Silver+";
  const struct {
    // A reference, so the table copies no badge; one and three must outlive it.
    const Badge& badge;
    int level;
    const char* want;
  } kCases[] = {
      {one, 1, ""},          {one, 7, ""},
      {three, 1, "Bronze"},  {three, 2, "Silver+"},
      {three, 3, "Gold"},    {three, 4, "Platinum"},
      {three, 5, "Diamond"}, {three, 6, "Level 6"},
      {three, 0, "Level 0"}, {three, -1, "Level -1"},
  };
  // Only level 2 has its own label. Levels 4 and 5 are not in the badge but still get their
  // built-in names, and numbers outside 1 to 5 are spelled out.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.badge.LevelLabel(c.level), c.want) << c.badge.levels.size() << " " << c.level;
  }
  EXPECT_EQ(three.LevelText(2), "text 2");
  EXPECT_EQ(three.LevelText(9), "");
}

TEST(BadgeTest, FractionAndUnseen) {
  // Besides the plain 3/10, the cases cover a target of 0 and of -1, which both give 0, and values
  // beyond the range: 11/10 is held at 1 and -3/10 at 0.
  const struct {
    int64_t current, target;
    double want;
  } kCases[] = {{3, 10, 0.3}, {0, 0, 0}, {5, -1, 0}, {11, 10, 1}, {-3, 10, 0}, {10, 10, 1}};
  for (const auto& c : kCases) {
    // The extra parentheses are needed: commas inside braces would otherwise split the expression
    // into several macro arguments.
    EXPECT_DOUBLE_EQ((BadgeProgress{.current = c.current, .target = c.target}.Fraction()), c.want)
        << c.current << "/" << c.target;
  }
  BadgesResponse r{
      .earned = {{.id = "a", .seen = true}, {.id = "b"}, {.id = "c", .seen = true}, {.id = "d"}}};
  // Whole records are compared, so order and every other field count, not just the ids.
  EXPECT_EQ(r.Unseen(), (std::vector<EarnedBadge>{{.id = "b"}, {.id = "d"}}));
  // The loop variable must be a reference, or only copies would be marked and r would stay
  // unchanged.
  for (auto& e : r.earned) e.seen = true;
  EXPECT_TRUE(r.Unseen().empty());
}

// Covers null lists, absent members and a repeated id in one catalog.
TEST(BadgeTest, DecodingAndCatalogLookup) {
  auto v = base::ParseJson(R"({"catalog_version":"7","categories":null,"badges":[
      {"id":"x","levels":null},{"id":"y","name":"Why","levels":[{"level":1,"threshold":5}]},
      {"id":"x","name":"second x"}]})");
  ASSERT_TRUE(v);
  Catalog c;
  ASSERT_TRUE(DecodeJson(*v, c));
  EXPECT_TRUE(c.categories.empty());
  ASSERT_EQ(c.badges.size(), 3u);
  EXPECT_TRUE(c.badges[0].levels.empty());
  ASSERT_NE(c.FindBadge("x"), nullptr);
  // Two badges share the id "x". The empty name shows that the first was found, as the later one
  // is called "second x".
  EXPECT_EQ(c.FindBadge("x")->name, "");
  EXPECT_EQ(c.FindBadge("y")->levels.at(0).threshold, 5);
  EXPECT_EQ(c.FindBadge("z"), nullptr);
  Catalog back;
  // The round trip writes out members the source left away, such as "icon", with their default
  // values; the records must still be equal.
  ASSERT_TRUE(DecodeJson(ToJson(c), back));
  EXPECT_EQ(back, c);

  // The first award has a null period and no date, the second has both. The missing "progress"
  // must decode to an empty list.
  v = base::ParseJson(R"({"earned":[{"id":"m","level":1,"period":null},
      {"id":"m","level":1,"period":"2025-03","earned_at":"2025-03-31T10:00:00Z"}]})");
  BadgesResponse r;
  ASSERT_TRUE(DecodeJson(*v, r));
  EXPECT_FALSE(r.earned[0].period);
  EXPECT_EQ(r.earned[1].period, "2025-03");
  EXPECT_TRUE(r.progress.empty());
}

class BadgeCallsTest : public testing::StandInTest {};

TEST_F(BadgeCallsTest, CatalogWithoutSignIn) {
  service_.SetBadgeCatalog({{"catalog_version", "7"}, {"badges", {{{"id", "x"}}}}});
  auto catalog = GetCatalog(New(service_.BaseURL()), ctx_);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->catalog_version, "7");
  // Looks at the request as received by the service, which shows that no token went along.
  EXPECT_FALSE(Sent("GET", "/badges/catalog").at(0).headers.Has("Authorization"));

  // The badge list is still filled here, so it is the empty version alone that makes the call
  // fail.
  service_.SetBadgeCatalog({{"catalog_version", ""}, {"badges", {{{"id", "x"}}}}});
  catalog = GetCatalog(New(service_.BaseURL()), ctx_);
  ASSERT_FALSE(catalog);
  const auto* u = base::As<Unreachable>(catalog.error());
  ASSERT_NE(u, nullptr) << catalog.error().Text();
  EXPECT_EQ(u->err.Text(), "the badge catalog is empty");
  EXPECT_EQ(u->fallback, HomePage());
}

TEST_F(BadgeCallsTest, BadgesAndMarkingThemSeen) {
  // Unlike the catalog, these calls need a session, and the awards below are stored for the
  // account it uses.
  Session session(Config());
  service_.SetBadges(kEmail, *base::ParseJson(R"({"catalog_version":"7","earned":[
      {"id":"a","level":1,"seen":false},{"id":"b","level":2,"seen":false},
      {"id":"c","level":1,"seen":false}],"progress":[{"id":"a","next_level":2,"current":1,
      "target":2,"unit":"count"}],"evaluated_at":"2026-01-01T00:00:00Z"})"));
  BadgesResponse r;
  ASSERT_TRUE(Badges(session, ctx_, r));
  EXPECT_EQ(r.catalog_version, "7");
  EXPECT_EQ(r.Unseen().size(), 3u);
  EXPECT_EQ(r.progress.at(0).unit, "count");

  // The ids are given out of the awards' order, so that the body check further down can tell
  // whether the caller's order is kept.
  ASSERT_TRUE(MarkBadgesSeen(session, ctx_, {"c", "a"}));
  // Cleared before each fetch, so that nothing left from the previous answer can pass for new
  // data.
  r = {};
  ASSERT_TRUE(Badges(session, ctx_, r));
  ASSERT_EQ(r.Unseen().size(), 1u);
  EXPECT_EQ(r.Unseen()[0].id, "b");
  // The braces make an empty list, which stands for all awards: b, the last one unseen, is marked
  // without being named.
  ASSERT_TRUE(MarkBadgesSeen(session, ctx_, {}));
  r = {};
  ASSERT_TRUE(Badges(session, ctx_, r));
  EXPECT_TRUE(r.Unseen().empty());
  const auto sent = Sent("POST", "/account/badges/seen");
  ASSERT_EQ(sent.size(), 2u);
  // Bodies are compared as text: a request carries either "ids" or "all", never both.
  EXPECT_EQ(sent[0].body, R"({"ids":["c","a"]})");
  EXPECT_EQ(sent[1].body, R"({"all":true})");

  // What was decoded stays beside the error.
  service_.Script("GET", "/account/badges",
                  Reply::Json(200, R"({"catalog_version":"8","earned":"broken"})"), 1);
  r = {};
  // The reply has status 200, but "earned" is a string where a list belongs, so it is the decoding
  // that fails. The version read before it must survive.
  auto st = Badges(session, ctx_, r);
  ASSERT_FALSE(st);
  EXPECT_NE(base::As<Unreachable>(st.error()), nullptr);
  EXPECT_EQ(r.catalog_version, "8");
}

TEST(IconURLTest, References) {
  // The base has a path of its own, which makes the difference visible between "icons/gold.svg",
  // kept under /v2, and "/static/gold.svg", taken from the root.
  const Client client = New("https://api.example/v2");
  // The defaults let a case name only what it varies. In the case with its own v,
  // "v=3&b=x+y&a=1&a=0" gains level=1, ignores version 7 and comes out sorted by key, with the two
  // values of a still in order. The refused references each change one part of the server's
  // address, or name another host without a scheme.
  const struct {
    const char* name;
    std::string icon{};
    std::string id = "gold";
    std::string version{};
    int level = 0;
    std::string format = "svg";
    std::string want{};  // or the error text
    bool ok = true;
  } kCases[] = {
      {.name = "default place",
       .id = "up/load er",
       .want = "https://api.example/v2/badges/icons/up%2Fload%20er.svg"},
      {.name = "png of an svg reference",
       .icon = "icons/gold.svg",
       .version = "7",
       .level = 2,
       .format = "png",
       .want = "https://api.example/v2/icons/gold.png?level=2&size=128&v=7"},
      {.name = "png of the default place keeps the escaped slash",
       .id = "a/b",
       .format = "png",
       .want = "https://api.example/v2/badges/icons/a%2Fb.png?size=128"},
      {.name = "png without .svg",
       .icon = "icons/gold",
       .format = "png",
       .want = "https://api.example/v2/icons/gold.png?size=128"},
      {.name = "its own v stays",
       .icon = "icons/gold.svg?v=3&b=x+y&a=1&a=0",
       .version = "7",
       .level = 1,
       .want = "https://api.example/v2/icons/gold.svg?a=1&a=0&b=x+y&level=1&v=3"},
      {.name = "an empty v is set",
       .icon = "icons/gold.svg?v=",
       .version = "7",
       .want = "https://api.example/v2/icons/gold.svg?v=7"},
      {.name = "absolute path",
       .icon = "/static/gold.svg",
       .want = "https://api.example/static/gold.svg"},
      {.name = "same server, absolute",
       .icon = "https://api.example/x/gold.svg",
       .want = "https://api.example/x/gold.svg"},
      {.name = "another host",
       .icon = "https://evil.example/gold.svg",
       .want = R"(badge icon "https://evil.example/gold.svg" is not on the API server)",
       .ok = false},
      {.name = "another scheme",
       .icon = "http://api.example/gold.svg",
       .want = R"(badge icon "http://api.example/gold.svg" is not on the API server)",
       .ok = false},
      {.name = "another port",
       .icon = "https://api.example:8443/gold.svg",
       .want = R"(badge icon "https://api.example:8443/gold.svg" is not on the API server)",
       .ok = false},
      {.name = "scheme-relative",
       .icon = "//other.example/x",
       .want = R"(badge icon "//other.example/x" is not on the API server)",
       .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is tested before it is read in both branches, since only one of value and error
    // is there.
    auto url = IconURL(client, c.version, c.level, c.format, Badge{.id = c.id, .icon = c.icon});
    if (c.ok) {
      ASSERT_TRUE(url) << url.error().Text();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url) << *url;
      EXPECT_EQ(url.error().Text(), c.want);
    }
  }
}

TEST_F(BadgeCallsTest, IconDownloads) {
  const Client client = New(service_.BaseURL());
  service_.SetBadgeIcon("gold", "svg", "<svg/>");
  // Without an icon reference the default place is used, so the path asked for is built from the
  // id.
  auto url = IconURL(client, "7", 1, "svg", Badge{.id = "gold"});
  ASSERT_TRUE(url) << url.error().Text();
  auto bytes = GetIcon(client, ctx_, *url);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, "<svg/>");
  // The User-Agent and nothing else of ours.
  const auto sent = Sent("GET", "/badges/icons/gold.svg");
  ASSERT_EQ(sent.size(), 1u);
  // Level and version travel in the query, sorted by key; the service still finds the icon by its
  // path.
  EXPECT_EQ(sent[0].query, "level=1&v=7");
  EXPECT_TRUE(sent[0].Header("User-Agent").starts_with("RoverEvodo/"));
  EXPECT_FALSE(sent[0].headers.Has("Accept"));
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));

  // Exactly 1 MiB is an icon; one byte more is refused, not cut short.
  service_.SetBadgeIcon("big", "png", std::string(kMaxReply, 'p'));
  // An empty version and level 0 add nothing to the query, which leaves only the size that "png"
  // brings.
  bytes = GetIcon(client, ctx_, *IconURL(client, "", 0, "png", Badge{.id = "big"}));
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The full length matters here: a body that just fills the cap must not count as cut.
  EXPECT_EQ(bytes->size(), kMaxReply);
  service_.SetBadgeIcon("huge", "png", std::string(kMaxReply + 1, 'p'));
  // Kept in a variable because the error text must repeat the exact address, query included.
  const std::string huge = *IconURL(client, "", 0, "png", Badge{.id = "huge"});
  bytes = GetIcon(client, ctx_, huge);
  ASSERT_FALSE(bytes);
  const auto* u = base::As<Unreachable>(bytes.error());
  ASSERT_NE(u, nullptr) << bytes.error().Text();
  EXPECT_EQ(u->err.Text(), "badge icon " + huge + " is larger than 1 MiB");
  EXPECT_EQ(u->fallback, HomePage());

  // Any status but 200.
  const std::string missing = *IconURL(client, "", 0, "svg", Badge{.id = "none"});
  bytes = GetIcon(client, ctx_, missing);
  ASSERT_FALSE(bytes);
  u = base::As<Unreachable>(bytes.error());
  ASSERT_NE(u, nullptr) << bytes.error().Text();
  EXPECT_EQ(u->err.Text(), "HTTP 404 for " + missing);
}

}  // namespace
}  // namespace zumro::apiv2
