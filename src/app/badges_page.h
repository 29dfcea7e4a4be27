// The Badges page: the account's badges as cards, earned ones first with the
// date of the award, then those still to earn with a progress bar; a card
// opens a dialog with the badge's description, levels and progress. Icons
// come through the on-disk badge cache (apiv2::BadgeCache), as an SVG when
// the toolkit can draw it safely (SvgDrawable), else as a PNG; each card
// shows a question-mark placeholder until its icon has arrived. Opening the
// page marks the newly earned badges seen with the account service.
//
//   ShowBadgesPage(win, BadgesEnv{.ctx = ctx, .go = ..., .post = ..., ...});
//
// The page keeps nothing between openings. Its background tasks (the load,
// one per icon) share the page's state through shared_ptr and reach widgets
// only on the main thread and through guards, so a page replaced meanwhile
// is left alone.
//
// Thread-safe: SvgDrawable and LoadBadgeIcon from any thread; everything
// else on the toolkit's main thread.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/badge_cache.h"
#include "apiv2/badge_views.h"
#include "apiv2/badges.h"
#include "apiv2/session.h"
#include "app/window.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"

namespace zumro::app {

inline constexpr int kBadgesWidth = 660;
inline constexpr int kBadgeCellWidth = 146;
inline constexpr int kBadgeCellHeight = 176;
inline constexpr int kBadgeDetailWidth = 560;
// How faded the icon of a badge still to earn is (0 opaque, 1 invisible).
inline constexpr double kToEarnTranslucency = 0.6;

// Whether bytes are an SVG image the toolkit draws as its author meant and
// without reaching outside the document. QtSvg has no strict mode: it skips
// what it cannot draw (filters, masks, clip paths, patterns, markers,
// foreign objects) without a word and reads the local file an <image>
// names. So the document is checked first: well-formed XML without a
// document type (no entities), an <svg> root, only the elements QtSvg draws
// (anything inside <title>, <desc> and <metadata> is not drawn and is
// passed over), no presentation property QtSvg ignores, and every reference
// inside the document ("#id"; an <image> also a data: address). Then the
// toolkit must read it and its view box must be wider and higher than 0.
bool SvgDrawable(std::string_view bytes);
// The part of that check that keeps the toolkit inside the document (no
// document type, references only inside it, no style-sheet imports): what
// an SVG shown for want of a PNG must pass.
bool SvgSafe(std::string_view bytes);

// A badge icon as loaded: its name ("badge-<id>-<level>.svg" or ".png") and
// its bytes.
struct BadgeImage {
  std::string name;
  std::string bytes;
  bool Svg() const { return name.ends_with(".svg"); }
};

// The icon as an SVG when the cache has one SvgDrawable holds for, else as
// a PNG; when the PNG cannot be had either, the SVG all the same if one came
// and SvgSafe holds for it, else the SVG request's error (or, for an SVG
// that reaches outside itself, "badge icon <id> refers to something outside
// itself").
base::Result<BadgeImage> LoadBadgeIcon(const base::Context& ctx, apiv2::BadgeCache& cache,
                                       const std::string& id, int level,
                                       const apiv2::Catalog& catalog);

// What the page takes from the app.
struct BadgesEnv {
  // The app context: every request's limit is derived from it.
  base::Context ctx = base::Context::Background();
  // Runs a function in a background task of its own.
  std::function<void(std::function<void()>)> go;
  // Runs a function on the main thread.
  std::function<void(std::function<void()>)> post;
  logging::Logger log;
  // The signed-in account's session (cli::APISession in the app).
  std::function<base::Result<std::unique_ptr<apiv2::Session>>()> session;
  // The badge cache's folder.
  std::string cache_dir;
  // "Back to Settings".
  std::function<void()> show_settings;
  // The parent of the detail dialogs.
  QWidget* dialog_parent = nullptr;
};

// A square image: a placeholder at once, the icon once it has arrived,
// scaled to fit with its proportions kept, drawn with a translucency.
class BadgeIcon final : public QWidget {
 public:
  BadgeIcon(int size, double translucency);
  // Shows img instead of what is shown; false (and nothing changes) for
  // bytes the toolkit cannot read.
  bool SetImage(const BadgeImage& img);
  // The name of the image shown, "" for the placeholder.
  const std::string& Shown() const { return shown_; }
  double Translucency() const { return translucency_; }
  QSize sizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double translucency_;
  std::string shown_;
  std::unique_ptr<QSvgRenderer> svg_;
  QPixmap pixmap_;
};

// The card of one badge: a button to the toolkit and to the accessibility
// bus (named after the badge's title, with a press action), whose content
// is the card's drawing and whose tap runs one action.
class TapCard final : public QAbstractButton {
 public:
  TapCard(QWidget* content, std::function<void()> on_tap);
  // Runs the action, whatever the tap.
  void Tapped();
  QWidget* Content() const { return content_; }
  QSize sizeHint() const override { return {kBadgeCellWidth, kBadgeCellHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_;
  std::function<void()> on_tap_;
};
TapCard* NewTapCard(QWidget* content, std::function<void()> on_tap);

// A layout that puts cells of one size side by side and starts a new row
// when the next cell does not fit the width.
class WrapGrid final : public QLayout {
 public:
  WrapGrid(QSize cell) : cell_(cell) { setContentsMargins(0, 0, 0, 0); }
  ~WrapGrid() override;
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  // The cells of a row at a width (at least 1).
  int Columns(int width) const;

 private:
  QSize cell_;
  std::vector<QLayoutItem*> items_;
};

// "7 Mar 2025" and "7 March 2025", local.
std::string CardDate(const base::Time& t);
std::string DetailDate(const base::Time& t);

// The top label's count sentence for this many earned badges.
std::string BadgesCountText(size_t earned);
// The detail dialog's description.
std::string DetailDescription(const apiv2::BadgeView& view);

// What the page's tasks share. Widgets are guarded: the page may have been
// replaced by the time a task ends.
struct BadgesPageState {
  BadgesEnv env;
  QPointer<QLabel> top;
  QPointer<QWidget> cards;
  std::shared_ptr<apiv2::BadgeCache> cache;
  std::shared_ptr<const apiv2::Catalog> catalog;
};

// Builds the page, presents it on win and starts the load; the state, for
// tests.
std::shared_ptr<BadgesPageState> ShowBadgesPage(PageWindow& win, BadgesEnv env);
// Fills the page from loaded data, on the main thread.
void FillBadges(const std::shared_ptr<BadgesPageState>& page, const apiv2::BadgesResponse& badges);
// One badge's card.
TapCard* BadgeCard(const std::shared_ptr<BadgesPageState>& page, const apiv2::BadgeView& view);
// The badge's dialog, shown on the dialog parent; returned for tests.
QDialog* ShowBadgeDetail(const std::shared_ptr<BadgesPageState>& page,
                         const apiv2::BadgeView& view);
// The icon widget of a badge, whose icon loads in a background task.
BadgeIcon* MakeBadgeIcon(const std::shared_ptr<BadgesPageState>& page, int size,
                         const apiv2::BadgeView& view);

}  // namespace zumro::app
