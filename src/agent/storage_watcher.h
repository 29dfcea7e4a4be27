// How full the account's storage is, in the words the user sees, and the
// watcher that tells the user once when it fills up.
//
// The engine's status carries the account's used and quota bytes (from the
// storage probe at each mount and from Agent::SetUsage) and storage_full
// (rclone was refused an upload for lack of space). From these:
//
//   - StorageNotice: the title and body of the notice for a level;
//   - StorageLine: the one-line storage text of the tray menu and the
//     settings page;
//   - StorageWatcher: a status listener that tells the user once per rise
//     past 80, 90 and 95 % and once when the storage is full, and remembers
//     per account in "storage-levels.json" what it told, so that a restart
//     does not repeat a notice;
//   - UsageRefreshDue: whether a new status calls for a fresh usage reading.
//
// A host wires them to an agent like this:
//
//   auto watcher = std::make_shared<agent::StorageWatcher>(agent::StorageWatcher::Hooks{
//       .path = dirs.StorageLevelsFile(),
//       .notify = [](storagelevel::Level, const std::string& title,
//                    const std::string& body) { ... show a notice, without blocking ... },
//       .log = log,
//   });
//   agent::WatchStorage(watcher, a->Status(),
//                       [&](agent::StatusListener l) { a->OnChange(std::move(l)); },
//                       [&] { ... wake the usage reader, which calls a->SetUsage ... });
//
// Thread-safe: the functions are pure; OnStatus may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/status.h"
#include "logging/logger.h"
#include "storagelevel/level.h"

namespace zumro::agent {

struct StorageNoticeText {
  std::string title;
  std::string body;
  friend bool operator==(const StorageNoticeText&, const StorageNoticeText&) = default;
};

// The notice for a level reached with used of quota bytes: "Your Zumro is
// 80% full" (90 %, 95 %) with "You've used <used> of <quota>" and advice, or
// "Your Zumro storage is full"; empty title and body for none and ok. The
// usage sentence is empty without a quota.
StorageNoticeText StorageNotice(storagelevel::Level level, int64_t used, int64_t quota);

// "Storage full — uploads paused" when LevelOf(s) is full; "<used> of <quota>
// used — <percent>% full" from warn_80 to warn_95; empty below.
std::string StorageLine(const Status& s);

// The key of an account in the state file: the e-mail address without
// surrounding white space, in lower case.
std::string AccountKey(std::string_view email);

// Whether the usage should be read again now that `current` follows
// `previous`: never for a status without e-mail, signed out or needing a
// login; otherwise when the account changed (or was just signed in to), the
// drive came up, the upload queue drained, or the storage just became full.
bool UsageRefreshDue(const Status& previous, const Status& current);

// Tells the user when the account's storage crosses a level, once per rise.
//
// The state file maps each account key to the name of the level last told
// ({"told": {"ann@x.example": "warn_80"}}); it is read on first use and
// written whole (mode 0600) whenever the level remembered for an account
// changes, also when there is no notify hook. A file that cannot be read or
// parsed is logged once and replaced at the next change; a failed write is
// logged, and the level stays remembered in memory.
//
// Thread-safe. The lock is held across the state file's read and write;
// notify and the log record of a notice run after it is released, on the
// thread that called OnStatus.
class StorageWatcher {
 public:
  struct Hooks {
    // The state file ("storage-levels.json" of the configuration root);
    // empty: nothing is read or written.
    std::string path;
    // Shows a notice (level, title, body); optional. Runs on the thread that
    // published the status, which may hold the agent's operation lock: it
    // must not block or call the agent's operations.
    std::function<void(storagelevel::Level, const std::string& title, const std::string& body)>
        notify;
    // Where the watcher logs; the default drops everything.
    logging::Logger log;
  };

  explicit StorageWatcher(Hooks hooks);
  StorageWatcher(const StorageWatcher&) = delete;
  StorageWatcher& operator=(const StorageWatcher&) = delete;

  // Looks at one status. Usage of the same account that did not change
  // announces nothing; a signed-out or needs-login status, or one without
  // e-mail, makes the next signed-in status count as new usage.
  void OnStatus(const Status& s);

 private:
  // The usage of the latest status looked at.
  struct Seen {
    std::string account;
    int64_t used = 0;
    int64_t quota = 0;
    bool full = false;
  };

  // The level last told to the account; ok when nothing (usable) was told.
  storagelevel::Level LastLocked(const std::string& account);
  void LoadLocked();
  void SaveLocked(const std::string& account, storagelevel::Level level);

  const Hooks hooks_;
  // State below is protected by mu_.
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, std::string> last_;
  Seen seen_;
};

using StatusListener = std::function<void(const Status&)>;

// Feeds watcher the engine's statuses: `current` at once, then every status
// given to the listener that it hands to `subscribe` (Agent::OnChange). Each
// time UsageRefreshDue holds for the status before and the new one, calls
// request_usage, on the thread that published the status: it must not block;
// it should wake a reader of the host's that reads the account's usage and
// passes it to Agent::SetUsage. The listener keeps watcher alive.
void WatchStorage(std::shared_ptr<StorageWatcher> watcher, const Status& current,
                  const std::function<void(StatusListener)>& subscribe,
                  std::function<void()> request_usage);

}  // namespace zumro::agent
