/*
 * Shows the user's badges as a scrolling page of cards, with a dialog behind each card.
 * ShowBadgesPage() presents an empty page, then a background task loads the catalog and the
 * account and posts them to FillBadges(), which sorts the cards into earned and unearned. Pictures
 * follow separately: MakeBadgeIcon() returns a widget at once, and another task fetches its file
 * through LoadBadgeIcon(), which uses the XML checks to choose between SVG and PNG. All of them
 * share one BadgesPageState, whose cache and catalog must be set before the first card is made.
 */
#include "app/badges_page.h"

#include <fmt/format.h>

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <set>

#include "app/qt_util.h"
#include "app/texts.h"
#include "app/ui.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/badges_cmd.h"
#include "cli/session.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// One deadline for opening the session, loading the badges and marking them as seen: a load that
// takes 40 s leaves 5 s for the marking.
constexpr base::Duration kLoadLimit = 45s;
constexpr base::Duration kIconLimit = 30s;
constexpr char kSuccessStyle[] = "color: #2e7d32;";
constexpr int kCardIcon = 72;
constexpr int kDetailIcon = 96;
// The lines a card's title may take below its icon.
constexpr int kTitleLines = 3;

// The elements QtSvg 6.4 draws or reads for drawing.
const std::set<QString>& DrawnElements() {
  static const std::set<QString> names = {
      "svg",     "g",          "defs",     "path",    "rect",           "circle",
      "ellipse", "line",       "polyline", "polygon", "text",           "tspan",
      "use",     "image",      "switch",   "a",       "linearGradient", "radialGradient",
      "stop",    "solidColor", "style",    "title",   "desc",           "metadata",
  };
  return names;
}

// What is inside these is not drawn, and is passed over.
bool NotDrawn(const QStringView name) {
  return name == u"title" || name == u"desc" || name == u"metadata";
}

// Properties QtSvg 6.4 ignores: a document that needs them would not look as
// meant.
bool IgnoredProperty(const QString& name) {
  // Anchored at both ends, so "filter" and "marker-end" match but a longer name such as
  // "filter-units" does not.
  static const QRegularExpression re("^(filter|mask|clip-path|marker(-start|-mid|-end)?)$");
  return re.match(name.trimmed()).hasMatch();
}

// An empty value counts as "none": neither asks for the effect, so the property does no harm to
// the picture.
bool NoneValue(const QString& v) {
  const QString t = v.trimmed();
  return t.isEmpty() || t == "none";
}

// Whether every url(...) in text names a fragment of the document.
bool UrlsInside(const QString& text) {
  // Captures the address without its quotes or leading blanks: url('#a') gives "#a", which passes,
  // while url(other.svg#a) gives "other.svg#a", which fails. An empty url() fails as well, since
  // nothing starts with '#'.
  static const QRegularExpression url("url\\s*\\(\\s*['\"]?\\s*([^'\")\\s]*)",
                                      QRegularExpression::CaseInsensitiveOption);
  auto it = url.globalMatch(text);
  while (it.hasNext()) {
    if (!it.next().captured(1).startsWith('#')) return false;
  }
  return true;
}

// Whether CSS text (a style sheet or a style attribute) is safe to draw:
// no imports, references inside the document, no ignored property.
bool CssDrawable(const QString& css, bool strict) {
  if (css.contains("@import", Qt::CaseInsensitive)) return false;
  if (!UrlsInside(css)) return false;
  // The lenient check ends here, after the references to the outside; what follows only concerns
  // how faithful the drawing would be.
  if (!strict) return true;
  // A name counts as a property at the start of the text or after a semicolon, brace or blank, and
  // when a colon follows it. That covers a style attribute, which has no braces, as well as a
  // style sheet.
  static const QRegularExpression prop("(^|[;{\\s])([A-Za-z-]+)\\s*:");
  auto it = prop.globalMatch(css);
  while (it.hasNext()) {
    const auto m = it.next();
    if (IgnoredProperty(m.captured(2))) {
      // "filter: none" draws as meant.
      const qsizetype from = m.capturedEnd(0);
      // The value runs to the next semicolon or closing brace, or to the end of the text when the
      // last declaration has neither. In "filter: url(#f); fill: red" it is " url(#f)", which is
      // refused.
      qsizetype to = css.indexOf(QRegularExpression("[;}]"), from);
      if (to < 0) to = css.size();
      if (!NoneValue(css.mid(from, to - from))) return false;
    }
  }
  return true;
}

