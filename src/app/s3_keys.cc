// The S3 keys page in the app's window.
#include "app/s3_page.h"
#include "app/ui.h"
#include "cli/session.h"

namespace zumro::app {

// Fills an S3Page::Env with callbacks into this Ui and opens the page. The page keeps the
// callbacks that capture this, so the Ui has to outlive every call the page makes through them.
void Ui::ShowS3Keys() {
  S3Page::Env env;
  env.ctx = ctx_;
  env.new_session = [] { return cli::APISession(); };
  env.go = [this](std::function<void()> fn) { Go(std::move(fn)); };
  env.post = [this](std::function<void()> fn) { Post(std::move(fn)); };
  env.present = [this](const QString& title, QWidget* page, int width) {
    win_->Present(title, page, width);
  };
  env.window = win_->Window();
  env.dialog_height = [this] { return win_->Window()->height() - 2 * win_->Padding(); };
  env.show_settings = [this] { ShowSettings(); };
  S3Page::Open(std::move(env));
}

}  // namespace zumro::app
