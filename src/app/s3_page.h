// The S3 keys page: the connection details an S3 app needs, the account's
// keys with their status and row actions (rename, expiry, revoke), new keys
// with their one-time secret view, revoking every key, and the Advanced
// section of restricted keys (s3_restricted.cc).
//
// One S3Page per opening. Every account operation runs through Call: a
// background task under the page's time limit on the one session the page
// makes at its first operation, its completion back on the main thread.
// The record is shared by the page's widgets and its tasks: operations
// still running when the page is replaced complete all the same (their
// error dialogs over the window, their reload on the detached page), and
// every widget is reached through a guard.
//
//   auto page = S3Page::Open(env);   // shows the page and starts the first load
//
// Thread-safe: no, except Call's background step; widgets and the key list
// are touched on the main thread only.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiv2/s3access.h"
#include "apiv2/s3keys.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::app {

inline constexpr int kS3PageWidth = 640;
inline constexpr char kS3PageTitle[] = "Zumro Drive — S3 keys";

// A title with a detail below it that opens and closes (the detail is hidden
// while closed).
class Accordion final : public QWidget {
 public:
  Accordion(const QString& title, QWidget* detail);
  void SetOpen(bool open);
  bool IsOpen() const;
  QToolButton* Header() const { return header_; }
  QWidget* Detail() const { return detail_; }

 private:
  QToolButton* header_;
  QWidget* detail_;
};

// The expiry chooser of the expiry dialogs.
struct ExpiryPicker {
  QWidget* widget = nullptr;  // the select above the date entry
  QComboBox* sel = nullptr;
  QLineEdit* date = nullptr;  // shown only while "Custom date…" is selected

  base::Result<std::optional<base::Time>> Value(base::Time now) const;
};
ExpiryPicker NewExpiryPicker(const std::string& choice, const std::string& date);

// A hidden, word-wrapped label in the danger colour, for a dialog's error.
QLabel* ErrorLabel();

// The limits editor of a restricted key's dialog.
struct AccessForm {
  QButtonGroup* preset = nullptr;
  QWidget* presets = nullptr;  // the radio buttons, in S3Presets order
  std::vector<QRadioButton*> radios;
  QLabel* help = nullptr;
  QLineEdit* folder = nullptr;
  std::vector<QCheckBox*> allow;  // in S3Verbs order
  QPlainTextEdit* folders = nullptr;
  QPlainTextEdit* ips = nullptr;
  QPushButton* my_ip = nullptr;
  QWidget* where = nullptr;
  QWidget* folder_rows = nullptr;
  QWidget* custom_rows = nullptr;
  Accordion* limits = nullptr;
  std::optional<apiv2::S3KeyAccess> before;

  // The preset whose label is selected, or null.
  const apiv2::S3PresetInfo* Chosen() const;
  // Shows the chosen preset's rows and help.
  void Layout();
  base::Result<apiv2::S3Access> Value() const;
};
std::shared_ptr<AccessForm> NewAccessForm(const std::string& kind, const std::string& folder,
                                          const std::vector<std::string>& allow,
                                          const std::string& folders, const std::string& addresses,
                                          std::optional<apiv2::S3KeyAccess> before);

class S3Page;

// What a restricted key's dialog sends.
struct RestrictedInput {
  std::string name;
  std::optional<base::Time> expires;
  base::Secret password;
  apiv2::S3Access access;
};

// One create or edit dialog of a restricted key.
struct RestrictedDialog : std::enable_shared_from_this<RestrictedDialog> {
  std::weak_ptr<S3Page> page;
  QPointer<QDialog> d;
  std::shared_ptr<AccessForm> form;
  QLineEdit* name = nullptr;         // a new key only
  std::optional<ExpiryPicker> pick;  // a new key only
  QLineEdit* pw = nullptr;
  QLabel* err = nullptr;
  QPushButton* submit = nullptr;
  std::function<base::Status(const base::Context&, apiv2::Session&, const RestrictedInput&)> save;
  std::function<void()> saved;

