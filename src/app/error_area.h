// The message area of the account pages: a word-wrapped label over a link
// to the service's web dashboard, shown only when the service could not be
// reached; and the check that a legal document's address, which comes from
// the service, is one the app may open.
//
//   ErrorArea area = NewErrorArea(open_url);
//   box->addWidget(area.box);
//   area.Info("Sending…");
//   area.Set(result.error());
//
// Thread-safe: no; main thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/qt_util.h"
#include "base/error.h"

namespace zumro::app {

// The sentence shown when the account service cannot be reached.
inline constexpr char kUnreachableSentence[] =
    "Zumro's account service can't be reached right now. Check your internet connection and "
    "try again, or use the Zumro dashboard:";

// The look of a link (the other looks are in qt_util.h).
inline constexpr char kLinkStyle[] =
    "QPushButton { color: palette(link); text-decoration: underline; border: none; "
    "text-align: left; padding: 0; }";

// A bold heading, centred when asked.
QLabel* Heading(const std::string& text, bool centred);

// A flat button that reads as a hyperlink; its text is its accessible name.
QPushButton* NewLink(const std::string& text);
// Shows text on a link as it is: a "&" is not taken for a shortcut mark.
void SetLinkText(QPushButton* link, const std::string& text);

struct ErrorArea {
  QPointer<QLabel> label;
  QPointer<QPushButton> fallback;
  // The address the link opens.
  std::shared_ptr<std::string> address = std::make_shared<std::string>();
  // The label above the link: the widget placed on a page.
  QWidget* box = nullptr;

  // The text in the normal colour, the link hidden.
  void Info(const std::string& text) const;
  // The error in the error colour: for an account service out of reach the
  // unreachable sentence with the call's dashboard page as the link, else
  // the error in words (Friendly) without the link.
  void Set(const base::Error& err) const;
};

// An empty area whose link opens its address through open_url.
ErrorArea NewErrorArea(std::function<void(const std::string&)> open_url);

// Whether a legal document's address may be opened: an https address with
// a host. Anything else (http, file, a command, no address at all) is only
// shown.
bool OpenableDocumentURL(const std::string& address);

}  // namespace zumro::app
