// The Terms page: the current Terms of Service and Privacy Policy with
// their versions and summaries of changes, and accepting them with the
// signed-in account, after which the Settings page comes back.
//
//   auto* page = new TermsPage(env, {.settings = show_settings});
//   win.Present("Zumro Drive — Terms", page, kTermsWidth);
//
// Thread-safe: no; main thread only.
#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "apiv2/signup.h"
#include "app/error_area.h"
#include "app/page_env.h"

namespace zumro::app {

inline constexpr int kTermsWidth = 520;

class TermsPage final : public QWidget {
 public:
  struct Hooks {
    // "Back to Settings", and what follows an acceptance (also when the page
    // was replaced meanwhile).
    std::function<void()> settings;
  };

  TermsPage(PageEnv env, Hooks hooks);

  // What "Accept" does.
  void Accept();

  QVBoxLayout* documents = nullptr;
  QCheckBox* agree = nullptr;
  ErrorArea area;
  QPushButton* accept = nullptr;
  QPushButton* back = nullptr;

 private:
  void Load();
  void Loaded(const base::Result<apiv2::Legal>& legal);
  void AddDocument(const apiv2::Document& doc);

  PageEnv env_;
  Hooks hooks_;
  // Loaded when terms.version is not empty.
  apiv2::Legal legal_;
};

}  // namespace zumro::app
