// The Badges page with 60 badges on the offscreen platform: the time from
// its opening to every card's icon shown, with an empty badge cache and
// then from the cache folder. The icons come from the account service's
// stand-in on loopback.
//
//   build/src/app/zumro_badges_bench [runs]
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/badges_page.h"
#include "app/ui.h"
#include "base/http.h"
#include "testbed/account_service.h"

using namespace zumro;

namespace {

// Both the number of badges served and the count of icons that ends an opening, so the two can't
// drift apart.
constexpr int kBadges = 60;

// The radius runs from 10 to 29 and repeats after 20 badges: badge 25 gives 10 + 5 = 15, the same
// drawing as badge 5.
std::string Svg(int i) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\"><circle cx=\"32\" "
         "cy=\"32\" r=\"" +
         std::to_string(10 + i % 20) + "\" fill=\"#2a2\"/><path d=\"M10 10h44v44z\"/></svg>";
}

// Searches the whole widget tree below page and counts the BadgeIcons whose Shown() is not empty;
// other widgets fail the cast and are skipped.
int ShownIcons(QWidget* page) {
  int n = 0;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (auto* icon = dynamic_cast<app::BadgeIcon*>(w); icon != nullptr && !icon->Shown().empty()) {
      ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // No argument means 5 runs; "0" or text that is no number becomes 1, so median never gets an
  // empty vector.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Must come before the QApplication, which picks its platform plugin while it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  (void)base::HttpGlobalInit();
  QApplication qapp(argc, argv);

  testbed::AccountService service;
  if (!service.Listen()) return 1;
  service.AddAccount("ann@example.com", "pw");
  base::Json badges = base::Json::array();
  base::Json earned = base::Json::array();
  for (int i = 0; i < kBadges; ++i) {
    const std::string id = "b" + std::to_string(i);
    badges.push_back({{"id", id},
                      {"name", "Badge " + std::to_string(i)},
                      {"description", "One of many"},
                      {"levels", {{{"level", 1}, {"threshold", 1}, {"unit", "count"}}}}});
    // Even numbers are earned, so 30 of the 60 cards are earned and 30 are not.
    if (i % 2 == 0) {
      earned.push_back(
          {{"id", id}, {"level", 1}, {"earned_at", "2025-03-07T10:00:00Z"}, {"seen", true}});
    }
    service.SetBadgeIcon(id, "svg", Svg(i));
  }
  service.SetBadgeCatalog(
      {{"catalog_version", "v1"}, {"categories", base::Json::array()}, {"badges", badges}});
  service.SetBadges("ann@example.com", {{"catalog_version", "v1"},
                                        {"earned", earned},
                                        {"progress", base::Json::array()},
                                        {"evaluated_at", "2025-03-08T00:00:00Z"}});

  // The process ID in the name keeps two benches running at once out of each other's cache.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("badges-bench-" + std::to_string(getpid())))
          .string();
  app::PageWindow win({});
  app::Tasks tasks;
  // Builds a fresh BadgesEnv for each opening. Its go and session closures refer to main's tasks
  // and service, so both must outlive the work an opening starts.
  auto env = [&] {
    return app::BadgesEnv{
        .go = [&](std::function<void()> body) { tasks.Start(std::move(body)); },
        .post =
            [](std::function<void()> fn) {
              // Queued, so fn runs on the application's thread, inside the processEvents loop of
              // open, and not on the thread that posts it.
              QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
            },
        .session = [&]() -> base::Result<std::unique_ptr<apiv2::Session>> {
          return std::make_unique<apiv2::Session>(apiv2::SessionConfig{
              .client = apiv2::New(service.BaseURL()),
              .email = "ann@example.com",
              .password = []() -> base::Result<base::Secret> { return base::Secret("pw"); },
          });
        },
        .cache_dir = dir,
        .dialog_parent = win.Window(),
    };
  };
  // One opening until every icon is shown, in milliseconds.
  auto open = [&]() -> double {
    QElapsedTimer t;
    t.start();
    app::ShowBadgesPage(win, env());
    // Posted results are delivered only while this loop handles events, at most about 5 ms at a
    // time before the icons are counted again. The count walks the page, so its cost is part of
    // the measured time.
    while (win.Page() == nullptr || ShownIcons(win.Page()) < kBadges) {
      if (t.elapsed() > 60'000) return -1;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Taken before JoinAll, so waiting for leftover tasks doesn't count.
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    tasks.JoinAll();
    return ms;
  };
  std::vector<double> first, cached;
  for (int r = 0; r < runs; ++r) {
    // Only the first opening of each pair starts without the folder; the second finds what the
    // first left there.
    std::filesystem::remove_all(dir);
    first.push_back(open());
    cached.push_back(open());
  }
  std::filesystem::remove_all(dir);
  // Sorts its own copy. Five samples give index 2, the middle one; four also give index 2, the
  // higher of the two middle ones.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("badges page, %d badges, opening to every icon shown (median of %d)\n", kBadges,
              runs);
  std::printf("  empty cache:     %.1f ms\n", median(first));
  std::printf("  from the cache:  %.1f ms\n", median(cached));
  return 0;
}
