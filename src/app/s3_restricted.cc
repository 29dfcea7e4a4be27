// The S3 keys page's Advanced section: restricted keys, their access form
// and their create and edit dialogs.
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/copy.h"
#include "app/qt_util.h"
#include "app/s3_page.h"
#include "app/s3_texts.h"

namespace zumro::app {
namespace {

constexpr char kMissingPassword[] = "Enter your Zumro password to confirm.";
// Ends in a blank because a second sentence is always joined to it: the error's text, or the
// advice to enter the address by hand.
constexpr char kNoAddress[] = "Your current address can't be shown right now. ";

QLabel* Bold(const std::string& text) {
  QLabel* label = PlainLabel(text, false);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

// Stacks the widgets in the order given, without margins. The layout makes them children of the
// result, which the caller must place in turn.
QWidget* VBox(std::initializer_list<QWidget*> widgets) {
  auto* w = new QWidget();
  auto* box = new QVBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  for (QWidget* child : widgets) box->addWidget(child);
  return w;
}

// A multi-line entry showing `lines` lines.
QPlainTextEdit* Lines(const std::string& text, int lines, const char* placeholder,
                      const char* name) {
  auto* edit = new QPlainTextEdit(Q(text));
  edit->setPlaceholderText(placeholder);
  edit->setAccessibleName(name);
  // Tab moves on to the next field instead of typing a tab, so the keyboard can leave the entry.
  edit->setTabChangesFocus(true);
  const int line = edit->fontMetrics().lineSpacing();
  // The text lines plus the document's margin and the frame, each at top and bottom. With a
  // spacing of 17, a margin of 4, a frame of 1 and 3 lines this is 51 + 8 + 2 = 61 pixels.
  edit->setFixedHeight(line * lines + 2 * int(edit->document()->documentMargin()) +
                       2 * edit->frameWidth());
  return edit;
}

// Whatever is not list, read or write is labelled "delete", so a further verb in S3Verbs() needs
// its own line here.
const char* VerbLabel(const std::string& verb) {
  if (verb == "list") return "list (see file names)";
  if (verb == "read") return "read (download)";
  if (verb == "write") return "write (upload and replace)";
  return "delete";
}

}  // namespace

// Builds the access fields, filled with the given state. The record only points to its widgets:
// presets, help, where and limits have to be placed in a dialog, which then owns them. kind picks
// the preset to check; if it matches none, no radio button is checked and Chosen() returns null.
std::shared_ptr<AccessForm> NewAccessForm(const std::string& kind, const std::string& folder,
                                          const std::vector<std::string>& allow,
                                          const std::string& folders, const std::string& addresses,
                                          std::optional<apiv2::S3KeyAccess> before) {
  auto f = std::make_shared<AccessForm>();
  f->folder = new QLineEdit(Q(folder));
  f->folder->setPlaceholderText("Everything, or a folder such as photos");
  f->folder->setAccessibleName("Folder");
  auto* allow_box = new QWidget();
  auto* allow_layout = new QVBoxLayout(allow_box);
  allow_layout->setContentsMargins(0, 0, 0, 0);
  // Boxes are added in the order of S3Verbs(). Value() relies on that when it turns the index of a
  // box back into a verb.
  for (const std::string& verb : apiv2::S3Verbs()) {
    auto* check = new QCheckBox(VerbLabel(verb));
    check->setChecked(std::find(allow.begin(), allow.end(), verb) != allow.end());
    allow_layout->addWidget(check);
    f->allow.push_back(check);
  }
  f->folders = Lines(folders, 3, "photos/", "Folders");
  f->ips = Lines(addresses, 2, "Any address", "Addresses");
  f->my_ip = new QPushButton("Use my current address");
  // The key's limits as they were before the edit, which Value() hands on to Access(). Empty for a
  // new key.
  f->before = std::move(before);

  f->folder_rows = VBox({Bold("Folder"), f->folder,
                         PlainLabel("Leave empty for everything. In your app, set this folder as "
                                    "the remote path.")});
  f->custom_rows =
      VBox({Bold("Allowed"), allow_box, Bold("Folders, one on each line"), f->folders,
            PlainLabel("Empty means everything. photos/ is the folder photos; without the slash "
                       "it also matches names such as photos2.")});
  f->where = VBox({f->folder_rows, f->custom_rows});

  auto* my_ip_row = new QWidget();
  auto* my_ip_box = new QHBoxLayout(my_ip_row);
  my_ip_box->setContentsMargins(0, 0, 0, 0);
  my_ip_box->addWidget(f->my_ip);
  my_ip_box->addStretch(1);
  f->limits = new Accordion(
      "More limits",
      VBox({PlainLabel("Only from these addresses, one on each line"), f->ips, my_ip_row}));
  // A limit that is already in force must not be hidden behind a closed heading.
  if (!addresses.empty()) f->limits->SetOpen(true);

  f->presets = new QWidget();
  auto* radio_box = new QVBoxLayout(f->presets);
  radio_box->setContentsMargins(0, 0, 0, 0);
  f->preset = new QButtonGroup(f->presets);
  f->preset->setExclusive(true);  // once chosen, a choice stays
  for (const apiv2::S3PresetInfo& p : apiv2::S3Presets()) {
    auto* radio = new QRadioButton(Q(p.label));
    // Checked before the signal is connected below, so building the form triggers no Layout(); the
    // call at the end does it once for the finished form.
    radio->setChecked(p.preset == kind);
    f->preset->addButton(radio);
    radio_box->addWidget(radio);
    f->radios.push_back(radio);
  }
  f->help = PlainLabel("");
  // The connection holds the form weakly, so the widgets do not keep it alive and a toggle after
  // its end does nothing.
  std::weak_ptr<AccessForm> weak = f;
  QObject::connect(f->preset, &QButtonGroup::buttonToggled, f->presets,
                   [weak](QAbstractButton*, bool on) {
                     // A change of choice toggles two buttons, the old one off and the new one on.
                     // Acting on the second alone gives one Layout() with the new choice already
                     // in place.
                     if (auto form = weak.lock(); form && on) form->Layout();
                   });
  f->Layout();
  return f;
}

// Finds the preset through the text of the checked button, so the labels in S3Presets() must
// differ from one another. Null when nothing is checked.
const apiv2::S3PresetInfo* AccessForm::Chosen() const {
  QAbstractButton* checked = preset->checkedButton();
  if (checked == nullptr) return nullptr;
  for (const apiv2::S3PresetInfo& p : apiv2::S3Presets()) {
    if (Q(p.label) == checked->text()) return &p;
  }
  return nullptr;
}

// Fits the help text and the rows to the chosen preset. The rows are hidden, never cleared, so
// text typed under one preset is back when it is chosen again. Without a choice the folder row
// shows and the help is empty.
void AccessForm::Layout() {
  const apiv2::S3PresetInfo* p = Chosen();
  help->setText(p != nullptr ? Q(p->help) : QString());
  const bool custom = p != nullptr && p->preset == "custom";
  custom_rows->setVisible(custom);
  folder_rows->setVisible(!custom);
  where->updateGeometry();
}

// Collects every field, including those hidden at the moment; kind tells Access() which preset
// they are for. Access() does the checking, and its error, such as one for a malformed address,
// goes back to the caller.
base::Result<apiv2::S3Access> AccessForm::Value() const {
  apiv2::S3AccessForm state;
  if (const apiv2::S3PresetInfo* p = Chosen()) state.kind = p->preset;
  state.folder = S(folder->text());
  for (size_t i = 0; i < allow.size(); ++i) {
    if (allow[i]->isChecked()) state.allow.push_back(apiv2::S3Verbs()[i]);
  }
  state.folders = S(folders->toPlainText());
  state.addresses = S(ips->toPlainText());
  state.before = before;
  return state.Access();
}

// Builds the section and sets the members that FillAdvanced() and SetRestrictedStatus() work on
// later. The caller has to place the widget it returns.
QWidget* S3Page::Advanced() {
  auto* detail = new QWidget();
  auto* box = new QVBoxLayout(detail);
  auto* heading = new QHBoxLayout();
  heading->addWidget(Bold("Restricted keys"));
  heading->addStretch(1);
  new_restricted = new QPushButton(QIcon::fromTheme("list-add"), "New restricted key\u2026");
  heading->addWidget(new_restricted);
  box->addLayout(heading);
  box->addWidget(PlainLabel(
      "A normal S3 key can do everything in your storage. A restricted key can do only what you "
      "choose, so if it leaks the damage stays inside those limits."));
  restricted_status = PlainLabel("");
  restricted_status->setVisible(false);
  box->addWidget(restricted_status);
  restricted_keys = new QWidget();
  new QVBoxLayout(restricted_keys);
  restricted_keys->layout()->setContentsMargins(0, 0, 0, 0);
  box->addWidget(restricted_keys);
  box->addWidget(PlainLabel(
      "Changes and revoking take effect within 5 minutes; expiry is exact. Restricted keys need "
      "Signature Version 4, the default in current apps. They are for S3 apps only."));
  adv = new Accordion("Advanced", detail);
  // Hidden until FillAdvanced() has a list that says restricted keys are available.
  adv->setVisible(false);
  std::weak_ptr<S3Page> weak = weak_from_this();
  QObject::connect(new_restricted, &QPushButton::clicked, adv, [weak] {
    if (auto p = weak.lock()) p->CreateRestricted();
  });
  return adv;
}

void S3Page::FillAdvanced() {
  // A page can finish an operation and reload after its widgets are gone; there is nothing to fill
  // then.
  if (!restricted_keys) return;
  QLayout* layout = restricted_keys->layout();
  // takeAt() hands over the layout item and deletes neither it nor its widget, so both are deleted
  // here. It returns null once the layout is empty, which ends the loop.
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // The old rows are already gone at this point, so a section that comes back later starts empty.
  if (!list_.restricted_available) {
    adv->setVisible(false);
    return;
  }
  int added = 0;
  for (const apiv2::S3Key& k : list_.keys) {
    // Revoked and expired keys appear only in the page's main list, and normal keys are never
    // listed here.
    if (!k.Active() || !k.Restricted()) continue;
    layout->addWidget(RestrictedRow(k));
    ++added;
  }
  if (added == 0) layout->addWidget(PlainLabel("You have no restricted keys."));
  new_restricted->setEnabled(!list_.AtLimit());
  adv->setVisible(true);
}

QWidget* S3Page::RestrictedRow(const apiv2::S3Key& key) {
  auto* row = new QWidget();
  auto* box = new QVBoxLayout(row);
  box->setContentsMargins(0, 4, 0, 4);
  auto* line1 = new QHBoxLayout();
  QLabel* name = PlainLabel(key.name, false);
  QFont f = name->font();
  f.setBold(true);
  name->setFont(f);
  // With the Ignored policy a long name gives way instead of widening the row, and the stretch of
  // 1 lets it take the room the buttons leave.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  line1->addWidget(name, 1);
  auto* edit = new QPushButton("Edit\u2026");
  auto* revoke = new QPushButton("Revoke\u2026");
  revoke->setStyleSheet(kErrorColour);
  line1->addWidget(edit);
  line1->addWidget(revoke);
  box->addLayout(line1);
  box->addWidget(PlainLabel(key.AccessText()));
  auto* line3 = new QHBoxLayout();
  QLabel* id = PlainLabel(key.access_key_id, false);
  id->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  line3->addWidget(id);
  line3->addWidget(CopyButton(key.access_key_id));
  line3->addStretch(1);
  box->addLayout(line3);
  std::weak_ptr<S3Page> weak = weak_from_this();
  // The key is captured by value, because a reload may replace list_ after this row was made.
  QObject::connect(edit, &QPushButton::clicked, row, [weak, key] {
    if (auto p = weak.lock()) p->EditRestricted(key);
  });
  QObject::connect(revoke, &QPushButton::clicked, row, [weak, key] {
    if (auto p = weak.lock()) p->ConfirmRevoke(key);
  });
  return row;
}

// An empty text hides the line. FillAdvanced() leaves it alone, so a message set just before a
// reload stays on view afterwards.
void S3Page::SetRestrictedStatus(const std::string& text) {
  if (!restricted_status) return;
  restricted_status->setText(Q(text));
  restricted_status->setVisible(!text.empty());
}

// Builds the dialog and its record but does not open it. The caller first sets save, which runs in
// the background, and saved, which runs after success, and then calls open(). Without with_name,
// name and pick stay null, and Submit() skips their checks.
std::shared_ptr<RestrictedDialog> S3Page::NewRestrictedDialog(const QString& title,
                                                              const QString& submit_text,
                                                              std::shared_ptr<AccessForm> form,
                                                              bool with_name) {
  auto r = std::make_shared<RestrictedDialog>();
  r->page = weak_from_this();
  r->form = std::move(form);
  auto* d = new QDialog(env_.window);
  r->d = d;
  d->setWindowTitle(title);
  d->setModal(true);
  d->setAttribute(Qt::WA_DeleteOnClose);

  r->pw = new QLineEdit();
  r->pw->setEchoMode(QLineEdit::Password);
  r->pw->setPlaceholderText("Your Zumro password");
  r->pw->setAccessibleName("Password");
  r->err = ErrorLabel();

  auto* upper = new QWidget();
  auto* up = new QVBoxLayout(upper);
  up->addWidget(Bold("What should this key be able to do?"));
  up->addWidget(r->form->presets);
  up->addWidget(r->form->help);
  if (with_name) {
    up->addWidget(Bold("Name"));
    r->name = new QLineEdit();
    r->name->setPlaceholderText("e.g. Camera uploads");
    r->name->setAccessibleName("Name");
    up->addWidget(r->name);
  }
  up->addWidget(r->form->where);
  if (with_name) {
    up->addWidget(Bold("Expires"));
    r->pick = NewExpiryPicker("1 year", "");
    up->addWidget(r->pick->widget);
  }
  up->addWidget(r->form->limits);
  up->addStretch(1);

  r->submit = new QPushButton(submit_text);
  r->submit->setStyleSheet(kPrimaryStyle);
  auto* cancel = new QPushButton("Cancel");
  // Enter submits through the password entry alone: a dialog's default
  // button would take the same key press too ("Use my current address",
  // replacing the addresses typed, while "More limits" is open).
  for (QPushButton* b : {r->submit, cancel, r->form->my_ip}) b->setAutoDefault(false);

  auto* lower = new QWidget();
  auto* low = new QVBoxLayout(lower);
  auto* pw_form = new QFormLayout();
  pw_form->addRow("Password", r->pw);
  low->addLayout(pw_form);
  QLabel* note = PlainLabel("Your password confirms it's you; it isn't saved.");
  note->setStyleSheet(kSubduedColour);
  low->addWidget(note);
  low->addWidget(r->err);
  auto* grid = new QGridLayout();
  grid->addWidget(cancel, 0, 0);
  grid->addWidget(r->submit, 0, 1);
  low->addLayout(grid);

  auto* content = new QVBoxLayout(d);
  // Only the upper part scrolls. The password, the error and the buttons lie below the scroll area
  // and stay in view on a low screen.
  auto* area = new QScrollArea();
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setMinimumHeight(240);
  area->setWidget(upper);
  content->addWidget(area, 1);
  content->addWidget(lower);
  // Zero, or no dialog_height at all, leaves the height to the layout; the width is 520 either
  // way.
  const int height = env_.dialog_height ? env_.dialog_height() : 0;
  d->setFixedWidth(520);
  if (height > 0) d->resize(520, height);

  // These handlers hold the record weakly. The connection to destroyed, further down, is the one
  // that keeps it alive as long as the dialog exists.
  std::weak_ptr<RestrictedDialog> weak = r;
  QObject::connect(r->pw, &QLineEdit::returnPressed, d, [weak] {
    if (auto self = weak.lock()) self->Submit();
  });
  QObject::connect(r->submit, &QPushButton::clicked, d, [weak] {
    if (auto self = weak.lock()) self->Submit();
  });
  QObject::connect(r->form->my_ip, &QPushButton::clicked, d, [weak] {
    if (auto self = weak.lock()) self->UseMyAddress();
  });
  QLineEdit* pw = r->pw;
  QObject::connect(cancel, &QPushButton::clicked, d, [d, pw] {
    pw->clear();
    d->reject();
  });
  // The dialog's widgets hold the record: it goes with them.
  QObject::connect(d, &QObject::destroyed, [r]() mutable { r.reset(); });
  // The page holds the record as well, until the next dialog replaces it, so a record can outlive
  // its dialog. Its methods therefore check d before they touch a widget.
  restricted_dialog = r;
  return r;
}

void RestrictedDialog::Fail(const std::string& text) {
  if (!d) return;
  err->setText(Q(text));
  err->setVisible(true);
}

// Checks name, limits, expiry and password in that order and stops at the first that fails, with
// nothing sent. Then save runs in the background, and its completion closes the dialog or shows
// the error.
void RestrictedDialog::Submit() {
  // The submit button being off marks a running request. Enter in the password entry does not pass
  // through the button, so the mark has to be checked here.
  if (!d || !submit->isEnabled()) return;
  // Shared with the background function, which may still need the input after the dialog has
  // closed.
  auto input = std::make_shared<RestrictedInput>();
  input->password = base::Secret(S(pw->text()));
  if (name != nullptr) {
    input->name = S(name->text());
    if (auto st = apiv2::ValidateS3KeyName(input->name); !st) return Fail(st.error().Text());
  }
  auto access = form->Value();
  if (!access) return Fail(access.error().Text());
  input->access = *access;
  if (pick) {
    auto expiry = pick->Value(base::Now());
    if (!expiry) return Fail(expiry.error().Text());
    input->expires = *expiry;
  }
  if (input->password.Empty()) {
    Fail(kMissingPassword);
    pw->setFocus(Qt::OtherFocusReason);
    return;
  }
  auto p = page.lock();
  if (!p) return;
  // Turned off only after every check has passed, since the returns above leave no completion to
  // turn it on again.
  submit->setEnabled(false);
  err->setVisible(false);
  std::weak_ptr<RestrictedDialog> weak = weak_from_this();
  // Copied out, so that the background function does not touch the record, which may be gone by
  // the time it runs.
  auto save_fn = save;
  p->Call(
      [save_fn, input](const base::Context& ctx, apiv2::Session& s) -> base::Status {
        base::Status st = save_fn(ctx, s, *input);
        // Wiped after success and failure alike, as soon as save has returned.
        input->password.Wipe();
        return st;
      },
      [weak, page = page](const base::Status& result) {
        auto self = weak.lock();
        if (self && self->d) {
          self->submit->setEnabled(true);
          self->pw->clear();
        }
        if (!result) {
          // With the dialog closed there is nowhere left to show the error.
          if (!self || !self->d) return;
          self->Fail(apiv2::S3KeyErrorText(result.error()));
          if (base::Is(result.error(), apiv2::kErrWrongPassword)) {
            self->pw->setFocus(Qt::OtherFocusReason);
          }
          return;
        }
        // The dialog closes before saved() runs, which may open the dialog with the new secret.
        // Neither saved() nor the reload needs the dialog to be open still: a key made after an
        // early close is shown and listed as long as the record and the page exist.
        if (self && self->d) self->d->accept();
        if (self && self->saved) self->saved();
        if (auto p = page.lock()) p->Reload();
      });
}

// Asks the service for the address and replaces the whole list with it. On failure the typed
// addresses stay as they are. The button being off marks the running request, apart from that of
// Submit().
void RestrictedDialog::UseMyAddress() {
  auto p = page.lock();
  if (!p || !d || !form->my_ip->isEnabled()) return;
  form->my_ip->setEnabled(false);
  // Written by the background function and read by the completion, which runs after it.
  auto address = std::make_shared<std::string>();
  std::weak_ptr<RestrictedDialog> weak = weak_from_this();
  p->Call(
      [address](const base::Context& ctx, apiv2::Session& s) -> base::Status {
        auto got = apiv2::CurrentAddress(s, ctx);
        if (!got) return base::Fail(got.error());
        *address = *got;
        return {};
      },
      [weak, address](const base::Status& result) {
        auto self = weak.lock();
        if (!self || !self->d) return;
        self->form->my_ip->setEnabled(true);
        if (!result) return self->Fail(kNoAddress + apiv2::S3KeyErrorText(result.error()));
        // A request can succeed and still bring no address; that counts as a failure, so the entry
        // is not emptied.
        if (address->empty()) return self->Fail(std::string(kNoAddress) + "Enter it yourself.");
        self->form->ips->setPlainText(Q(*address));
      });
}

void S3Page::CreateRestricted() {
  auto form = NewAccessForm("read", "", {}, "", "", std::nullopt);
  auto r = NewRestrictedDialog("New restricted key", "Create key", form, true);
  // Carries the new key, with its secret, from save in the background to saved on the page.
  auto made = std::make_shared<std::optional<apiv2::NewS3Key>>();
  r->save = [made](const base::Context& ctx, apiv2::Session& s,
                   const RestrictedInput& in) -> base::Status {
    auto key = apiv2::CreateRestrictedS3Key(s, ctx, in.name, in.expires, in.password, in.access);
    if (!key) return base::Fail(key.error());
    *made = std::move(*key);
    return {};
  };
  std::weak_ptr<S3Page> weak = weak_from_this();
  r->saved = [weak, made] {
    auto p = weak.lock();
    if (!*made) return;
    // Without a page nobody can be shown the secret, so it is cleared rather than left in the
    // shared holder.
    if (!p) {
      (*made)->Clear();
      return;
    }
    p->SetRestrictedStatus("");
    p->ShowSecret(std::move(**made));
    // The save and saved functions both keep the holder alive, so the moved-from key is dropped
    // here and not when the dialog's record goes.
    made->reset();
  };
  r->d->open();
  r->name->setFocus(Qt::OtherFocusReason);
}

void S3Page::EditRestricted(const apiv2::S3Key& key) {
  const apiv2::S3KeyAccess before = key.access.value_or(apiv2::S3KeyAccess{});
  // Turns stored limits into form fields. Write access to photos/ opens as "Upload only" with the
  // folder "photos", while list and delete on a/ and b/ fit no preset and open as "Custom" with
  // two folder lines.
  const apiv2::S3AccessForm state = apiv2::S3AccessFormOf(before);
  auto form =
      NewAccessForm(state.kind, state.folder, state.allow, state.folders, state.addresses, before);
  auto r = NewRestrictedDialog(Q(EditTitle(key)), "Save", form, false);
  auto updated = std::make_shared<apiv2::S3Key>();
  // Takes the id alone, and sends only the password and the access; name and expiry are not part
  // of this edit.
  r->save = [updated, id = key.id](const base::Context& ctx, apiv2::Session& s,
                                   const RestrictedInput& in) -> base::Status {
    auto k = apiv2::SetS3KeyAccess(s, ctx, id, in.password, in.access);
    if (!k) return base::Fail(k.error());
    *updated = std::move(*k);
    return {};
  };
  std::weak_ptr<S3Page> weak = weak_from_this();
  r->saved = [weak, updated] {
    // The text comes from the key the service returned, which tells whether the change is in force
    // yet, as in "Saved. Takes effect shortly."
    if (auto p = weak.lock()) p->SetRestrictedStatus(updated->AccessSavedText());
  };
  r->d->open();
}

}  // namespace zumro::app