  void Fail(const std::string& text);
  void Submit();
  void UseMyAddress();
};

class S3Page final : public std::enable_shared_from_this<S3Page> {
 public:
  using Operation = std::function<base::Status(const base::Context&, apiv2::Session&)>;
  using Completion = std::function<void(const base::Status&)>;

  struct Env {
    // The app's context: every operation's limit derives from it.
    base::Context ctx = base::Context::Background();
    // Makes the page's session (cli::APISession in the app).
    std::function<base::Result<std::unique_ptr<apiv2::Session>>()> new_session;
    // Runs a function in a background task / on the main thread.
    std::function<void(std::function<void()>)> go;
    std::function<void(std::function<void()>)> post;
    // Shows the page in the window.
    std::function<void(const QString& title, QWidget* page, int width)> present;
    // The window: every dialog's parent.
    QWidget* window = nullptr;
    // The height of the window's canvas less twice the padding.
    std::function<int()> dialog_height;
    std::function<void()> show_settings;
    // The clipboard module's sensitive write when null.
    std::function<base::Status(std::string_view)> write_sensitive;
    std::chrono::milliseconds limit = std::chrono::seconds(45);
  };

  // Builds a page, shows it and starts the first load.
  static std::shared_ptr<S3Page> Open(Env env);

  // Runs op in a background task, then done on the main thread.
  void Call(Operation op, Completion done);
  // Loads the key list and fills the page with it.
  void Reload();
  // A load's completion: seq is its place in the order loads started.
  void Loaded(uint64_t seq, const base::Status& result, const apiv2::S3KeyList& list);
  void Fill();
  // The completion of a row or page action: an error dialog, then a reload.
  Completion Done(std::string phrase);

  // The row and page actions.
  void Rename(const apiv2::S3Key& key);
  void ChangeExpiry(const apiv2::S3Key& key);
  void ConfirmRevoke(const apiv2::S3Key& key);
  void ConfirmRevokeAll();
  void Create();
  void ShowSecret(apiv2::NewS3Key key);

  // The Advanced section.
  void CreateRestricted();
  void EditRestricted(const apiv2::S3Key& key);
  std::shared_ptr<RestrictedDialog> NewRestrictedDialog(const QString& title,
                                                        const QString& submit_text,
                                                        std::shared_ptr<AccessForm> form,
                                                        bool with_name);
  void SetRestrictedStatus(const std::string& text);

  int Calls() const { return calls_; }
  const apiv2::S3KeyList& List() const { return list_; }
  const Env& Environment() const { return env_; }

  // The page's widgets (guarded: the window may have replaced the page).
  QPointer<QWidget> root;
  QPointer<QLabel> help;
  QPointer<QScrollArea> scroll;
  QPointer<QLabel> status;
  QPointer<QWidget> conn;
  QPointer<QWidget> keys;
  QPointer<QPushButton> new_key;
  QPointer<QPushButton> revoke_all;
  QPointer<QPushButton> back;
  QPointer<Accordion> adv;
  QPointer<QWidget> restricted_keys;
  QPointer<QLabel> restricted_status;
  QPointer<QPushButton> new_restricted;
  // The dialogs now open, for tests and keyboard users' focus.
  QPointer<QDialog> create_dialog;
  std::shared_ptr<RestrictedDialog> restricted_dialog;

  explicit S3Page(Env env) : env_(std::move(env)) {}

 private:
  void Show();
  QWidget* Advanced();
  void FillAdvanced();
  QWidget* KeyRow(const apiv2::S3Key& key);
  QWidget* RestrictedRow(const apiv2::S3Key& key);
  base::Result<std::shared_ptr<apiv2::Session>> Session();
  void ShowError(const std::string& text);

  Env env_;
  std::mutex mu_;  // guards sess_
  std::shared_ptr<apiv2::Session> sess_;
  apiv2::S3KeyList list_;
  int calls_ = 0;
  uint64_t loads_started_ = 0;
  uint64_t filled_ = 0;
};

}  // namespace zumro::app
