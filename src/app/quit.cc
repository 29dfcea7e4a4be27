// Quitting and logging out: the upload queue is read first, and files that
// wait to upload are never lost without the user's consent.
#include <fmt/format.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt_util.h"
#include "app/ui.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// The longest that ShutdownAndQuit lets the agent's shutdown take.
constexpr base::Duration kShutdownLimit = 45s;

}  // namespace

// Reads the queue in a background task and returns to the main thread to act on it. A queue that
// cannot be read does not keep the user from quitting: the app then shuts down as if nothing were
// waiting.
void Ui::Quit() {
  Go([this] {
    auto pending = rt_->agent->Pending(ctx_);
    Post([this, pending = std::move(pending)] {
      if (pending) {
        if (auto err = PendingErr(*pending)) {
          AskPending(*base::As<agent::PendingUploads>(*err), PendingAction::kQuit);
          return;
        }
      }
      ShutdownAndQuit();
    });
  });
}

// Stricter than Quit: if the queue cannot be read, the error is shown and nothing is logged out,
// because logging out removes cached files and some might still be waiting to upload.
void Ui::Logout() {
  Go([this] {
    auto pending = rt_->agent->Pending(ctx_);
    Post([this, pending = std::move(pending)] {
      if (!pending) return ShowError(Friendly(pending.error()));
      if (auto err = PendingErr(*pending)) {
        return AskPending(*base::As<agent::PendingUploads>(*err), PendingAction::kLogout);
      }
      ConfirmLogout();
    });
  });
}