// strict: also refuses what QtSvg would pass over; otherwise only what
// reaches outside the document.
bool AttributesDrawable(const QXmlStreamReader& r, bool strict) {
  const bool image = r.name() == u"image";
  for (const QXmlStreamAttribute& a : r.attributes()) {
    const QString name = a.name().toString();
    const QString value = a.value().toString();
    // name() leaves out the prefix, so this catches both href and xlink:href. A fragment is
    // accepted on any element, embedded data only on an image, and any other address is refused in
    // both modes.
    if (name == "href") {
      const QString v = value.trimmed();
      if (v.startsWith('#')) continue;
      if (image && v.startsWith("data:", Qt::CaseInsensitive)) continue;
      return false;
    }
    if (name == "style") {
      if (!CssDrawable(value, strict)) return false;
      continue;
    }
    if (strict && IgnoredProperty(name) && !NoneValue(value)) return false;
    if (!UrlsInside(value)) return false;
  }
  // An <image> without an address of its own draws nothing it means to.
  if (strict && image && !r.attributes().hasAttribute("http://www.w3.org/1999/xlink", "href") &&
      !r.attributes().hasAttribute("href")) {
    return false;
  }
  return true;
}

// Walks the XML once, refusing at the first element, attribute or style text that fails the
// checks. The strict mode adds the limits on namespace, element names and ignored properties.
// Malformed XML is refused in both modes.
bool DocumentDrawable(std::string_view bytes, bool strict) {
  QXmlStreamReader r(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  int depth = 0;
  int skip_depth = 0;  // > 0 inside an element whose content is not drawn
  bool root = true;
  bool in_style = false;
  while (!r.atEnd()) {
    switch (r.readNext()) {
      case QXmlStreamReader::DTD:
      // Refused in both modes: a document type can declare entities, and an entity reference left
      // unresolved hides text from the checks below.
      case QXmlStreamReader::EntityReference:
        return false;
      case QXmlStreamReader::StartElement: {
        ++depth;
        // Depth is still counted inside a skipped element, so that its own end tag can be
        // recognised.
        if (skip_depth > 0) break;
        if (root) {
          if (r.name() != u"svg") return false;
          root = false;
        }
        const QString ns = r.namespaceUri().toString();
        if (strict) {
          // Elements with no namespace at all are let through; one from another vocabulary is not.
          if (!ns.isEmpty() && ns != "http://www.w3.org/2000/svg") return false;
          if (DrawnElements().count(r.name().toString()) == 0) return false;
        }
        if (!AttributesDrawable(r, strict)) return false;
        // Set after the element's own attributes were checked. A title at depth 2 stores 2; a
        // child inside it ends at depth 3 and changes nothing, and the title's end tag at depth 2
        // turns checking on again.
        if (NotDrawn(r.name())) skip_depth = depth;
        in_style = r.name() == u"style";
        break;
      }
      case QXmlStreamReader::EndElement:
        if (skip_depth == depth) skip_depth = 0;
        --depth;
        in_style = false;
        break;
      case QXmlStreamReader::Characters:
        // Only text directly inside a style element is read as CSS; any start or end tag in
        // between resets in_style.
        if (in_style && !CssDrawable(r.text().toString(), strict)) return false;
        break;
      default:
        break;
    }
  }
  // root is still true when no element was ever seen, so a document without an svg root does not
  // pass.
  return !r.hasError() && !root;
}

// Puts id, level and format into one name: id "early" at level 2 as "svg" gives
// "badge-early-2.svg".
std::string IconName(const std::string& id, int level, std::string_view format) {
  return fmt::format("badge-{}-{}.{}", id, level, format);
}

void Bold(QLabel* label, bool bold) {
  QFont f = label->font();
  f.setBold(bold);
  label->setFont(f);
}

// text wrapped at word boundaries into at most lines lines of width, the
// last cut with an ellipsis when the text goes on.
QString WrapCut(const QString& text, const QFont& font, int width, int lines) {
  // Qt's layout finds the break positions for the given font, so the caller must pass the font the
  // label will really use. The returned lines are joined by line breaks, and a text that needs
  // fewer lines gets no padding.
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList out;
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const QString piece = text.mid(line.textStart(), line.textLength());
    if (i == lines - 1 && line.textStart() + line.textLength() < text.size()) {
      const QFontMetrics fm(font);
      // The last line is cut from all the remaining text rather than from its own piece, so the
      // ellipsis comes as late as the width allows. simplified() turns line breaks in the rest
      // into single blanks.
      out << fm.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
    } else {
      out << piece.trimmed();
    }
  }
  layout.endLayout();
  return out.join('\n');
}

