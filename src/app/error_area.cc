#include "app/error_area.h"

#include <QUrl>
#include <QVBoxLayout>

#include "apiv2/errors.h"
#include "app/qt_util.h"
#include "app/texts.h"

namespace zumro::app {

QLabel* Heading(const std::string& text, bool centred) {
  auto* heading = PlainLabel(text);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  if (centred) heading->setAlignment(Qt::AlignHCenter);
  return heading;
}

QPushButton* NewLink(const std::string& text) {
  auto* link = new QPushButton(Q(text));
  link->setFlat(true);
  link->setStyleSheet(kLinkStyle);
  link->setCursor(Qt::PointingHandCursor);
  link->setAccessibleName(Q(text));
  return link;
}

ErrorArea NewErrorArea(std::function<void(const std::string&)> open_url) {
  ErrorArea area;
  area.box = new QWidget();
  auto* box = new QVBoxLayout(area.box);
  box->setContentsMargins(0, 0, 0, 0);
  area.label = PlainLabel("");
  area.fallback = NewLink("");
  area.fallback->hide();
  box->addWidget(area.label);
  box->addWidget(area.fallback, 0, Qt::AlignLeft);
  QPointer<QPushButton> link = area.fallback;
  QObject::connect(area.fallback, &QPushButton::clicked, area.box, [link, open_url] {
    if (link && open_url) open_url(S(link->text()));
  });
  return area;
}

void ErrorArea::Info(const std::string& text) const {
  if (!label) return;
  label->setStyleSheet("");
  label->setText(Q(text));
  if (fallback) fallback->hide();
}

void ErrorArea::Set(const base::Error& err) const {
  if (!label) return;
  label->setStyleSheet(kErrorColour);
  if (const auto* u = base::As<apiv2::Unreachable>(err)) {
    label->setText(kUnreachableSentence);
    if (fallback) {
      fallback->setText(Q(u->fallback));
      fallback->setAccessibleName(Q(u->fallback));
      fallback->show();
    }
    return;
  }
  label->setText(Q(Friendly(err)));
  if (fallback) fallback->hide();
}

bool OpenableDocumentURL(const std::string& address) {
  const QUrl url(Q(address), QUrl::StrictMode);
  return url.isValid() && url.scheme() == "https" && !url.host().isEmpty();
}

}  // namespace zumro::app
