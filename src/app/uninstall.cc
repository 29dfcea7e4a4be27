// Uninstalling from the app: the first question, the one about uploads that
// still wait, the upload-first dialog, the engine's uninstall with its
// report, and the quit a few seconds after it.
#include <fmt/format.h>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt_util.h"
#include "app/ui.h"
#include "app/uninstall.h"
#include "cli/uninstall_cmd.h"
#include "update/package.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// Bounds the engine's uninstall alone; the questions before it and the wait before the quit have
// no part in it.
constexpr base::Duration kUninstallLimit = 180s;

// The dialog blocks its parent window but runs no event loop of its own: callers go on at once and
// learn the answer through signals.
QDialog* NewWindowDialog(QWidget* parent, const QString& title) {
  QDialog* dialog = NewDialog(parent, title);
  dialog->setWindowModality(Qt::WindowModal);
  return dialog;
}

// Call this after the layout is filled, since the height comes from the content's minimum size
// hint.
void ShowSized(QDialog* dialog, int width) {
  dialog->resize(width, dialog->minimumSizeHint().height());
  dialog->show();
}

}  // namespace

std::string PendingUninstallText(const agent::PendingUploads& pending, bool remove_data) {
  std::string text = fmt::format("{} file(s) ({}) haven't finished uploading to Zumro yet.",
                                 pending.files, agent::HumanBytes(pending.bytes));
  text += "\n\n";
  text += remove_data
              ? "Removing your Zumro Drive data deletes the cache those files are waiting in, so "
                "they would be lost."
              : "If you uninstall now they stay in Zumro Drive's cache on this computer and "
                "upload if you install Zumro Drive again.";
  return text;
}

// Lines must come without a closing full stop. The loop puts ".\n" before each line but the first,
// and the stop after the last one is added with the blank line: {"A", "B"} gives "A.\nB.\n\nTo
// remove…". With no lines the text is the removal hint alone.
std::string UninstallReport(const std::vector<std::string>& lines, bool package_managed) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += ".\n";
    text += lines[i];
  }
  if (!lines.empty()) text += ".\n\n";
  text += package_managed
              ? "To remove the program itself, run: sudo apt remove roverevodo  (or: sudo dnf "
                "remove roverevodo)"
              : "To remove the program itself, delete the roverevodo executable.";
  return text;
}