QProgressBar* FractionBar(double fraction) {
  auto* bar = new QProgressBar();
  bar->setRange(0, 1000);
  // The bar counts in thousandths, as QProgressBar takes whole numbers: 0.3337 becomes 334.
  // Fractions outside 0 to 1 are clamped first, because setValue() ignores a value out of range.
  bar->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
  bar->setTextVisible(false);
  return bar;
}

// Draws the style's own unchecked radio mark into a pixmap, so that an open level matches the look
// of the desktop. The fill comes first because a new pixmap has undefined content.
QPixmap RadioPixmap(QStyle* style, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  QStyleOptionButton opt;
  opt.rect = QRect(0, 0, size, size);
  opt.state = QStyle::State_Enabled | QStyle::State_Off;
  style->drawPrimitive(QStyle::PE_IndicatorRadioButton, &opt, &p);
  return pm;
}

}  // namespace

bool SvgSafe(std::string_view bytes) { return DocumentDrawable(bytes, false); }

// The XML check runs before the renderer is given the bytes. After that the file must also parse
// and have a view box with an area, since a picture without one could not be scaled into its
// square.
bool SvgDrawable(std::string_view bytes) {
  if (!DocumentDrawable(bytes, true)) return false;
  QSvgRenderer renderer(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!renderer.isValid()) return false;
  const QRectF box = renderer.viewBoxF();
  return box.width() > 0 && box.height() > 0;
}

// Tries an SVG that will look as meant, then the PNG, then an SVG that may lose some effects but
// stays within itself. If neither format can be fetched, the SVG's error is returned and the PNG's
// is dropped.
base::Result<BadgeImage> LoadBadgeIcon(const base::Context& ctx, apiv2::BadgeCache& cache,
                                       const std::string& id, int level,
                                       const apiv2::Catalog& catalog) {
  auto svg = cache.Icon(ctx, id, level, "svg", catalog);
  if (svg && SvgDrawable(*svg)) return BadgeImage{IconName(id, level, "svg"), std::move(*svg)};
  auto png = cache.Icon(ctx, id, level, "png", catalog);
  if (png) return BadgeImage{IconName(id, level, "png"), std::move(*png)};
  if (!svg) return base::Fail(svg.error());
  // Shown all the same only when drawing it reads nothing beyond it.
  if (!SvgSafe(*svg)) {
    return base::Fail(fmt::format("badge icon {} refers to something outside itself", id));
  }
  return BadgeImage{IconName(id, level, "svg"), std::move(*svg)};
}

BadgeIcon::BadgeIcon(int size, double translucency) : translucency_(translucency) {
  setMinimumSize(size, size);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
}

// Decodes into a local first, so a file that cannot be read returns false and leaves the current
// picture in place. On success the other kind is cleared: paintEvent() prefers svg_, so an old
// renderer would hide a new pixmap.
bool BadgeIcon::SetImage(const BadgeImage& img) {
  const QByteArray data(img.bytes.data(), static_cast<qsizetype>(img.bytes.size()));
  if (img.Svg()) {
    auto renderer = std::make_unique<QSvgRenderer>(data);
    if (!renderer->isValid()) return false;
    renderer->setAspectRatioMode(Qt::KeepAspectRatio);
    svg_ = std::move(renderer);
    pixmap_ = QPixmap();
  } else {
    QPixmap pm;
    if (!pm.loadFromData(data, "PNG")) return false;
    pixmap_ = pm;
    svg_.reset();
  }
  shown_ = img.name;
  update();
  return true;
}

