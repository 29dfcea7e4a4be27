// The account activity page: the devices signed in to the account, with
// signing one or all others out, and the account's activity log fifty
// entries at a time with a category filter. The page builds one signed-in
// session when the first request needs it and keeps it for its life.
//
//   auto* page = new ActivityPage(env, hooks);
//   win.Present("Zumro Drive — Account activity", page, kActivityWidth);
//   page->Start();
//
// Every start-over of the log (the first load, a category change, a
// sign-out) raises the log's generation, and only the answer of the
// generation in force touches the rows, the cursor, the status label and
// "Load more"; likewise only the latest devices load fills the devices box.
//
// Thread-safe: no; main thread only (the session slot is shared with the
// background tasks and locks itself).
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiv2/activity.h"
#include "apiv2/devices.h"
#include "app/page_env.h"
#include "base/time.h"

namespace zumro::app {

inline constexpr int kActivityWidth = 600;
inline constexpr int64_t kActivityPageSize = 50;

// The selector's choices, in order: display text, then the value sent.
struct ActivityCategory {
  const char* text;
  const char* value;
};
inline constexpr ActivityCategory kActivityCategories[] = {
    {"Everything", ""},     {"Sign-ins and security", "security"},
    {"Sharing", "sharing"}, {"Plan and billing", "billing"},
    {"Files", "files"},
};

// A time as the page shows it, in local time: "7 Mar 2025 14:05".
std::string PageTime(const base::Time& t);
// An entry's subdued line: the time, " · " and Where when there is one, then
// a line break and the detail when there is one.
std::string ActivityDetails(const apiv2::ActivityEvent& event);
// "%s · %s · last active %s", the name followed by " (this computer)" for
// the current device.
std::string DeviceLine(const apiv2::SignedInDevice& device);
// One entry: the bold (for "security") title over the details.
QWidget* ActivityRow(const apiv2::ActivityEvent& event);

// The page's session, built by the first task that needs it; a failed
// build is not kept, so the next request tries again. Any thread.
class SessionSlot {
 public:
  using Factory = std::function<base::Result<std::unique_ptr<apiv2::Session>>()>;
  explicit SessionSlot(Factory factory) : factory_(std::move(factory)) {}
  base::Result<std::shared_ptr<apiv2::Session>> Get();

 private:
  std::mutex mu_;
  Factory factory_;
  std::shared_ptr<apiv2::Session> session_;
};

class ActivityPage final : public QWidget {
 public:
  struct Hooks {
    // "Back to Settings".
    std::function<void()> settings;
    // A yes/no question; yes runs when the user confirms.
    std::function<void(const std::string& title, const std::string& text,
                       std::function<void()> yes)>
        confirm;
    // An error dialog.
    std::function<void(const std::string& text)> error;
  };

  ActivityPage(PageEnv env, Hooks hooks);

  // The devices and the first page of the log.
  void Start();
  // Reads the log: from the start (emptying the rows) or the next page.
  void LoadActivity(bool start_over);
  void LoadDevices();
  // Chooses the selector's option index.
  void ChooseCategory(int index);

  QVBoxLayout* devices = nullptr;
  QComboBox* category_box = nullptr;
  QLabel* status = nullptr;
  QVBoxLayout* rows = nullptr;
  QPushButton* load_more = nullptr;
  QPushButton* back = nullptr;

  const std::string& Category() const { return category_; }
  // Rows shown (the "No activity yet." label included).
  int RowCount() const { return rows->count(); }

 private:
  void Activity(uint64_t generation, const base::Result<apiv2::ActivityPage>& page);
  void Devices(uint64_t generation, const base::Result<std::vector<apiv2::SignedInDevice>>& list);
  void SignOut(const std::string& title, const std::string& text,
               std::function<base::Status(apiv2::Session&, const base::Context&)> action);
  static void Clear(QVBoxLayout* box);

  PageEnv env_;
  Hooks hooks_;
  std::shared_ptr<SessionSlot> session_;
  std::string category_;
  std::string cursor_;
  uint64_t activity_generation_ = 0;
  uint64_t devices_generation_ = 0;
};

}  // namespace zumro::app
