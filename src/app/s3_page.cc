/*
 * Builds the S3 keys page from Qt widgets, loads the account's keys and runs the actions on them.
 * Show makes the widgets and has to run before the first load ends; Reload then sends a request
 * through Call, Loaded accepts or drops the answer, and Fill rebuilds the rows from list_. The row
 * actions and revoking all ask in a dialog, go through Call and end in Done, which reloads the
 * list. Create handles its own completion, since its dialog stays open for the answer and a new
 * key's secret has to be shown.
 */
#include "app/s3_page.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

#include "app/copy.h"
#include "app/qt_util.h"
#include "app/s3_texts.h"
#include "app/secret_view.h"

namespace zumro::app {
namespace {

constexpr char kRenameFailed[] = "Could not rename the key";

// A one-line label that ends in an ellipsis where its text does not fit; its
// text (and accessible name) stays whole.
class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(const std::string& text) : QLabel(Q(text)) {
    setTextFormat(Qt::PlainText);
    // Ignored keeps the full text's width out of the layout, so a long key name cannot push the
    // row's buttons out of a page that has no horizontal scroll bar.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(40);
  }

 protected:
  // Shortens the text at each paint for the width of that moment, so a resize needs no extra
  // handling and text() is never changed.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), int(alignment() | Qt::AlignVCenter), shown);
  }
};