// Draws in the largest centred square. A widget 100 wide and 72 high gets a 72 square at x = 14.
// Until SetImage() succeeds both sources are empty and the style's question mark is drawn instead.
void BadgeIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setOpacity(1.0 - translucency_);
  const int side = std::min(width(), height());
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
  if (svg_) {
    svg_->render(&p, square);
    return;
  }
  QPixmap pm = pixmap_;
  if (pm.isNull()) {
    pm = style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(side, side);
  }
  // Keeps the picture's proportions and centres it on both axes: a 200 x 100 pixmap in a 72 square
  // becomes 72 x 36 and starts 18 below the top.
  const QSize fit = pm.size().scaled(square.size(), Qt::KeepAspectRatio);
  const QRect target(square.x() + (side - fit.width()) / 2, square.y() + (side - fit.height()) / 2,
                     fit.width(), fit.height());
  p.drawPixmap(target, pm);
}

// The card is a button around arbitrary content, which becomes its child through the layout. Going
// through clicked means that the keyboard triggers on_tap as well as the mouse, hence the strong
// focus policy.
TapCard::TapCard(QWidget* content, std::function<void()> on_tap)
    : content_(content), on_tap_(std::move(on_tap)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(content_);
  setFixedSize(kBadgeCellWidth, kBadgeCellHeight);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Taps on the content reach the card.
  content_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QObject::connect(this, &QAbstractButton::clicked, this, [this] { Tapped(); });
}

void TapCard::Tapped() {
  if (on_tap_) on_tap_();
}

// Draws nothing of its own unless focused or pressed, as the content paints itself. The outline of
// a rectangle reaches one pixel past its width and height, so the uneven adjustment leaves an
// equal one-pixel margin on all four sides.
void TapCard::paintEvent(QPaintEvent*) {
  if (!hasFocus() && !isDown()) return;
  QPainter p(this);
  p.setPen(palette().color(QPalette::Highlight));
  p.drawRoundedRect(rect().adjusted(1, 1, -2, -2), 6, 6);
}

TapCard* NewTapCard(QWidget* content, std::function<void()> on_tap) {
  return new TapCard(content, std::move(on_tap));
}

// A layout owns its items but not the widgets in them, which belong to the parent widget.
WrapGrid::~WrapGrid() {
  for (QLayoutItem* item : items_) delete item;
}

QLayoutItem* WrapGrid::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

// Hands the item to the caller, who must delete it; later items move down by one index.
QLayoutItem* WrapGrid::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

// At least one column, even when the width is less than a cell, which also keeps the divisions by
// this number valid.
int WrapGrid::Columns(int width) const { return std::max(1, width / cell_.width()); }

int WrapGrid::heightForWidth(int width) const {
  const int n = count();
  if (n == 0) return 0;
  const int cols = Columns(width);
  // Rounds the rows up: 7 cards in 3 columns give (7 + 2) / 3 = 3 rows, the last holding one card.
  return ((n + cols - 1) / cols) * cell_.height();
}

// Claims just one cell, so that the window can be narrowed to a single column; the true height
// comes from heightForWidth().
QSize WrapGrid::minimumSize() const { return {cell_.width(), count() > 0 ? cell_.height() : 0}; }

QSize WrapGrid::sizeHint() const {
  return {cell_.width() * std::max(count(), 1), count() > 0 ? cell_.height() : 0};
}

// Fills row by row from the left: with 3 columns, index 4 lands in column 1 of row 1. The columns
// come from the same function as in heightForWidth(), so the cells fit the height that was asked
// for.
void WrapGrid::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const int cols = Columns(rect.width());
  for (int i = 0; i < count(); ++i) {
    const QRect cell(rect.x() + (i % cols) * cell_.width(), rect.y() + (i / cols) * cell_.height(),
                     cell_.width(), cell_.height());
    items_[static_cast<size_t>(i)]->setGeometry(cell);
  }
}

std::string CardDate(const base::Time& t) {
  const base::LocalTime l = base::ToLocal(t);
  return fmt::format("{} {} {}", l.day, base::MonthAbbrev(l.month), l.year);
}

std::string DetailDate(const base::Time& t) {
  const base::LocalTime l = base::ToLocal(t);
  return fmt::format("{} {} {}", l.day, base::MonthName(l.month), l.year);
}

