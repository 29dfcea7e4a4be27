/*
 * Decides when a user is told that storage is filling up, and when fresh usage figures are worth
 * asking for. WatchStorage passes each published status to OnStatus, which compares it with the
 * last one seen, lets a Notifier judge the change against the level last told to that account, and
 * calls the notify hook. Told levels are kept per account in a JSON file, read on first need and
 * rewritten when a level changes, so they outlast a restart. The watcher's mutex covers the seen
 * figures and the told levels, but not the hook call.
 */
#include "agent/storage_watcher.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "apiv2/format_bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/atomic_file.h"

namespace zumro::agent {

using storagelevel::Level;

namespace {

// Signed out, needing a login, or without an account: no usage to look at.
bool NoAccount(const Status& s) {
  return s.email.empty() || s.state == kSignedOut || s.state == kNeedsLogin;
}

// The state file's content: {"told": {account key: level name}}.
base::Result<std::map<std::string, std::string>> ParseState(std::string_view text) {
  auto v = base::ParseJson(text);
  if (!v) return base::Fail(v.error());
  std::map<std::string, std::string> told;
  base::JsonReader r(*v, {.fold_case = true});
  r.ReadWith("told", [&](const base::Json& obj) -> base::Status {
    if (!obj.is_object()) {
      return base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(obj)) +
                        " into object");
    }
    for (const auto& [key, value] : obj.items()) {
      std::string name;
      // One value that is not a string fails the whole parse, and LoadLocked then starts with no
      // told levels at all.
      if (auto st = base::DecodeJson(value, name); !st) {
        return base::Fail(base::Wrap(st.error(), "told." + key));
      }
      // Keys are normalised as OnStatus does it, so an entry written with capitals or stray spaces
      // is still found. Should two keys become equal, the later one wins.
      told[AccountKey(key)] = std::move(name);
    }
    return {};
  });
  if (!r.status()) return base::Fail(r.status().error());
  return told;
}

}  // namespace

StorageNoticeText StorageNotice(Level level, int64_t used, int64_t quota) {
  std::string usage;
  if (quota > 0) {
    usage =
        fmt::format("You've used {} of {}", apiv2::FormatBytes(used), apiv2::FormatBytes(quota));
  }
  switch (level) {
    case Level::kWarn80:
    case Level::kWarn90:
      return {fmt::format("Your Zumro is {}% full", level == Level::kWarn80 ? 80 : 90),
              usage + ". Get more space or tidy up anytime."};
    case Level::kWarn95:
      return {"Your Zumro is 95% full",
              usage +
                  ", so you're almost out of space. Get more space now to keep your uploads "
                  "going, or free up some room."};
    case Level::kFull:
      return {"Your Zumro storage is full",
              "New uploads are paused. Free up space or get more storage."};
    case Level::kNone:
    case Level::kOk:
      break;
  }
  return {};
}

std::string StorageLine(const Status& s) {
  const Level level = LevelOf(s);
  if (level == Level::kFull) return "Storage full — uploads paused";
  // Relies on the order of Level: whatever sorts below kWarn80 gives no line.
  if (level < Level::kWarn80) return "";
  return fmt::format("{} of {} used — {}% full", apiv2::FormatBytes(s.used_bytes),
                     apiv2::FormatBytes(s.quota_bytes),
                     storagelevel::Percent(s.used_bytes, s.quota_bytes));
}

std::string AccountKey(std::string_view email) { return base::ToLower(base::TrimSpace(email)); }

// Looks for transitions between two statuses, not for conditions, so a lasting state asks once.
// Going from mounted to reconnecting and back asks for nothing, as both count as up; pending
// uploads falling from 3 to 0 ask, from 3 to 1 they do not.
bool UsageRefreshDue(const Status& previous, const Status& current) {
  if (NoAccount(current)) return false;
  if (AccountKey(previous.email) != AccountKey(current.email)) return true;
  if (Up(current.state) && !Up(previous.state)) return true;
  if (previous.Pending() > 0 && current.Pending() == 0) return true;
  if (current.storage_full && !previous.storage_full) return true;
  return false;
}

StorageWatcher::StorageWatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