// Nothing changes until "Uninstall" is pressed. Go then carries the look at the upload queue and
// Post brings the answer back to the widgets, where it leads to an error, to AskPendingUninstall
// or straight to DoUninstall.
void Ui::Uninstall() {
  QDialog* dialog = NewWindowDialog(win_->Window(), "Uninstall Zumro Drive?");
  auto* box = new QVBoxLayout(dialog);
  box->addWidget(PlainLabel(
      "Zumro Drive will disconnect, stop starting at sign-in and remove itself from File "
      "Explorer/Finder. Files you downloaded stay on this computer as ordinary files. Your files "
      "in Zumro are not affected."));
  // The box's words wrap in a label of their own, so that the dialog keeps
  // its width; the box carries them as its accessible name.
  constexpr char kRemoveText[] =
      "Also remove my Zumro Drive settings, saved password, cache and logs from this computer";
  auto* row = new QHBoxLayout();
  auto* remove = new QCheckBox();
  remove->setAccessibleName(kRemoveText);
  row->addWidget(remove, 0, Qt::AlignTop);
  row->addWidget(PlainLabel(kRemoveText), 1);
  box->addLayout(row);
  auto* buttons = new QDialogButtonBox();
  QPushButton* yes = buttons->addButton("Uninstall", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  box->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(yes, &QPushButton::clicked, dialog, [this, dialog, remove] {
    // The tick is copied out while the dialog is still open; the later steps run after it has
    // closed and carry only the bool.
    const bool remove_data = remove->isChecked();
    dialog->accept();
    agent::Agent& a = *rt_->agent;
    Go([this, &a, remove_data] {
      auto pending = a.Pending(ctx_);
      Post([this, remove_data, pending = std::move(pending)] {
        // A failed look ends the flow, because files might be waiting that the user was never
        // asked about.
        if (!pending) return ShowError(pending.error().Text());
        if (auto err = PendingErr(*pending)) {
          return AskPendingUninstall(*base::As<agent::PendingUploads>(*err), remove_data);
        }
        DoUninstall(remove_data, false);
      });
    });
  });
  ShowSized(dialog, 460);
}

// Each button closes this dialog before its own step starts. remove_data decides the middle
// button: discarding, which asks once more, or keeping the files in the cache.
void Ui::AskPendingUninstall(const agent::PendingUploads& pending, bool remove_data) {
  QDialog* dialog = NewWindowDialog(win_->Window(), "Files are still uploading");
  auto* box = new QVBoxLayout(dialog);
  box->addWidget(PlainLabel(PendingUninstallText(pending, remove_data)));
  auto* column = new QVBoxLayout();
  box->addLayout(column);
  auto* first = new QPushButton("Upload now, then uninstall");
  first->setDefault(true);
  column->addWidget(first);
  QObject::connect(first, &QPushButton::clicked, dialog, [this, dialog, remove_data] {
    dialog->close();
    // The uninstall is handed over as the step to run after the upload, with the earlier choice
    // about the data; nothing is to be discarded on this path.
    UploadThen({}, [this, remove_data] { DoUninstall(remove_data, false); });
  });
  if (remove_data) {
    auto* discard = new QPushButton("Discard them and uninstall…");
    discard->setStyleSheet("color: palette(bright-text); background-color: #c62828;");
    column->addWidget(discard);
    // The button is pressed after this method has returned, when the referenced counts may be
    // gone, so the number is copied for the lambda.
    const int64_t files = pending.files;
    QObject::connect(discard, &QPushButton::clicked, dialog, [this, dialog, files] {
      dialog->close();
      auto* sure = new QMessageBox(
          QMessageBox::Warning, kDiscardTitle,
          Q(fmt::format("{} file(s) will be permanently lost. This cannot be undone.", files)),
          QMessageBox::Yes | QMessageBox::No, win_->Window());
      sure->setTextFormat(Qt::PlainText);
      sure->setAttribute(Qt::WA_DeleteOnClose);
      sure->setWindowModality(Qt::WindowModal);
      // The connection hangs on app_ and not on the first dialog, which is already closed here;
      // its deletion would drop the connection and with it the answer.
      QObject::connect(sure, &QMessageBox::finished, app_, [this](int answer) {
        if (answer == QMessageBox::Yes) DoUninstall(true, true);
      });
      sure->show();
    });
  } else {
    auto* keep = new QPushButton("Uninstall now, keep them on this computer");
    column->addWidget(keep);
    QObject::connect(keep, &QPushButton::clicked, dialog, [this, dialog] {
      dialog->close();
      // Here true means only that the user accepts unfinished uploads; with remove_data false the
      // cache that holds them stays.
      DoUninstall(false, true);
    });
  }
  auto* cancel = new QPushButton("Cancel");
  column->addWidget(cancel);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  ShowSized(dialog, 460);
}

// Runs the engine's uninstall, shows its report, waits and quits. Callers must have settled the
// question of waiting uploads, since discard_pending passes that answer on to the engine.
void Ui::DoUninstall(bool remove_data, bool discard_pending) {
  Go([this, remove_data, discard_pending] {
    auto [ctx, cancel] = base::WithTimeout(ctx_, kUninstallLimit);
    agent::UninstallResult r = cli::UninstallForApp(ctx, *rt_, remove_data, discard_pending);
    cancel();
    const bool managed = options_.updater.package_managed();
    Post([this, r = std::move(r), remove_data, managed] {
      // A failure ends the flow here: no report, no timed quit, and RemoveDataAndClose is not
      // reached even when the box was ticked.
      if (!r.status) {
        rt_->log.Error("uninstall", {{"err", r.status.error()}});
        return ShowError("Zumro Drive could not finish uninstalling: " + r.status.error().Text());
      }
      ShowInfo("Zumro Drive is uninstalled", UninstallReport(r.lines, managed));
      Go([this, remove_data] {
        // False means ctx_ ended during the wait, so neither the removal nor the quit is started
        // from here.
        if (!Clock().Sleep(ctx_, options_.times.uninstall_quit)) return;
        Post([this, remove_data] {
          {
            std::lock_guard lock(mu_);
            quitting_ = true;
          }
          // Comes last, once the report has had its time on screen. Its result is dropped because
          // the app quits either way.
          if (remove_data) (void)cli::RemoveDataAndClose(*rt_);
          app_->quit();
        });
      });
    });
  });
}

}  // namespace zumro::app