std::string BadgesCountText(size_t earned) {
  constexpr char kClick[] = " Click a badge to see what it takes.";
  if (earned == 0)
    return std::string("No badges yet. Keep using Zumro: your first ones are close.") + kClick;
  if (earned == 1) return std::string("You have earned 1 badge.") + kClick;
  return fmt::format("You have earned {} badges.{}", earned, kClick);
}

std::string DetailDescription(const apiv2::BadgeView& view) {
  std::string text = view.badge.description;
  if (view.earned) text += " Earned on " + DetailDate(view.earned->earned_at) + ".";
  // Trimmed because the added sentence begins with a blank, which would lead the text when the
  // description is empty.
  return std::string(base::TrimSpace(text));
}

// Returns the widget at once and fetches its picture in the background. page->cache and
// page->catalog are copied here, on the main thread, so both must already be set. A failed fetch
// or an unreadable file is only logged, and the placeholder stays.
BadgeIcon* MakeBadgeIcon(const std::shared_ptr<BadgesPageState>& page, int size,
                         const apiv2::BadgeView& view) {
  auto* icon = new BadgeIcon(size, view.earned ? 0.0 : kToEarnTranslucency);
  // A badge not yet earned asks for level 0; an earned one asks for the level reached.
  const int level = view.earned ? view.earned->level : 0;
  // The card or dialog may be gone before the picture arrives, so the widget is tested again on
  // the main thread before use.
  QPointer<BadgeIcon> guarded(icon);
  const std::string id = view.badge.id;
  page->env.go([page, cache = page->cache, catalog = page->catalog, guarded, id, level] {
    const BadgesEnv& env = page->env;
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kIconLimit);
    auto img = LoadBadgeIcon(ctx, *cache, id, level, *catalog);
    cancel();
    if (!img) {
      env.log.Warn("badges: icon", {{"id", id}, {"err", img.error()}});
      return;
    }
    env.post([guarded, img = std::move(*img), page, id] {
      if (guarded && !guarded->SetImage(img)) {
        page->env.log.Warn("badges: icon",
                           {{"id", id}, {"err", "the icon " + img.name + " cannot be read"}});
      }
    });
  });
  return icon;
}

TapCard* BadgeCard(const std::shared_ptr<BadgesPageState>& page, const apiv2::BadgeView& view) {
  auto* content = new QWidget();
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(6, 6, 6, 6);
  box->addWidget(MakeBadgeIcon(page, kCardIcon, view), 0, Qt::AlignHCenter);

  const QString title = Q(view.Title());
  auto* title_label = PlainLabel("");
  title_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The weight is set before the text is wrapped, because bold letters are wider and would break
  // at other places.
  Bold(title_label, view.earned.has_value());
  // The 12 taken off is the content's margin of 6 on the left and on the right.
  title_label->setText(WrapCut(title, title_label->font(), kBadgeCellWidth - 12, kTitleLines));
  title_label->setToolTip(title);
  title_label->setObjectName("title");
  box->addWidget(title_label, 1);

  if (view.earned) {
    const std::string date = CardDate(view.earned->earned_at);
    auto* status = PlainLabel(view.earned->seen ? date : "New · " + date, false);
    status->setAlignment(Qt::AlignHCenter);
    status->setObjectName("status");
    if (!view.earned->seen) status->setStyleSheet(kSuccessStyle);
    box->addWidget(status);
  } else {
    auto* bar = FractionBar(view.Fraction());
    bar->setObjectName("status");
    box->addWidget(bar);
  }

  // Captures copies of the view and of the shared page pointer, so a tap still works after the
  // response the card was built from is gone.
  auto* card = NewTapCard(content, [page, view] { ShowBadgeDetail(page, view); });
  card->setAccessibleName(title);
  return card;
}