QLabel* Bold(const std::string& text) {
  QLabel* label = PlainLabel(text, false);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

QLabel* Mono(const std::string& text) {
  QLabel* label = PlainLabel(text, false);
  label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFrame* Separator() {
  auto* line = new QFrame();
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Deletes every widget and layout item a container holds.
void Empty(QWidget* container) {
  // The container must already have a layout, as Show gives conn and keys. Only widgets directly
  // in that layout are deleted here; whatever sits deeper goes with them as their children. takeAt
  // returns null once the layout is empty, which ends the loop.
  if (container == nullptr) return;
  QLayout* layout = container->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

std::string Trimmed(const QString& s) { return S(s.trimmed()); }

}  // namespace

Accordion::Accordion(const QString& title, QWidget* detail) : detail_(detail) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  header_ = new QToolButton();
  header_->setText(title);
  header_->setCheckable(true);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setArrowType(Qt::RightArrow);
  header_->setAutoRaise(true);
  box->addWidget(header_);
  box->addWidget(detail_);
  detail_->setVisible(false);
  QObject::connect(header_, &QToolButton::toggled, this, [this](bool open) { SetOpen(open); });
}

// Serves both code and clicks. On a closed accordion SetOpen(true) calls setChecked, whose toggled
// signal enters SetOpen(true) again; that inner call finds the header already checked, so the
// recursion stops there, and the outer call merely repeats the same two settings.
void Accordion::SetOpen(bool open) {
  if (header_->isChecked() != open) header_->setChecked(open);
  header_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  detail_->setVisible(open);
}

bool Accordion::IsOpen() const { return header_->isChecked(); }

QLabel* ErrorLabel() {
  QLabel* label = PlainLabel("");
  label->setStyleSheet(kErrorColour);
  label->setVisible(false);
  return label;
}

ExpiryPicker NewExpiryPicker(const std::string& choice, const std::string& date) {
  ExpiryPicker p;
  p.widget = new QWidget();
  auto* box = new QVBoxLayout(p.widget);
  box->setContentsMargins(0, 0, 0, 0);
  p.sel = new QComboBox();
  p.sel->setAccessibleName("Expires");
  p.date = new QLineEdit(Q(date));
  p.date->setPlaceholderText("YYYY-MM-DD");
  p.date->setAccessibleName("Date");
  p.date->setVisible(false);
  box->addWidget(p.sel);
  box->addWidget(p.date);
  // These labels are also the values: Value passes the selected text to S3ExpiryFor, and the date
  // entry appears only if the last label equals apiv2::kS3CustomDate exactly. Changing one means
  // changing its counterpart in apiv2.
  for (const char* option : {"Never", "30 days", "90 days", "1 year", "Custom date\u2026"}) {
    p.sel->addItem(option);
  }
  QLineEdit* entry = p.date;
  QComboBox* sel = p.sel;
  QObject::connect(sel, &QComboBox::currentTextChanged, entry, [entry](const QString& text) {
    entry->setVisible(text == Q(apiv2::kS3CustomDate));
  });
  // A choice that matches no label gives -1 and leaves the first item, "Never", selected. Create's
  // "1 year" is found at index 3, so the date entry stays hidden.
  if (const int at = sel->findText(Q(choice)); at >= 0) {
    sel->setCurrentIndex(at);
    entry->setVisible(sel->currentText() == Q(apiv2::kS3CustomDate));
  }
  return p;
}

// Passes on the date entry's text even while that entry is hidden, and leaves it to S3ExpiryFor to
// decide whether it counts. A failed result carries the text that the dialogs show.
base::Result<std::optional<base::Time>> ExpiryPicker::Value(base::Time now) const {
  return apiv2::S3ExpiryFor(S(sel->currentText()), S(date->text()), now);
}

// The order matters: Show calls shared_from_this, which needs the shared_ptr made first, and the
// load's completion writes to widgets that Show creates. The caller may drop the returned pointer,
// because the page widget holds a reference of its own.
std::shared_ptr<S3Page> S3Page::Open(Env env) {
  auto page = std::make_shared<S3Page>(std::move(env));
  page->Show();
  page->Reload();
  return page;
}

namespace {

// Keeps the page record alive as long as its widgets.
class Holder final : public QObject {
 public:
  // The parent widget owns this object, so destroying the page releases this reference. Calls
  // still running hold their own and keep the record alive until they complete.
  Holder(QObject* parent, std::shared_ptr<S3Page> page) : QObject(parent), page_(std::move(page)) {}

 private:
  std::shared_ptr<S3Page> page_;
};

}  // namespace

void S3Page::Show() {
  auto* page = new QWidget();
  root = page;
  new Holder(page, shared_from_this());
  auto* outer = new QVBoxLayout(page);

  help = PlainLabel(S3Help(list_));
  outer->addWidget(help);

  scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumSize(600, 380);
  auto* body = new QWidget();
  auto* box = new QVBoxLayout(body);
  box->addWidget(Bold("Connection details"));
  conn = new QWidget();
  new QVBoxLayout(conn);
  conn->layout()->setContentsMargins(0, 0, 0, 0);
  box->addWidget(conn);
  box->addWidget(Separator());

  auto* heading = new QHBoxLayout();
  heading->addWidget(Bold("Your keys"));
  heading->addStretch(1);
  new_key = new QPushButton(QIcon::fromTheme("list-add"), "New key\u2026");
  new_key->setStyleSheet(kPrimaryStyle);
  // Stays disabled until Fill has a loaded list to check against the key limit, so a failed first
  // load leaves it disabled.
  new_key->setEnabled(false);
  heading->addWidget(new_key);
  box->addLayout(heading);

  status = PlainLabel("Loading your S3 keys\u2026");
  box->addWidget(status);
  keys = new QWidget();
  new QVBoxLayout(keys);
  keys->layout()->setContentsMargins(0, 0, 0, 0);
  box->addWidget(keys);

  auto* bottom = new QHBoxLayout();
  revoke_all = new QPushButton("Revoke all keys\u2026");
  revoke_all->setStyleSheet(kErrorColour);
  revoke_all->setVisible(false);
  bottom->addWidget(revoke_all);
  bottom->addStretch(1);
  box->addLayout(bottom);
  box->addWidget(Advanced());
  box->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  auto* foot = new QHBoxLayout();
  back = new QPushButton("Back to Settings");
  foot->addWidget(back);
  foot->addStretch(1);
  outer->addLayout(foot);

  // The handlers hold weak references, so a button adds no owner to the record. With page as their
  // context object, the connections end when the page widget is destroyed.
  std::weak_ptr<S3Page> weak = weak_from_this();
  QObject::connect(new_key, &QPushButton::clicked, page, [weak] {
    if (auto p = weak.lock()) p->Create();
  });
  QObject::connect(revoke_all, &QPushButton::clicked, page, [weak] {
    if (auto p = weak.lock()) p->ConfirmRevokeAll();
  });
  QObject::connect(back, &QPushButton::clicked, page, [weak] {
    // The locked p keeps the record, and with it the std::function being run, alive even if going
    // to the settings replaces this page.
    if (auto p = weak.lock(); p && p->env_.show_settings) p->env_.show_settings();
  });
  if (env_.present) env_.present(kS3PageTitle, page, kS3PageWidth);
}

// Runs in background tasks, several of which may arrive together. The lock is held while the
// session is made, so a second task waits and then finds sess_ set. A failure is not stored, so
// the next operation tries again.
base::Result<std::shared_ptr<apiv2::Session>> S3Page::Session() {
  std::lock_guard lock(mu_);
  if (sess_) return sess_;
  if (!env_.new_session) return base::Fail(base::Error("no account session"));
  auto made = env_.new_session();
  if (!made) return base::Fail(made.error());
  sess_ = std::shared_ptr<apiv2::Session>(std::move(*made));
  return sess_;
}

void S3Page::Call(Operation op, Completion done) {
  ++calls_;
  auto self = shared_from_this();
  env_.go([self, op = std::move(op), done = std::move(done)]() mutable {
    // The limit starts when the task runs, not when Call was called, so waiting for a free task
    // costs nothing. Making the session comes after this line and uses up part of the limit.
    auto [ctx, cancel] = base::WithTimeout(self->env_.ctx, self->env_.limit);
    base::Status result;
    if (auto sess = self->Session(); !sess) {
      result = base::Fail(sess.error());
    } else {
      result = op(ctx, **sess);
    }
    cancel();
    // calls_ drops only after done has returned. For a rename it goes to 1, done starts a reload
    // and makes it 2, it falls back to 1 and reaches 0 when the reload ends, so it never shows 0
    // between an action and its reload.
    self->env_.post([self, done = std::move(done), result] {
      done(result);
      --self->calls_;
    });
  });
}

void S3Page::Reload() {
  const uint64_t seq = ++loads_started_;
  // The background step writes this list and the completion reads it. The completion is posted
  // only after the step has finished, so the two never touch it at once; after a failure it is
  // still empty.
  auto loaded = std::make_shared<apiv2::S3KeyList>();
  std::weak_ptr<S3Page> weak = weak_from_this();
  Call(
      [loaded](const base::Context& ctx, apiv2::Session& s) -> base::Status {
        auto list = apiv2::S3Keys(s, ctx);
        if (!list) return base::Fail(list.error());
        *loaded = std::move(*list);
        return {};
      },
      [weak, seq, loaded](const base::Status& result) {
        if (auto p = weak.lock()) p->Loaded(seq, result, *loaded);
      });
}

void S3Page::Loaded(uint64_t seq, const base::Status& result, const apiv2::S3KeyList& list) {
  // A load started later has filled the page already: this one's answer is
  // older than what it shows.
  if (seq <= filled_) return;
  // A failed load leaves filled_ and list_ alone, so the rows already shown stay and an older load
  // can still fill the page. If loads 1 and 2 are running and 2 fails, 1 is still greater than
  // filled_ = 0 and is shown; had 2 succeeded, 1 would be dropped.
  if (!result) {
    if (status) status->setText(Q(S3LoadFailedText(result.error())));
    return;
  }
  filled_ = seq;
  list_ = list;
  Fill();
}

// May run after the window has replaced the page. The other widgets used here live inside root, so
// this one check covers them all.
void S3Page::Fill() {
  if (!root) return;
  help->setText(Q(S3Help(list_)));

  Empty(conn);
  // The form sits in a widget of its own because Empty deletes only the widgets directly in conn's
  // layout; the rows then go with that widget on the next fill.
  auto* form_widget = new QWidget();
  auto* form = new QFormLayout(form_widget);
  form->setContentsMargins(0, 0, 0, 0);
  form->addRow("Endpoint", CopyRow(list_.connection.endpoint));
  form->addRow("Region", CopyRow(list_.connection.region));
  form->addRow("Bucket", CopyRow(list_.connection.bucket));
  form->addRow("Addressing", PlainLabel(list_.connection.AddressingText() +
                                        " (also called \"force path style\")"));
  conn->layout()->addWidget(form_widget);

  Empty(keys);
  // These pointers lead into list_.keys and hold only while list_ is unchanged, so they must not
  // outlive this call. Both groups keep the order of the list.
  std::vector<const apiv2::S3Key*> active, other;
  for (const apiv2::S3Key& k : list_.keys) (k.Active() ? active : other).push_back(&k);
  status->setText(Q(S3StatusText(list_)));
  for (const apiv2::S3Key* k : active) keys->layout()->addWidget(KeyRow(*k));
  if (!other.empty()) {
    keys->layout()->addWidget(Separator());
    keys->layout()->addWidget(Bold("Revoked and expired"));
    for (const apiv2::S3Key* k : other) keys->layout()->addWidget(KeyRow(*k));
  }
  new_key->setEnabled(!list_.AtLimit());
  revoke_all->setVisible(list_.active_count > 0);
  FillAdvanced();
}

// Builds one row, with action and copy buttons for an active key only. The click handlers capture
// a copy of the key, because the next load replaces list_ while a row's dialog may still be open.
QWidget* S3Page::KeyRow(const apiv2::S3Key& key) {
  auto* row = new QWidget();
  auto* box = new QVBoxLayout(row);
  box->setContentsMargins(0, 4, 0, 4);
  const std::string status_line =
      key.StatusText() + " \u00b7 made " + apiv2::S3Date(key.created_at);
  std::weak_ptr<S3Page> weak = weak_from_this();
  if (key.Active()) {
    auto* line1 = new QHBoxLayout();
    auto* name = new ElidedLabel(key.name);
    QFont f = name->font();
    f.setBold(true);
    name->setFont(f);
    line1->addWidget(name, 1);
    if (key.Restricted()) {
      QLabel* restricted = PlainLabel("Restricted", false);
      restricted->setStyleSheet(kPrimaryStyle);
      line1->addWidget(restricted);
    }
    auto* rename = new QPushButton("Rename\u2026");
    auto* expiry = new QPushButton("Expiry\u2026");
    auto* revoke = new QPushButton("Revoke\u2026");
    revoke->setStyleSheet(kErrorColour);
    line1->addWidget(rename);
    line1->addWidget(expiry);
    line1->addWidget(revoke);
    box->addLayout(line1);
    auto* line2 = new QHBoxLayout();
    line2->addWidget(Mono(key.access_key_id));
    line2->addWidget(CopyButton(key.access_key_id));
    QLabel* when = PlainLabel(status_line, false);
    when->setStyleSheet(kSubduedColour);
    line2->addWidget(when, 1);
    box->addLayout(line2);
    QObject::connect(rename, &QPushButton::clicked, row, [weak, key] {
      if (auto p = weak.lock()) p->Rename(key);
    });
    QObject::connect(expiry, &QPushButton::clicked, row, [weak, key] {
      if (auto p = weak.lock()) p->ChangeExpiry(key);
    });
    QObject::connect(revoke, &QPushButton::clicked, row, [weak, key] {
      if (auto p = weak.lock()) p->ConfirmRevoke(key);
    });
  } else {
    auto* name = new ElidedLabel(key.name);
    name->setStyleSheet(kSubduedColour);
    box->addWidget(name);
    auto* line2 = new QHBoxLayout();
    QLabel* id = Mono(key.access_key_id);
    id->setStyleSheet(kSubduedColour);
    line2->addWidget(id);
    QLabel* when = PlainLabel(status_line, false);
    when->setStyleSheet(kSubduedColour);
    line2->addWidget(when, 1);
    if (key.Restricted()) {
      QLabel* restricted = PlainLabel("Restricted", false);
      restricted->setStyleSheet(kSubduedColour);
      line2->addWidget(restricted);
    }
    box->addLayout(line2);
  }
  return row;
}

void S3Page::ShowError(const std::string& text) {
  auto* box =
      new QMessageBox(QMessageBox::Critical, "Zumro Drive", Q(text), QMessageBox::Ok, env_.window);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open returns at once, so the main thread keeps serving other completions while the box is up.
  // The box deletes itself when closed.
  box->open();
}

// Reloads after a failure as well as a success: a request that ran into the time limit may still
// have taken effect, and only a fresh list shows that.
S3Page::Completion S3Page::Done(std::string phrase) {
  std::weak_ptr<S3Page> weak = weak_from_this();
  return [weak, phrase = std::move(phrase)](const base::Status& result) {
    auto p = weak.lock();
    if (!p) return;
    if (!result) p->ShowError(S3ActionFailedText(phrase, result.error()));
    p->Reload();
  };
}

void S3Page::Rename(const apiv2::S3Key& key) {
  auto* d = new QDialog(env_.window);
  d->setWindowTitle("Rename S3 key");
  d->setModal(true);
  d->setAttribute(Qt::WA_DeleteOnClose);
  auto* box = new QVBoxLayout(d);
  auto* form = new QFormLayout();
  auto* name = new QLineEdit(Q(key.name));
  name->setAccessibleName("Name");
  form->addRow("Name", name);
  box->addLayout(form);
  auto* buttons = new QDialogButtonBox();
  QPushButton* confirm = buttons->addButton("Rename", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  confirm->setDefault(true);
  box->addWidget(buttons);
  auto validate = [name, confirm] {
    confirm->setEnabled(static_cast<bool>(apiv2::ValidateS3KeyName(S(name->text()))));
  };
  // textChanged fires on changes only, so the name the dialog starts with has to be checked once
  // by hand.
  validate();
  QObject::connect(name, &QLineEdit::textChanged, d, validate);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  std::weak_ptr<S3Page> weak = weak_from_this();
  // Captures the key by value: the reference passed in belongs to the row's click handler, and a
  // reload can destroy that row while this dialog is open.
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, [weak, d, name, confirm, key] {
    if (!confirm->isEnabled()) return;
    const std::string text = S(name->text());
    d->accept();
    auto p = weak.lock();
    // An unchanged name sends no request: for a key called "NAS", entering " NAS " trims to the
    // same name and only closes the dialog.
    if (!p || Trimmed(Q(text)) == key.name) return;
    p->Call(
        [id = key.id, text](const base::Context& ctx, apiv2::Session& s) -> base::Status {
          auto renamed = apiv2::RenameS3Key(s, ctx, id, text);
          if (!renamed) return base::Fail(renamed.error());
          return {};
        },
        p->Done(kRenameFailed));
  });
  d->open();
}

void S3Page::ChangeExpiry(const apiv2::S3Key& key) {
  auto* d = new QDialog(env_.window);
  d->setWindowTitle("Change expiry");
  d->setModal(true);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFixedWidth(440);
  auto* box = new QVBoxLayout(d);
  box->addWidget(PlainLabel(ExpiryQuestion(key)));
  const apiv2::S3ExpiryChoice choice = apiv2::S3ExpiryChoiceOf(key.expires_at);
  ExpiryPicker picker = NewExpiryPicker(choice.choice, choice.date);
  box->addWidget(picker.widget);
  QLabel* err = ErrorLabel();
  box->addWidget(err);
  auto* grid = new QGridLayout();
  auto* cancel = new QPushButton("Cancel");
  auto* save = new QPushButton("Save");
  save->setStyleSheet(kPrimaryStyle);
  save->setDefault(true);
  grid->addWidget(cancel, 0, 0);
  grid->addWidget(save, 0, 1);
  box->addLayout(grid);
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  std::weak_ptr<S3Page> weak = weak_from_this();
  QObject::connect(save, &QPushButton::clicked, d, [weak, d, picker, err, id = key.id] {
    // Takes the time at the click rather than when the dialog opened. An invalid choice shows its
    // text and leaves the dialog open for another try.
    auto expiry = picker.Value(base::Now());
    if (!expiry) {
      err->setText(Q(expiry.error().Text()));
      err->setVisible(true);
      return;
    }
    // The dialog closes before the request is sent, so a failure from the account appears in the
    // separate error box that Done opens.
    d->accept();
    auto p = weak.lock();
    if (!p) return;
    p->Call(
        [id, when = *expiry](const base::Context& ctx, apiv2::Session& s) -> base::Status {
          auto set = apiv2::SetS3KeyExpiry(s, ctx, id, when);
          if (!set) return base::Fail(set.error());
          return {};
        },
        p->Done("Could not change the expiry"));
  });
  d->open();
}

namespace {

// A yes/no question over parent; yes runs on_yes.
void Ask(QWidget* parent, const std::string& title, const std::string& text,
         std::function<void()> on_yes) {
  auto* box = new QMessageBox(QMessageBox::Question, Q(title), Q(text),
                              QMessageBox::Yes | QMessageBox::No, parent);
  box->setTextFormat(Qt::PlainText);
  // Pressing Enter straight away answers No, so a revocation needs a deliberate Yes.
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // finished also fires when the box is dismissed with Escape; any answer but Yes runs nothing.
  QObject::connect(box, &QMessageBox::finished, box, [on_yes = std::move(on_yes)](int answer) {
    if (answer == QMessageBox::Yes) on_yes();
  });
  box->open();
}

}  // namespace

void S3Page::ConfirmRevoke(const apiv2::S3Key& key) {
  std::weak_ptr<S3Page> weak = weak_from_this();
  Ask(env_.window, RevokeTitle(key), RevokeText(key), [weak, id = key.id] {
    auto p = weak.lock();
    if (!p) return;
    p->Call([id](const base::Context& ctx,
                 apiv2::Session& s) { return apiv2::RevokeS3Key(s, ctx, id); },
            p->Done("Could not revoke the key"));
  });
}

void S3Page::ConfirmRevokeAll() {
  std::weak_ptr<S3Page> weak = weak_from_this();
  // The question is worded from the last list loaded, but RevokeAllS3Keys gets no key ids, so the
  // request is not tied to the rows on show.
  Ask(env_.window, RevokeAllTitle(list_.active_count), RevokeAllText(list_), [weak] {
    auto p = weak.lock();
    if (!p) return;
    p->Call(
        [](const base::Context& ctx, apiv2::Session& s) -> base::Status {
          auto n = apiv2::RevokeAllS3Keys(s, ctx);
          if (!n) return base::Fail(n.error());
          return {};
        },
        p->Done("Could not revoke every key"));
  });
}

void S3Page::Create() {
  auto* d = new QDialog(env_.window);
  create_dialog = d;
  d->setWindowTitle("New S3 key");
  d->setModal(true);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFixedWidth(480);
  auto* box = new QVBoxLayout(d);
  auto* form = new QFormLayout();
  auto* name = new QLineEdit();
  name->setPlaceholderText("The app that will use it, e.g. Backup NAS");
  name->setAccessibleName("Name");
  ExpiryPicker picker = NewExpiryPicker("1 year", "");
  auto* password = new QLineEdit();
  password->setEchoMode(QLineEdit::Password);
  password->setPlaceholderText("Your Zumro password");
  password->setAccessibleName("Password");
  form->addRow("Name", name);
  form->addRow("Expires", picker.widget);
  form->addRow("Password", password);
  box->addLayout(form);
  QLabel* note = PlainLabel("Your password confirms it's you; it isn't saved.");
  note->setStyleSheet(kSubduedColour);
  box->addWidget(note);
  QLabel* err = ErrorLabel();
  box->addWidget(err);
  auto* grid = new QGridLayout();
  auto* cancel = new QPushButton("Cancel");
  auto* create = new QPushButton("Create key");
  create->setStyleSheet(kPrimaryStyle);
  // Enter submits through the password entry alone: a dialog's default
  // button would take the same key press too (here "Cancel", closing the
  // dialog over the request's answer).
  cancel->setAutoDefault(false);
  create->setAutoDefault(false);
  grid->addWidget(cancel, 0, 0);
  grid->addWidget(create, 0, 1);
  box->addLayout(grid);

  QObject::connect(cancel, &QPushButton::clicked, d, [d, password] {
    password->clear();
    d->reject();
  });
  std::weak_ptr<S3Page> weak = weak_from_this();
  // The request can outlast the dialog, since Cancel stays usable meanwhile. The guard turns null
  // once the dialog is deleted, and the captured widget pointers are valid only while it is set.
  QPointer<QDialog> guard(d);
  auto submit = [weak, guard, name, picker, password, err, create] {
    // The disabled button doubles as the mark of a request under way. Enter in the password entry
    // reaches this lambda without the button, so without this check a second press could create a
    // second key.
    if (!guard || !create->isEnabled()) return;
    auto fail = [err](const std::string& text) {
      err->setText(Q(text));
      err->setVisible(true);
    };
    const std::string key_name = S(name->text());
    // Name, expiry and password are checked in that order; the first problem is shown and nothing
    // is sent.
    if (auto st = apiv2::ValidateS3KeyName(key_name); !st) return fail(st.error().Text());
    auto expiry = picker.Value(base::Now());
    if (!expiry) return fail(expiry.error().Text());
    if (password->text().isEmpty()) {
      fail("Enter your Zumro password to confirm.");
      password->setFocus(Qt::OtherFocusReason);
      return;
    }
    auto p = weak.lock();
    if (!p) return;
    create->setEnabled(false);
    err->setVisible(false);
    auto made = std::make_shared<std::optional<apiv2::NewS3Key>>();
    // Held through a shared_ptr so that every copy of the operation refers to one secret, which is
    // wiped as soon as CreateS3Key returns, whether it succeeded or not.
    auto secret = std::make_shared<base::Secret>(S(password->text()));
    p->Call(
        [made, secret, key_name, when = *expiry](const base::Context& ctx,
                                                 apiv2::Session& s) -> base::Status {
          auto key = apiv2::CreateS3Key(s, ctx, key_name, when, *secret);
          secret->Wipe();
          if (!key) return base::Fail(key.error());
          *made = std::move(*key);
          return {};
        },
        [weak, guard, made, password, err, create](const base::Status& result) {
          auto p = weak.lock();
          // Makes the dialog usable for another try. The name and expiry stay as entered, but the
          // password has to be typed again for each attempt.
          if (guard) {
            create->setEnabled(true);
            password->clear();
          }
          if (!result) {
            if (!guard) return;
            err->setText(Q(apiv2::S3KeyErrorText(result.error())));
            err->setVisible(true);
            if (base::Is(result.error(), apiv2::kErrWrongPassword)) {
              password->setFocus(Qt::OtherFocusReason);
            }
            return;
          }
          if (guard) guard->accept();
          if (!p) {
            if (*made) (*made)->Clear();
            return;
          }
          // Runs even if the dialog was cancelled while the request was under way: the key exists
          // by then, and this is the one time its secret is shown.
          if (*made) {
            p->ShowSecret(std::move(**made));
            made->reset();
          }
          // Create does not use Done, so it has to start the reload that brings the new key into
          // the list itself.
          p->Reload();
        });
  };
  QObject::connect(create, &QPushButton::clicked, d, submit);
  QObject::connect(password, &QLineEdit::returnPressed, d, submit);
  d->open();
  name->setFocus(Qt::OtherFocusReason);
}

// Takes the key by value and moves it into the dialog, leaving no second copy here. The parent is
// the window rather than the page, so replacing the page does not destroy a dialog that still
// shows the secret.
void S3Page::ShowSecret(apiv2::NewS3Key key) {
  auto* d = new SecretDialog(env_.window, std::move(key), env_.write_sensitive);
  d->open();
}

}  // namespace zumro::app