// Reached only when nothing waits to upload, so the logout it starts does not ask for files to be
// discarded.
void Ui::ConfirmLogout() {
  auto* box = new QMessageBox(win_->Window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle("Log out of Zumro?");
  box->setTextFormat(Qt::PlainText);
  box->setText(
      "Zumro Drive will disconnect the drive and remove this account's cached files from this "
      "computer. Your files stay safe in Zumro.");
  QPushButton* yes = box->addButton("Log Out", QMessageBox::AcceptRole);
  QPushButton* no = box->addButton("Cancel", QMessageBox::RejectRole);
  QObject::connect(yes, &QPushButton::clicked, app_, [this] { DoLogout(false); });
  QObject::connect(no, &QPushButton::clicked, app_, [this] { win_->Window()->hide(); });
  // A label with the same text goes to PresentModal next to the box. It is deleted right after the
  // call, so PresentModal must not keep it.
  auto* content = PlainLabel(S(box->text()));
  win_->PresentModal(box, content, 420);
  delete content;
}

// With discard false the agent is not told to give up waiting files; true is passed only after the
// user has confirmed the warning in AskPending. A failed logout shows its error and does not bring
// up the login page.
void Ui::DoLogout(bool discard) {
  Go([this, discard] {
    auto st = rt_->agent->Logout(ctx_, discard);
    Post([this, st = std::move(st)] {
      if (!st) return ShowError(Friendly(st.error()));
      const agent::Status s = rt_->agent->Status();
      std::string text = "You have logged out of Zumro Drive.";
      if (!s.message.empty()) text += " " + s.message;
      Notify(text);
      ShowLogin("");
    });
  });
}

// Offers three ways on: upload first and then do the action, go on without waiting, or cancel. For
// a logout the second choice would discard files, so it is red and asks once more; for the other
// actions it goes straight to Finish.
void Ui::AskPending(const agent::PendingUploads& pending, PendingAction action) {
  const PendingQuestion q = AskPendingTexts(pending, action);
  QDialog* dialog = NewDialog(win_->Window(), "Files are still uploading");
  auto* box = new QVBoxLayout(dialog);
  QLabel* label = PlainLabel(q.text);
  box->addWidget(label);
  auto* first = new QPushButton(Q(q.upload_first));
  first->setDefault(true);
  auto* second = new QPushButton(Q(q.second));
  auto* cancel = new QPushButton(Q(q.cancel));
  box->addWidget(first);
  box->addWidget(second);
  box->addWidget(cancel);

  QObject::connect(first, &QPushButton::clicked, dialog, [this, dialog, action] {
    dialog->hide();
    // Cancelling the upload only hides the window; the action runs only once the uploads are done.
    UploadThen([this] { win_->Window()->hide(); }, [this, action] { Finish(action); });
  });
  if (action == PendingAction::kLogout) {
    second->setStyleSheet("color: palette(bright-text); background-color: #c62828;");
    // Copied because pending is a reference to an error held by the caller, which is gone by the
    // time the user clicks.
    const int64_t files = pending.files;
    QObject::connect(second, &QPushButton::clicked, dialog, [this, dialog, files] {
      dialog->hide();
      auto* sure = new QMessageBox(QMessageBox::Warning, kDiscardTitle, Q(DiscardText(files)),
                                   QMessageBox::Yes | QMessageBox::No, win_->Window());
      sure->setTextFormat(Qt::PlainText);
      sure->setAttribute(Qt::WA_DeleteOnClose);
      sure->setWindowModality(Qt::WindowModal);
      // Listening to finished covers an answer by button and by closing the box. Anything but Yes
      // leaves the account logged in and the files waiting.
      QObject::connect(sure, &QMessageBox::finished, app_, [this](int answer) {
        if (answer == QMessageBox::Yes) {
          DoLogout(true);
        } else {
          win_->Window()->hide();
        }
      });
      sure->show();
    });
  } else {
    QObject::connect(second, &QPushButton::clicked, dialog, [this, dialog, action] {
      dialog->hide();
      Finish(action);
    });
  }
  QObject::connect(cancel, &QPushButton::clicked, dialog, [this, dialog] {
    dialog->hide();
    win_->Window()->hide();
  });
  // The buttons hide the dialog instead of closing it, and delete-on-close does not act on a hide.
  // Deleting later lets the click handler that hid the dialog run to its end.
  OnHide(dialog, [dialog] { dialog->deleteLater(); });

  // A second set of the same text and buttons, handed to PresentModal with the dialog and deleted
  // after the call. A change to the dialog's rows belongs here too.
  auto* content = new QWidget();
  auto* measure = new QVBoxLayout(content);
  measure->setContentsMargins(0, 0, 0, 0);
  measure->addWidget(PlainLabel(q.text));
  for (const std::string& b : {q.upload_first, q.second, q.cancel}) {
    measure->addWidget(new QPushButton(Q(b)));
  }
  win_->PresentModal(dialog, content, 440);
  delete content;
}

// Shows progress while a background task waits for the queue to empty. Then done runs on the main
// thread if the wait succeeded; the Cancel button ends the wait's context and calls cancelled,
// which may be empty.
void Ui::UploadThen(std::function<void()> cancelled, std::function<void()> done) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  QDialog* dialog = NewDialog(win_->Window(), "Uploading to Zumro");
  auto* box = new QVBoxLayout(dialog);
  // Guarded, because progress posted by the task can arrive after the dialog and its label are
  // deleted.
  QPointer<QLabel> label = PlainLabel("Starting uploads…");
  box->addWidget(label);
  auto* bar = new QProgressBar();
  // An equal minimum and maximum make the bar show activity without a percentage.
  bar->setRange(0, 0);
  box->addWidget(bar);
  auto* stop = new QPushButton("Cancel");
  box->addWidget(stop);
  QObject::connect(stop, &QPushButton::clicked, dialog,
                   [dialog, cancel, cancelled = std::move(cancelled)] {
                     cancel();
                     dialog->close();
                     if (cancelled) cancelled();
                   });
  dialog->setWindowModality(Qt::WindowModal);
  dialog->resize(420, dialog->minimumSizeHint().height());
  dialog->show();
  QPointer<QDialog> guarded(dialog);

  agent::Agent& a = *rt_->agent;
  Go([this, &a, ctx, cancel, label, guarded, done = std::move(done)]() mutable {
    (void)a.FlushUploads(ctx);
    auto st = a.WaitForUploads(ctx, [this, label](int64_t files, int64_t bytes) {
      const std::string text =
          fmt::format("{} file(s), {} remaining…", files, agent::HumanBytes(bytes));
      // The task may not touch widgets, so each progress text is handed to the main thread.
      Post([label, text] {
        if (label) label->setText(Q(text));
      });
    });
    // Releases the context once the wait is over, whether or not Cancel was pressed.
    cancel();
    Post([guarded, done = std::move(done), ok = st.has_value()] {
      if (guarded) guarded->close();
      if (ok) done();
    });
  });
}

// Carries out the action once the uploads are done or the user chose not to wait. A logout still
// passes discard as false, so this path never asks for files to be dropped.
void Ui::Finish(PendingAction action) {
  switch (action) {
    case PendingAction::kQuit:
      return ShutdownAndQuit();
    case PendingAction::kLogout:
      return DoLogout(false);
    case PendingAction::kInstallUpdate:
      if (apply_update) apply_update(action);
      return;
  }
}

void Ui::ShutdownAndQuit() {
  {
    // Makes the shutdown run once: a second call finds quitting_ set and returns. The lock covers
    // only this check and is released before the menu changes and the task starts.
    std::lock_guard lock(mu_);
    if (quitting_) return;
    quitting_ = true;
  }
  SetMenuEntries({{.label = "Disconnecting…", .enabled = false}});
  agent::Agent& a = *rt_->agent;
  Go([this, &a] {
    // Built on the background context, not on ctx_, so that cancelling the app's context does not
    // cut the shutdown short. Only the time limit does.
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    // A failed or timed-out shutdown is only logged; the app quits either way, so the user is not
    // left with a program that will not end.
    if (auto st = a.Shutdown(limited); !st) rt_->log.Warn("shutdown", {{"err", st.error()}});
    cancel();
    Post([this] { app_->quit(); });
  });
}

}  // namespace zumro::app