void StorageWatcher::OnStatus(const Status& s) {
  const std::string key = AccountKey(s.email);
  if (key.empty() || s.state == kSignedOut || s.state == kNeedsLogin) {
    std::lock_guard lock(mu_);
    // Forgetting the account makes the next sign-in start from a fresh Seen, even for the same
    // user. The told levels stay, so what was already announced is still known.
    seen_.account.clear();
    return;
  }

  Level announce = Level::kNone;
  {
    std::lock_guard lock(mu_);
    if (seen_.account != key) seen_ = Seen{.account = key};
    // A quota below 1 is no usable figure, so such a status cannot trigger a usage notice, though
    // it can still report newly full.
    const bool usage_changed =
        s.quota_bytes >= 1 && (s.used_bytes != seen_.used || s.quota_bytes != seen_.quota);
    const bool newly_full = s.storage_full && !seen_.full;
    seen_.used = s.used_bytes;
    seen_.quota = s.quota_bytes;
    seen_.full = s.storage_full;
    // Most repeated statuses differ in other fields, if at all; leaving here spares them the state
    // file and the notifier.
    if (!usage_changed && !newly_full) return;

    const Level told = LastLocked(key);
    storagelevel::Notifier notifier{.last = told};
    // The last level found wins: full over a level from the usage.
    if (usage_changed) {
      if (Level l = notifier.Observe(s.used_bytes, s.quota_bytes); l != Level::kNone) announce = l;
    }
    if (newly_full && notifier.ObserveFull() == Level::kFull) announce = Level::kFull;
    // Compared with told rather than with announce, because the notifier's level can move without
    // a notice. Saving comes before the hook runs, so a crash in between loses a notice instead of
    // repeating it.
    if (notifier.last != told) SaveLocked(key, notifier.last);
  }

  // Past the lock on purpose: a slow hook does not hold up other threads, and one that publishes a
  // status can re-enter OnStatus without deadlock.
  if (announce == Level::kNone || !hooks_.notify) return;
  const StorageNoticeText notice = StorageNotice(announce, s.used_bytes, s.quota_bytes);
  hooks_.notify(announce, notice.title, notice.body);
  hooks_.log.Info("storage: told the user", {{"level", storagelevel::String(announce)},
                                             {"used", s.used_bytes},
                                             {"quota", s.quota_bytes}});
}

// Call with mu_ held. An account with no entry, or with a name that parses to kNone, counts as
// kOk, as if nothing had been told yet.
Level StorageWatcher::LastLocked(const std::string& account) {
  if (!loaded_) LoadLocked();
  auto it = last_.find(account);
  if (it == last_.end()) return Level::kOk;
  const Level level = storagelevel::Parse(it->second);
  return level == Level::kNone ? Level::kOk : level;
}

void StorageWatcher::LoadLocked() {
  // Set before reading, so a failed read is not tried again; the next save then replaces the file
  // with what memory holds.
  loaded_ = true;
  last_.clear();
  if (hooks_.path.empty()) return;
  auto text = base::ReadFile(hooks_.path);
  if (!text && base::IsNotExist(text.error())) return;  // nothing told yet
  auto told = text ? ParseState(*text)
                   : base::Result<std::map<std::string, std::string>>(base::Fail(text.error()));
  if (!told) {
    hooks_.log.Warn("storage: state unreadable, starting over",
                    {{"path", hooks_.path}, {"err", told.error()}});
    return;
  }
  last_ = std::move(*told);
}

// Call with mu_ held, after LastLocked has loaded the map: the file is written whole, so accounts
// not in last_ would vanish from it. Memory is updated first, and a failed write still keeps this
// run from forgetting the level.
void StorageWatcher::SaveLocked(const std::string& account, Level level) {
  last_[account] = storagelevel::String(level);
  if (hooks_.path.empty()) return;
  base::Json told = base::Json::object();
  for (const auto& [key, name] : last_) told[key] = name;  // the map keeps keys in order
  base::Json state = base::Json::object();
  state["told"] = std::move(told);
  base::Status st;
  auto data = base::EncodeJson(state, {.indent = true, .final_newline = true});
  if (data) {
    st = config::WriteFileAtomic(hooks_.path, *data, 0600);
  } else {
    st = base::Fail(data.error());
  }
  if (!st) {
    hooks_.log.Warn("storage: state not saved", {{"path", hooks_.path}, {"err", st.error()}});
  }
}

// The current status is handled before subscribing, so an account already near its limit is judged
// without waiting for a change. The listener owns the Feed, which keeps the watcher and the
// callback alive as long as the subscription holds it.
void WatchStorage(std::shared_ptr<StorageWatcher> watcher, const Status& current,
                  const std::function<void(StatusListener)>& subscribe,
                  std::function<void()> request_usage) {
  // The status the listener saw last, shared by the threads that publish.
  struct Feed {
    std::shared_ptr<StorageWatcher> watcher;
    std::function<void()> request_usage;
    std::mutex mu;
    Status previous;  // guarded by mu
  };
  auto feed = std::make_shared<Feed>();
  feed->watcher = std::move(watcher);
  feed->request_usage = std::move(request_usage);
  feed->previous = current;
  feed->watcher->OnStatus(current);
  subscribe([feed](const Status& s) {
    feed->watcher->OnStatus(s);
    bool due = false;
    {
      // Comparing and replacing under one lock gives each status its own predecessor, so two
      // publishing threads cannot both act on the same transition.
      std::lock_guard lock(feed->mu);
      due = UsageRefreshDue(feed->previous, s);
      feed->previous = s;
    }
    // Called after the lock is released, since a request that publishes a status at once would
    // come back into this listener and block on feed->mu.
    if (due && feed->request_usage) feed->request_usage();
  });
}

}  // namespace zumro::agent