// Builds the content top down, then wraps it in a dialog that deletes itself on closing, so the
// returned pointer is good only until then. It is shown with show(), which does not wait: the call
// returns while the dialog is open.
QDialog* ShowBadgeDetail(const std::shared_ptr<BadgesPageState>& page,
                         const apiv2::BadgeView& view) {
  auto* content = new QWidget();
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(MakeBadgeIcon(page, kDetailIcon, view), 0, Qt::AlignHCenter);

  auto* description = PlainLabel(DetailDescription(view));
  description->setObjectName("description");
  box->addWidget(description);

  const apiv2::Badge& b = view.badge;
  // Several levels are listed with a mark each. A badge with a single level shows that level's
  // text only while unearned, as a hint of what it takes.
  if (b.levels.size() > 1) {
    auto* levels = new QWidget();
    levels->setObjectName("levels");
    auto* grid = new QGridLayout(levels);
    grid->setContentsMargins(0, 0, 0, 0);
    const int side = content->style()->pixelMetric(QStyle::PM_SmallIconSize);
    for (size_t i = 0; i < b.levels.size(); ++i) {
      const apiv2::BadgeLevel& l = b.levels[i];
      // Levels add up: with level 2 earned, levels 1 and 2 are marked as reached and 3 stays open.
      const bool reached = view.earned && view.earned->level >= l.level;
      auto* cell = new QWidget();
      auto* row = new QHBoxLayout(cell);
      row->setContentsMargins(0, 0, 0, 0);
      auto* mark = new QLabel();
      mark->setObjectName(reached ? "reached" : "open");
      mark->setAccessibleName(reached ? "Reached" : "Not reached");
      mark->setPixmap(reached ? QIcon::fromTheme("object-select", content->style()->standardIcon(
                                                                      QStyle::SP_DialogApplyButton))
                                    .pixmap(side, side)
                              : RadioPixmap(content->style(), side));
      row->addWidget(mark);
      row->addWidget(PlainLabel(b.LevelLabel(l.level) + ": " + l.text), 1);
      // Two columns filled left to right: the fourth level, index 3, goes to row 1, column 1.
      grid->addWidget(cell, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    box->addWidget(levels);
  } else if (!view.earned) {
    if (std::string text = b.LevelText(1); !text.empty()) {
      auto* level = PlainLabel(text);
      level->setObjectName("level");
      box->addWidget(level);
    }
  }

  if (view.progress) {
    auto* progress = new QWidget();
    progress->setObjectName("progress");
    auto* row = new QHBoxLayout(progress);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(PlainLabel(view.ProgressText(), false));
    row->addWidget(FractionBar(view.Fraction()), 1);
    box->addWidget(progress);
  } else if (view.Maxed() && b.levels.size() > 1) {
    auto* top = PlainLabel("You have reached the highest level.");
    top->setObjectName("maxed");
    box->addWidget(top);
  }

  auto* dialog = new QDialog(page->env.dialog_parent);
  dialog->setWindowTitle(Q(view.Title()));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* outer = new QVBoxLayout(dialog);
  outer->addWidget(content);
  auto* buttons = new QHBoxLayout();
  auto* close = new QPushButton("Close");
  close->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(close);
  outer->addLayout(buttons);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  dialog->setWindowModality(Qt::WindowModal);
  // Wrapped text needs more height in a narrow dialog, so the height is worked out for the width
  // that will be used. The larger of that and the minimum hint wins, so neither the text nor the
  // button is cut off.
  const int least = outer->hasHeightForWidth() ? outer->heightForWidth(kBadgeDetailWidth)
                                               : dialog->minimumSizeHint().height();
  dialog->resize(kBadgeDetailWidth, std::max(least, dialog->minimumSizeHint().height()));
  dialog->show();
  return dialog;
}

// Runs on the main thread once page->catalog is set, since each card starts an icon load from it.
// The cards are made before the headline, which needs the number of earned ones.
void FillBadges(const std::shared_ptr<BadgesPageState>& page, const apiv2::BadgesResponse& badges) {
  std::vector<TapCard*> earned, to_earn;
  for (const apiv2::BadgeView& v : apiv2::Views(*page->catalog, badges)) {
    (v.earned ? earned : to_earn).push_back(BadgeCard(page, v));
  }
  if (page->top) page->top->setText(Q(BadgesCountText(earned.size())));
  if (!page->cards) {
    // Without a page to hold them the cards have no parent, so nothing else would delete them.
    // Icon loads already started notice through their guarded pointers.
    for (TapCard* c : earned) delete c;
    for (TapCard* c : to_earn) delete c;
    return;
  }
  auto* box = static_cast<QVBoxLayout*>(page->cards->layout());
  auto section = [&](const char* heading, const std::vector<TapCard*>& cards) {
    // An empty section leaves out its heading too, so a user with no badges yet sees just "Still
    // to earn".
    if (cards.empty()) return;
    auto* label = PlainLabel(heading, false);
    Bold(label, true);
    box->addWidget(label);
    auto* grid_widget = new QWidget();
    auto* grid = new WrapGrid(QSize(kBadgeCellWidth, kBadgeCellHeight));
    grid_widget->setLayout(grid);
    for (TapCard* c : cards) grid->addWidget(c);
    box->addWidget(grid_widget);
  };
  section("Earned", earned);
  section("Still to earn", to_earn);
  // Takes up the spare height, so that the sections stay at the top when they do not fill the
  // scroll area.
  box->addStretch(1);
}

// Presents the page with its loading text first and starts the task afterwards, so the window
// never waits for the network. The task and the cards hold the returned state by shared pointer,
// so it outlives this call even if the caller drops it.
std::shared_ptr<BadgesPageState> ShowBadgesPage(PageWindow& win, BadgesEnv env) {
  auto page = std::make_shared<BadgesPageState>();
  page->env = std::move(env);

  auto* root = new QWidget();
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* top = PlainLabel("Loading your badges…");
  top->setObjectName("top");
  layout->addWidget(top);

  auto* cards = new QWidget();
  auto* cards_box = new QVBoxLayout(cards);
  cards_box->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumSize(620, 440);
  scroll->setWidget(cards);
  layout->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  auto* back = new QPushButton("Back to Settings");
  buttons->addWidget(back);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // Copied out of the state, so the button's connection does not keep the whole page state alive.
  std::function<void()> show_settings = page->env.show_settings;
  QObject::connect(back, &QPushButton::clicked, root, [show_settings] {
    if (show_settings) show_settings();
  });

  page->top = top;
  page->cards = cards;
  win.Present("Zumro Drive — Badges", root, kBadgesWidth);

  page->env.go([page] {
    const BadgesEnv& env = page->env;
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kLoadLimit);
    std::optional<base::Error> failed;
    std::unique_ptr<apiv2::Session> session;
    std::optional<cli::LoadedBadges> loaded;
    if (auto s = env.session(); !s) {
      failed = s.error();
    } else {
      session = std::move(*s);
      auto cache = std::make_shared<apiv2::BadgeCache>(session->client(), env.cache_dir);
      if (auto l = cli::LoadBadges(ctx, *session, *cache); !l) {
        failed = l.error();
      } else {
        loaded = std::move(*l);
        // Written in the background but read only after the post below, which hands the state over
        // to the main thread.
        page->cache = cache;
      }
    }
    if (failed) {
      const std::string text = "Your badges can't be shown right now (" + Friendly(*failed) + ").";
      env.post([page, text] {
        if (page->top) page->top->setText(Q(text));
      });
      cancel();
      return;
    }
    auto catalog = std::make_shared<const apiv2::Catalog>(std::move(loaded->catalog));
    // A copy, not a move like the catalog: loaded->account is read again below for the unseen
    // badges.
    auto account = std::make_shared<const apiv2::BadgesResponse>(loaded->account);
    env.post([page, catalog, account] {
      page->catalog = catalog;
      FillBadges(page, *account);
    });
    std::vector<std::string> ids;
    // Marked as seen only after the answer was posted, and from the data already loaded, so the
    // cards still say "New" on this visit. A failure is just logged, as the page itself is
    // complete.
    for (const apiv2::EarnedBadge& e : loaded->account.Unseen()) ids.push_back(e.id);
    if (!ids.empty()) {
      if (auto st = apiv2::MarkBadgesSeen(*session, ctx, ids); !st) {
        env.log.Warn("badges: could not mark seen", {{"err", st.error()}});
      }
    }
    cancel();
  });
  return page;
}

// The callbacks hold this, so the Ui has to outlive the page and its background tasks.
void Ui::ShowBadges() {
  BadgesEnv env{
      .ctx = ctx_,
      .go = [this](std::function<void()> body) { Go(std::move(body)); },
      .post = [this](std::function<void()> fn) { Post(std::move(fn)); },
      .log = rt_->log,
      .session = [] { return cli::APISession(); },
      .cache_dir = rt_->dirs.BadgesCache(),
      .show_settings = [this] { ShowSettings(); },
      .dialog_parent = win_->Window(),
  };
  ShowBadgesPage(*win_, std::move(env));
}

}  // namespace zumro::app
