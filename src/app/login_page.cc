/*
 * Builds the sign-in form and runs one attempt at a time. The button, or Enter in the password
 * entry, leads to SignIn, which disables the button, gathers a LoginRequest and hands it to the
 * sign_in hook. The hook's callback brings the result to Done, which either reopens the form or
 * clears the password, and then calls signed_in on success. The disabled button is also the mark
 * that an attempt is running.
 */
#include "app/login_page.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/qt_util.h"
#include "app/texts.h"
#include "app/ui.h"
#include "base/text.h"

namespace zumro::app {
namespace {


std::string Trimmed(const QString& s) { return S(s.trimmed()); }

}  // namespace

// The row has no parent yet, so the caller must put it in a layout, which then owns it with the
// entry and button inside.
MountPicker NewMountPicker(const std::string& current, const std::string& default_folder,
                           QWidget* dialog_parent) {
  MountPicker p;
  p.row = new QWidget();
  auto* row = new QHBoxLayout(p.row);
  row->setContentsMargins(0, 0, 0, 0);
  p.entry = new QLineEdit(Q(current.empty() ? default_folder : current));
  p.entry->setAccessibleName("Folder");
  p.browse = new QPushButton("Browse…");
  row->addWidget(p.entry, 1);
  row->addWidget(p.browse);
  // The dialog's callback and read can be called after the entry is gone, so they hold a guarded
  // pointer. Read then gives an empty string.
  QPointer<QLineEdit> entry = p.entry;
  QObject::connect(p.browse, &QPushButton::clicked, p.row, [entry, dialog_parent] {
    auto* dialog = new QFileDialog(dialog_parent, "Choose a folder");
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // open() returns at once, so the dialog has to delete itself when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (entry && !entry->text().trimmed().isEmpty()) dialog->setDirectory(entry->text().trimmed());
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [entry](const QString& folder) {
      if (entry && !folder.isEmpty()) entry->setText(folder);
    });
    dialog->open();
  });
  p.read = [entry] { return entry ? Trimmed(entry->text()) : std::string(); };
  return p;
}

// Widgets are made without a parent. Adding them to the page's layouts makes the page their owner,
// so the public pointers last as long as the page does.
LoginPage::LoginPage(const Args& args, Hooks hooks) : hooks_(std::move(hooks)) {
  auto* box = new QVBoxLayout(this);

  auto* icon = new QLabel();
  icon->setPixmap(AppIcon().pixmap(72, 72));
  icon->setFixedSize(72, 72);
  // An icon may supply a pixmap smaller than asked for; scaling makes it fill the fixed square.
  icon->setScaledContents(true);
  box->addWidget(icon, 0, Qt::AlignHCenter);

  auto* heading = PlainLabel("Sign in to Zumro", false);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  heading->setAlignment(Qt::AlignHCenter);
  box->addWidget(heading);

  auto* form = new QFormLayout();
  email = new QLineEdit(Q(args.email));
  email->setPlaceholderText("you@example.com");
  email->setAccessibleName("Email");
  password = new QLineEdit();
  password->setEchoMode(QLineEdit::Password);
  password->setAccessibleName("Password");
  folder = NewMountPicker(args.mount_point, args.default_mount_point, args.dialog_parent);
  form->addRow("Email", email);
  form->addRow("Password", password);
  form->addRow("Folder", folder.row);
  box->addLayout(form);

  auto_start = new QCheckBox("Start Zumro Drive when I sign in to this computer");
  auto_start->setChecked(args.auto_start);
  box->addWidget(auto_start);

  message = PlainLabel(args.message);
  message->setStyleSheet(kErrorColour);
  box->addWidget(message);

  sign_in = new QPushButton("Sign In");
  sign_in->setDefault(true);
  box->addWidget(sign_in);

  auto* links = new QHBoxLayout();
  forgot = new QPushButton("Forgot password?");
  forgot->setFlat(true);
  create = new QPushButton("Create account");
  create->setFlat(true);
  links->addStretch(1);
  links->addWidget(forgot);
  links->addWidget(create);
  links->addStretch(1);
  box->addLayout(links);

  QObject::connect(sign_in, &QPushButton::clicked, this, [this] { SignIn(); });
  QObject::connect(password, &QLineEdit::returnPressed, this, [this] {
    // Ignored while an attempt runs, as the button is.
    if (sign_in->isEnabled()) SignIn();
  });
  // The address is trimmed for the forgot and create hooks, while SignIn passes it on as typed.
  QObject::connect(forgot, &QPushButton::clicked, this, [this] {
    if (hooks_.forgot) hooks_.forgot(Trimmed(email->text()));
  });
  QObject::connect(create, &QPushButton::clicked, this, [this] {
    if (hooks_.create) hooks_.create(Trimmed(email->text()));
  });
}

void LoginPage::FocusFirst() {
  if (!email->text().isEmpty()) {
    password->setFocus(Qt::OtherFocusReason);
  } else {
    email->setFocus(Qt::OtherFocusReason);
  }
}

// An empty style sheet takes the label back to its normal colour, so progress text does not keep
// the red of an earlier failure.
void LoginPage::SetMessage(const std::string& text, bool error) {
  message->setStyleSheet(error ? kErrorColour : "");
  message->setText(Q(text));
}

void LoginPage::SignIn() {
  // Disabled before the hook is called, so a second click or Enter cannot start another attempt,
  // and a hook that answers at once finds the button ready for Done to enable again.
  sign_in->setEnabled(false);
  SetMessage("Signing in…", false);
  // The e-mail and password go out exactly as typed, since white space may belong to a password.
  // Only the folder is trimmed, by read.
  LoginRequest request{
      .email = S(email->text()),
      .password = S(password->text()),
      .folder = folder.read(),
      .auto_start = auto_start->isChecked(),
  };
  if (!hooks_.sign_in) return;
  QPointer<LoginPage> page(this);
  // The hook outlives a replaced page: the result then changes no widget,
  // but a success still does what follows a sign-in.
  auto signed_in = hooks_.signed_in;
  hooks_.sign_in(request, [page, signed_in](const base::Status& result) {
    if (page) page->Done(result);
    if (result && signed_in) signed_in();
  });
}

// A failure keeps what was typed, so the user can correct it and try again. A success clears the
// password and leaves the button disabled, so this page starts no further attempt.
void LoginPage::Done(const base::Status& result) {
  if (!result) {
    SetMessage(Friendly(result.error()), true);
    sign_in->setEnabled(true);
    return;
  }
  password->clear();
}

}  // namespace zumro::app
