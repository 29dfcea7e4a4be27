/*
 * Builds the label and link in which an error is shown, and tests whether an address may be opened
 * as a document. NewErrorArea wires the link once; Set and Info then switch the same widgets
 * between an error, with or without a fallback link, and a plain message. Set and the click
 * handler share the string behind address, so a click opens the latest fallback.
 */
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
  auto* link = new QPushButton();
  link->setFlat(true);
  link->setStyleSheet(kLinkStyle);
  link->setCursor(Qt::PointingHandCursor);
  SetLinkText(link, text);
  return link;
}

void SetLinkText(QPushButton* link, const std::string& text) {
  QString shown = Q(text);
  // A single & in button text marks a shortcut key: "a&b" is set as "a&&b" to show as "a&b". The
  // accessible name takes the text unchanged.
  shown.replace('&', "&&");
  link->setText(shown);
  link->setAccessibleName(Q(text));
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
  // Reads the address at click time, and does nothing while it is empty or when no open_url was
  // given.
  QObject::connect(area.fallback, &QPushButton::clicked, area.box,
                   [address = area.address, open_url] {
                     if (open_url && !address->empty()) open_url(*address);
                   });
  return area;
}

void ErrorArea::Info(const std::string& text) const {
  if (!label) return;
  // Removes the error colour an earlier Set may have left.
  label->setStyleSheet("");
  label->setText(Q(text));
  if (fallback) fallback->hide();
}

void ErrorArea::Set(const base::Error& err) const {
  if (!label) return;
  label->setStyleSheet(kErrorColour);
  // Only an Unreachable error carries a fallback address; others get their Friendly text and hide
  // a link left from before.
  if (const auto* u = base::As<apiv2::Unreachable>(err)) {
    label->setText(kUnreachableSentence);
    *address = u->fallback;
    if (fallback) {
      SetLinkText(fallback, u->fallback);
      fallback->show();
    }
    return;
  }
  label->setText(Q(Friendly(err)));
  if (fallback) fallback->hide();
}

bool OpenableDocumentURL(const std::string& address) {
  // Strict parsing rejects malformed addresses instead of repairing them. Plain http, or https
  // with no host, is refused too.
  const QUrl url(Q(address), QUrl::StrictMode);
  return url.isValid() && url.scheme() == "https" && !url.host().isEmpty();
}

}  // namespace zumro::app
