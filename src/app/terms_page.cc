/*
 * Builds a page that fetches the legal documents, lists them as links, and lets the user accept
 * them once a box is ticked. Both network steps copy what they need, run through env.go and hand
 * their result back through env.post, so widgets are touched only in the posted part. That part
 * checks a QPointer first, because the page may have been deleted meanwhile. The documents kept by
 * the load are the ones the acceptance sends.
 */
#include "app/terms_page.h"

#include <fmt/format.h>
#include <QPointer>
#include <chrono>

#include "app/qt_util.h"
#include "app/signup_page.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kReadLimit = 30s;
// Counts from before the session is built: if that takes 10 s, 50 s remain for the acceptance
// call.
constexpr base::Duration kAcceptLimit = 60s;

}  // namespace

TermsPage::TermsPage(PageEnv env, Hooks hooks) : env_(std::move(env)), hooks_(std::move(hooks)) {
  auto* box = new QVBoxLayout(this);
  box->addWidget(Heading("Zumro's Terms of Service and Privacy Policy", true));
  documents = new QVBoxLayout();
  box->addLayout(documents);
  agree = new QCheckBox("I have read and agree to the Terms of Service and Privacy Policy");
  agree->setEnabled(false);
  box->addWidget(agree);
  area = NewErrorArea(env_.open_url);
  area.Info("Loading the Terms of Service and Privacy Policy…");
  box->addWidget(area.box);
  accept = new QPushButton("Accept");
  accept->setDefault(true);
  accept->setEnabled(false);
  box->addWidget(accept);
  back = new QPushButton("Back to Settings");
  box->addWidget(back);

  // A load whose terms carry an empty version still enables the box, but this check keeps the
  // button disabled.
  QObject::connect(agree, &QCheckBox::toggled, this,
                   [this](bool on) { accept->setEnabled(on && !legal_.terms.version.empty()); });
  QObject::connect(accept, &QPushButton::clicked, this, [this] { Accept(); });
  QObject::connect(back, &QPushButton::clicked, this, [this] {
    if (hooks_.settings) hooks_.settings();
  });
  Load();
}

void TermsPage::Load() {
  QPointer<TermsPage> page(this);
  PageEnv env = env_;
  env.go([env, page] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kReadLimit);
    base::Result<apiv2::Legal> legal = apiv2::LegalDocuments(env.api(), ctx);
    cancel();
    env.post([page, legal = std::move(legal)] {
      if (page) page->Loaded(legal);
    });
  });
}

void TermsPage::AddDocument(const apiv2::Document& doc) {
  auto* link = NewLink(fmt::format("{} ({})", doc.title, doc.version));
  const std::string address = doc.url;
  QObject::connect(link, &QPushButton::clicked, this,
                   [this, address] { OpenDocument(env_, address); });
  documents->addWidget(link, 0, Qt::AlignLeft);
  if (!doc.summary_of_changes.empty()) documents->addWidget(PlainLabel(doc.summary_of_changes));
}

void TermsPage::Loaded(const base::Result<apiv2::Legal>& legal) {
  // On failure the box stays disabled and no links appear, so nothing can be accepted from this
  // page.
  if (!legal) {
    area.Set(legal.error());
    return;
  }
  legal_ = *legal;
  AddDocument(legal_.terms);
  AddDocument(legal_.privacy);
  agree->setEnabled(true);
  area.Info("");
}

void TermsPage::Accept() {
  accept->setEnabled(false);
  agree->setEnabled(false);
  area.Info("Saving…");
  QPointer<TermsPage> page(this);
  PageEnv env = env_;
  auto settings = hooks_.settings;
  env.go([env, page, legal = legal_, settings] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kAcceptLimit);
    base::Status result;
    auto session = env.session();
    if (!session) {
      // A session failure takes the same path as a refused acceptance, and no acceptance is sent.
      result = base::Status(std::unexpected(session.error()));
    } else {
      result = apiv2::AcceptTerms(**session, ctx, legal);
    }
    cancel();
    env.post([page, result, settings] {
      if (!result) {
        if (!page) return;
        page->area.Set(result.error());
        page->agree->setEnabled(true);
        // Unticking also keeps "Accept" disabled until the box is ticked again.
        page->agree->setChecked(false);
        // setChecked emits toggled only on a change, so this covers a box that was already
        // unticked.
        page->accept->setEnabled(false);
        return;
      }
      // Uses the copied hook, not the page, so it runs even after the page is gone.
      if (settings) settings();
    });
  });
}

}  // namespace zumro::app
