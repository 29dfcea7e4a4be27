#include "agent/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "agent/cache_budget.h"
#include "agent/legacy_import.h"
#include "agent/mount_folder.h"
#include "agent/rclone_backend.h"
#include "agent/rclone_options.h"
#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "creds/save.h"
#include "rclone/client.h"
#include "version/endpoints.h"
#include "version/version.h"
#include "zumro/legacy_quota.h"

namespace zumro::agent {
namespace {

// Set while this thread runs status listeners: they must not start
// operations, which could wait for the operation lock this thread holds.
thread_local bool in_listener = false;

bool SameAddress(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

// The bytes of the waiting uploads.
int64_t BytesOf(const std::vector<rclone::QueueItem>& items) {
  int64_t bytes = 0;
  for (const auto& item : items) bytes += item.size;
  return bytes;
}

}  // namespace

Deps DefaultDeps() {
  Deps d;
  d.auth_url = version::IdentityURL();
  d.api_base_url = version::LegacyAPIURL();
  d.probe = [](const base::Context& ctx, const std::string& auth_url, const zumro::Account& a) {
    return zumro::Probe(ctx, auth_url, a);
  };
  d.legacy_quota = [](const base::Context& ctx, const std::string& base_url,
                      const zumro::Account& a) {
    return zumro::LegacyQuota(ctx, base_url, a.email, a.password);
  };
  d.poll_interval = std::chrono::seconds(3);
  d.keep_interval = std::chrono::minutes(5);
  return d;
}

Agent::Agent(paths::Dirs dirs, logging::Logger log, Deps deps)
    : dirs_(std::move(dirs)),
      deps_(std::move(deps)),
      log_(std::move(log)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()),
      pins_(dirs_.PinsFile(), log_, clock_, deps_.keep_interval,
            {
                .email = [this] { return Settings().email; },
                .backend = [this] { return Be(); },
                .state = [this] { return Status().state; },
                .added =
                    [this] {
                      SetStatusIf([this](agent::Status& s) {
                        if (pins_notice_.empty()) return false;
                        if (s.message == pins_notice_) s.message.clear();
                        pins_notice_.clear();
                        return true;
                      });
                    },
                .damaged = [this](const std::string& kept) { PinsDamaged(kept); },
            }) {}

void Agent::PinsDamaged(const std::string& kept) {
  const std::string notice =
      "The list of pinned files was damaged and is kept aside as " + kept +
      "; pin your files again with `roverevodo pin`.";
  SetStatus([&](agent::Status& s) {
    pins_notice_ = notice;
    s.message = notice;
  });
}

std::string UserMessage(const base::Error& err) {
  if (const auto* rc = base::As<rclone::Error>(err)) return "Zumro drive error: " + rc->msg;
  std::string text = err.Text();
  constexpr std::string_view kContact = "contact Zumro: ";
  if (text.starts_with(kContact)) text.erase(0, kContact.size());
  return text;
}

Agent::~Agent() { pins_.Stop(); }

base::Result<std::unique_ptr<Agent>> Agent::New(const paths::Dirs& dirs, const logging::Logger& log,
                                                Deps deps) {
  if (auto st = dirs.Ensure(); !st) return base::Fail(st.error());

  Deps defaults = DefaultDeps();
  if (deps.auth_url.empty()) deps.auth_url = defaults.auth_url;
  if (!deps.probe) deps.probe = defaults.probe;
  if (!deps.legacy_quota) deps.legacy_quota = defaults.legacy_quota;
  if (deps.poll_interval <= base::Duration::zero()) deps.poll_interval = defaults.poll_interval;
  if (deps.keep_interval <= base::Duration::zero()) deps.keep_interval = defaults.keep_interval;
  if (!deps.remote_env) {
    deps.remote_env = [auth = deps.auth_url](const zumro::Account& a) { return a.RcloneEnv(auth); };
  }
  if (!deps.remote) deps.remote = [](const zumro::Account& a) { return a.Remote(); };
  if (!deps.autostart) deps.autostart = std::make_shared<autostart::Noop>();
  if (!deps.drive_backend) {
    deps.drive_backend = [](const paths::Dirs& d, const Deps& filled, const logging::Logger& l) {
      return NewRcloneBackend(d, RcloneOptions(filled), l);
    };
  }
  if (!deps.open_store) {
    deps.open_store = [](std::string_view kind, std::string_view path) {
      return creds::Open(kind, path);
    };
  }

  std::unique_ptr<Agent> a(new Agent(dirs, log, std::move(deps)));
  auto loaded = config::Load(dirs.SettingsFile());
  if (loaded.err) log.Warn("settings unreadable, using defaults", {{"err", *loaded.err}});
  a->settings_ = std::move(loaded.settings);
  a->backend_ = a->NewBackend(a->settings_.mode);

  a->status_.state = std::string(kSignedOut);
  a->status_.version = std::string(version::Version());
  a->status_.since = a->clock_.Now();
  if (a->backend_) a->status_.backend = a->backend_->Name();
  if (!a->settings_.email.empty()) {
    a->status_.state = std::string(kStopped);
    a->status_.email = a->settings_.email;
  }
  if (loaded.err) {
    // Without it the drive only looks signed out, and nothing uploads.
    a->status_.message = "The settings file " + dirs.SettingsFile() +
                         " is damaged, so Zumro Drive runs with its defaults (" +
                         loaded.err->Text() +
                         "); mend or remove the file and restart, or sign in again with "
                         "`roverevodo login`.";
  }
  a->ImportLegacy();
  return a;
}

void Agent::OnChange(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

agent::Status Agent::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

config::Settings Agent::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

base::Result<bool> Agent::SaveSettings(const std::function<void(config::Settings&)>& change) {
  std::lock_guard lock(mu_);
  config::Settings next = settings_;
  change(next);
  if (auto st = config::Save(dirs_.SettingsFile(), next); !st) return base::Fail(st.error());
  settings_ = std::move(next);
  return settings_.auto_start && !settings_.email.empty();
}

base::Status Agent::UpdateSettings(const std::function<void(config::Settings&)>& change) {
  auto on = SaveSettings(change);
  if (!on) return base::Fail(on.error());
  return SyncAutostart(*on);
}

base::Status Agent::AdoptSettings(const std::function<void(config::Settings&)>& change) {
  auto on = SaveSettings(change);
  if (!on) return base::Fail(on.error());
  // The change is saved; a computer without a service manager to register
  // with (an ssh server, a container) must not make the sign-in fail.
  if (auto st = SyncAutostart(*on); !st) {
    log_.Warn("start at login not updated", {{"err", st.error()}});
  }
  return {};
}

std::vector<std::string> Agent::Modes() const {
  std::vector<std::string> modes{"drive"};
  for (const auto& [name, factory] : deps_.backends) {
    if (name != "drive") modes.push_back(name);
  }
  return modes;
}

base::Result<std::string> Agent::RcloneBinary(const base::Context& ctx) const {
  auto program = FindRclone(ctx, deps_.rclone_binary, dirs_.RcloneVersionCache());
  if (!program) return base::Fail(program.error());
  return program->path;
}

void Agent::SetStatus(const std::function<void(agent::Status&)>& change) {
  SetStatusIf([&change](agent::Status& s) {
    change(s);
    return true;
  });
}

std::unique_lock<std::mutex> Agent::LockOp() {
  assert(!in_listener && "a status listener must not start an engine operation");
  return std::unique_lock(op_);
}

std::shared_ptr<Backend> Agent::Be() const {
  std::lock_guard lock(mu_);
  return backend_;
}

std::shared_ptr<Backend> Agent::NewBackend(const std::string& mode) const {
  if (mode != "drive") {
    if (auto it = deps_.backends.find(mode); it != deps_.backends.end() && it->second) {
      return it->second(dirs_, deps_, log_);
    }
  }
  return deps_.drive_backend ? deps_.drive_backend(dirs_, deps_, log_) : nullptr;
}

base::Status Agent::SyncAutostart(bool on) {
  return on ? deps_.autostart->Enable() : deps_.autostart->Disable();
}

base::Status Agent::SaveLogin(const base::Context& ctx, std::string_view email_in,
                              const base::Secret& password, std::string_view mount_point) {
  const std::string email(base::TrimSpace(email_in));
  if (email.empty() || password.Empty()) return base::Fail("enter your Zumro email and password");

  const zumro::Account account{email, password};
  if (auto info = deps_.probe(ctx, deps_.auth_url, account); !info) {
    return base::Fail(info.error());
  }

  std::string kind;
  {
    auto op = LockOp();
    config::Settings current = Settings();
    if (!current.email.empty() && !SameAddress(current.email, email)) {
      return base::Fail("already signed in as " + current.email + "; log out first");
    }

    const std::string chosen =
        !current.credential_store.empty() ? current.credential_store : deps_.credential_store;
    const std::string path = dirs_.CredentialsFile();
    auto saved = creds::SavePassword(
        deps_.open_store, chosen, path, email, password, [&](const base::Error& e) {
          log_.Warn("OS keyring refused the password; using the owner-only file", {{"err", e}});
        });
    if (!saved) return base::Fail(base::Wrap(saved.error(), "save password"));
    kind = *saved;
    if (kind == creds::kKindFile) {
      log_.Warn("no OS keyring available; password stored in owner-only file", {{"path", path}});
    }
    std::lock_guard lock(mu_);
    account_ = account;
  }

  if (auto st = AdoptSettings([&](config::Settings& s) {
        s.email = email;
        s.credential_store = kind;
        if (!mount_point.empty()) s.mount_point = std::string(mount_point);
      });
      !st) {
    return st;
  }
  SetStatus([&](agent::Status& s) {
    s.state = std::string(kStopped);
    s.email = email;
    s.message.clear();
  });
  return {};
}

base::Result<zumro::Account> Agent::Account() { return LoadAccount(); }

base::Status Agent::Login(const base::Context& ctx, std::string_view email,
                          const base::Secret& password, std::string_view mount_point) {
  if (auto st = ShuttingDown(); !st) return st;
  if (auto st = SaveLogin(ctx, email, password, mount_point); !st) return st;
  return Mount(ctx);
}

base::Status Agent::Mount(const base::Context& ctx) {
  auto op = LockOp();
  if (auto st = ShuttingDown(); !st) return st;
  {
    std::lock_guard lock(mu_);
    want_mounted_ = true;
  }
  return MountOrMark(ctx);
}

base::Status Agent::MountOrMark(const base::Context& ctx) {
  base::Status st = MountLocked(ctx);
  if (st) return st;

  const base::Error& err = st.error();
  std::string state;
  {
    std::lock_guard lock(mu_);
    if (base::Is(err, zumro::kErrBadCredentials)) {
      state = kNeedsLogin;
      want_mounted_ = false;
      account_.reset();
    } else if (base::Is(err, kErrNotSignedIn)) {
      state = kSignedOut;
      want_mounted_ = false;
    } else if (IsConfigError(err)) {
      state = kStopped;
      want_mounted_ = false;
    } else {
      state = kRetrying;
    }
  }
  SetStatus([&](agent::Status& s) {
    s.state = state;
    s.message = UserMessage(err);
  });
  log_.Error("mount failed", {{"err", err}, {"state", state}});
  PublishWaiting(ctx);
  return st;
}

base::Status Agent::MountLocked(const base::Context& ctx) {
  auto account = LoadAccount();
  if (!account) return base::Fail(account.error());
  SetStatus([&](agent::Status& s) {
    s.state = std::string(kStarting);
    s.email = account->email;
    s.message.clear();
  });
  auto info = deps_.probe(ctx, deps_.auth_url, *account);
  if (!info) return base::Fail(info.error());
  TakeUsage(*info);

  config::Settings settings = Settings();
  settings.cache_max_size = CacheBudget(settings.cache_max_size, PinnedBytes(Pinned()));
  std::shared_ptr<Backend> backend = Be();
  if (!backend) return base::Fail("this computer has no drive presentation");
  BumpGeneration();
  auto started = backend->Start(ctx, *account, settings, *info);
  BumpGeneration();
  if (!started) return base::Fail(started.error());
  SetStatus([&](agent::Status& s) {
    s.state = std::string(kMounted);
    s.mount_point = started->mount_point;
    s.message = started->message.empty() ? pins_notice_ : started->message;
    s.backend = backend->Name();
  });
  Poke();
  PokeKeeper();
  return {};
}

void Agent::TakeUsage(const zumro::Info& info) {
  SetStatus([&](agent::Status& s) {
    if (info.quota_bytes > 0) {
      ApplyUsage(s, info.used_bytes, info.quota_bytes);
    } else if (s.quota_bytes == 0) {
      s.used_bytes = info.used_bytes;
    }
  });
}

base::Status Agent::RefreshUsage(const base::Context& ctx) {
  auto account = LoadAccount();
  if (!account) return base::Fail(account.error());
  auto info = deps_.probe(ctx, deps_.auth_url, *account);
  if (!info) return base::Fail(base::Wrap(info.error(), "read storage usage"));
  TakeUsage(*info);
  return {};
}

void Agent::SetUsage(int64_t used, int64_t quota) {
  if (quota <= 0) return;
  SetStatus([&](agent::Status& s) { ApplyUsage(s, used, quota); });
}

base::Result<zumro::Account> Agent::LoadAccount() {
  config::Settings s;
  {
    std::lock_guard lock(mu_);
    if (account_) return *account_;
    s = settings_;
  }
  if (s.email.empty()) return base::Fail(kErrNotSignedIn);
  auto store = deps_.open_store(s.credential_store, dirs_.CredentialsFile());
  auto password = store->Get(s.email);
  if (!password) {
    if (base::Is(password.error(), creds::kErrNoSavedPassword)) return base::Fail(kErrNotSignedIn);
    return base::Fail(base::Wrap(password.error(), "read saved password"));
  }
  std::lock_guard lock(mu_);
  account_ = zumro::Account{s.email, *password};
  return *account_;
}

void Agent::ImportLegacy() {
  auto email = ImportLegacyLogin({
      .file = dirs_.LegacyImport(),
      .credential_store = deps_.credential_store,
      .credentials_file = dirs_.CredentialsFile(),
      .open_store = deps_.open_store,
      .signed_in = [this] { return !Settings().email.empty(); },
      .adopt =
          [this](const std::string& email, const std::string& kind,
                 const std::string& mount_point) {
            return AdoptSettings([&](config::Settings& s) {
              s.email = email;
              s.credential_store = kind;
              s.mount_point = mount_point;
            });
          },
      .log = log_,
  });
  if (!email) return;
  SetStatus([&](agent::Status& s) {
    s.state = std::string(kStopped);
    s.email = *email;
  });
}

base::Status Agent::ShuttingDown() const {
  std::lock_guard lock(mu_);
  if (shutting_down_) return base::Fail(kErrShuttingDown);
  return {};
}

void Agent::BumpGeneration() {
  std::lock_guard lock(mu_);
  ++gen_;
}

bool Agent::SetStatusIf(const std::function<bool(agent::Status&)>& change) {
  agent::Status snapshot;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    agent::Status next = status_;
    if (!change(next)) return false;
    if (next.state != status_.state) next.since = clock_.Now();
    status_ = std::move(next);
    snapshot = status_;
    listeners = listeners_;
  }
  const bool outer = in_listener;
  in_listener = true;
  for (const auto& l : listeners) l(snapshot);
  in_listener = outer;
  return true;
}

base::Status Agent::StopBackend(const base::Context& ctx, std::string_view final_state) {
  // Before "stopping" is published: a poll that ends while the listeners
  // hear it must not report the drive mounted again.
  BumpGeneration();
  SetStatus([](agent::Status& s) {
    if (s.state == kMounted || s.state == kReconnecting || s.state == kRetrying ||
        s.state == kStarting) {
      s.state = std::string(kStopping);
    }
  });
  base::Status st;
  if (auto be = Be()) st = be->Stop(ctx);
  BumpGeneration();
  SetStatus([&](agent::Status& s) {
    s.state = std::string(final_state);
    s.mount_point.clear();
    s.uploads_queued = 0;
    s.uploads_in_progress = 0;
    s.pending_bytes = 0;
    s.deletes_queued = 0;
    s.deletes_done = 0;
    s.deletes_failed = 0;
  });
  return st;
}

void Agent::PublishWaiting(const base::Context& ctx) {
  auto pending = Pending(ctx);
  if (!pending) {
    log_.Warn("reading the uploads left in the cache", {{"err", pending.error()}});
    return;
  }
  const int64_t bytes = BytesOf(*pending);
  const auto files = static_cast<int64_t>(pending->size());
  SetStatusIf([&](agent::Status& s) {
    // Only while nothing runs: a mount publishes rclone's own counts.
    if (s.state != kStopped && s.state != kRetrying && s.state != kNeedsLogin) return false;
    if (s.uploads_queued == files && s.pending_bytes == bytes && s.uploads_in_progress == 0) {
      return false;
    }
    s.uploads_queued = files;
    s.uploads_in_progress = 0;
    s.pending_bytes = bytes;
    return true;
  });
}

base::Status Agent::Unmount(const base::Context& ctx, bool force) {
  auto op = LockOp();
  if (!force) {
    if (auto st = CheckPending(ctx); !st) return st;
  }
  {
    std::lock_guard lock(mu_);
    want_mounted_ = false;
  }
  base::Status st = StopBackend(ctx, kStopped);
  PublishWaiting(ctx);
  return st;
}

base::Status Agent::Shutdown(const base::Context& ctx) {
  base::Status st;
  {
    auto op = LockOp();
    bool signed_in;
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      want_mounted_ = false;
      signed_in = !status_.email.empty();
    }
    st = StopBackend(ctx, signed_in ? kStopped : kSignedOut);
  }
  // The drive is down: a read of the keep thread blocked in the mount has
  // failed by now.
  pins_.Stop();
  return st;
}

base::Status Agent::Logout(const base::Context& ctx, bool discard) {
  auto op = LockOp();
  if (!discard) {
    if (auto st = CheckPending(ctx); !st) return st;
  }
  bool was_wanted;
  std::string state_before;
  {
    std::lock_guard lock(mu_);
    was_wanted = want_mounted_;
    want_mounted_ = false;
    state_before = status_.state;
  }
  // Until the second look has passed, the account is still signed in: a
  // refused sign-out must never have looked like a finished one.
  if (auto st = StopBackend(ctx, discard ? kSignedOut : kStopped); !st) {
    log_.Warn("unmount during logout", {{"err", st.error()}});
  }

  if (!discard) {
    // A file written between the first look and the stop is in the cache
    // now, and the cache is about to go: look once more, from the cache's
    // own records, and keep everything when something waits.
    base::Status again = CheckPendingOnce(ctx);
    if (!again) {
      log_.Warn("logout refused: uploads still waiting", {{"err", again.error()}});
      if (was_wanted) {
        {
          std::lock_guard lock(mu_);
          want_mounted_ = true;
        }
        (void)MountOrMark(ctx);
      } else {
        SetStatus([&](agent::Status& s) { s.state = state_before; });
      }
      return again;
    }
  }

  const config::Settings settings = Settings();
  if (!settings.email.empty()) {
    auto store = deps_.open_store(settings.credential_store, dirs_.CredentialsFile());
    EndAPISession(ctx, *store, settings);
    if (auto st = store->Delete(settings.email); !st) {
      return base::Fail(base::Wrap(st.error(), "remove saved password"));
    }
    if (auto st = store->Delete(creds::RefreshTokenKey(settings.email)); !st) {
      log_.Warn("remove saved API session", {{"err", st.error()}});
    }
  }
  if (auto be = Be()) {
    if (auto st = be->Forget(ctx); !st) log_.Warn("clear local data", {{"err", st.error()}});
  }
  ReleaseOthers(ctx, settings.email);
  pins_.Forget();
  {
    std::lock_guard lock(mu_);
    account_.reset();
  }
  if (auto st = AdoptSettings([](config::Settings& s) {
        s.email.clear();
        s.credential_store.clear();
      });
      !st) {
    return st;
  }
  SetStatus([&](agent::Status& s) {
    s = agent::Status{};
    s.state = std::string(kSignedOut);
    s.version = std::string(version::Version());
    s.since = clock_.Now();
  });
  return {};
}

void Agent::EndAPISession(const base::Context& ctx, creds::Store& store,
                          const config::Settings& settings) {
  const std::string key = creds::RefreshTokenKey(settings.email);
  auto token = store.Get(key);
  if (!token || token->Empty()) return;
  apiv2::Session session({
      .client = apiv2::New(apiv2::BaseURL(settings.api_url)),
      .email = settings.email,
      .load_refresh = [&store, key]() -> base::Secret {
        auto t = store.Get(key);
        return t ? *t : base::Secret{};
      },
      .save_refresh = [](const base::Secret&) {},
  });
  auto [limited, cancel] = base::WithTimeout(ctx, kAPISignOutLimit);
  if (auto st = session.Logout(limited); !st) {
    log_.Warn("could not end the Zumro API session; it will expire on its own",
              {{"err", st.error()}});
  } else {
    log_.Info("signed out of the Zumro API");
  }
  cancel();
}

void Agent::ReleaseOthers(const base::Context& ctx, const std::string& email) {
  // No presentation on this platform registers itself with the system, so
  // there is nothing to unregister; only the drive's cache may be left over
  // from before another mode was chosen.
  (void)email;
  if (Settings().mode == "drive") return;
  auto drive = deps_.drive_backend ? deps_.drive_backend(dirs_, deps_, log_) : nullptr;
  if (drive == nullptr) return;
  if (auto st = drive->Forget(ctx); !st) {
    log_.Warn("could not clear the drive's cache", {{"err", st.error()}});
  }
}

base::Status Agent::SwitchMode(const base::Context& ctx, std::string_view mode_in) {
  const std::string mode = mode_in.empty() ? std::string("drive") : std::string(mode_in);
  if (mode != "drive" && !deps_.backends.contains(mode)) {
    return base::Fail("mode " + base::Quote(mode) + " is not available on this computer");
  }
  if (Settings().mode == mode) return {};
  bool was_wanted;
  {
    auto op = LockOp();
    if (auto st = ShuttingDown(); !st) return st;
    if (auto st = CheckPending(ctx); !st) return st;
    {
      std::lock_guard lock(mu_);
      was_wanted = want_mounted_;
      want_mounted_ = false;
    }
    if (auto st = StopBackend(ctx, kStopped); !st) {
      log_.Warn("stop before mode switch", {{"err", st.error()}});
    }
    std::shared_ptr<Backend> next = NewBackend(mode);
    std::lock_guard lock(mu_);
    backend_ = std::move(next);
    ++gen_;
  }
  if (auto st = AdoptSettings([&](config::Settings& s) { s.mode = mode; }); !st) return st;
  log_.Info("presentation mode changed", {{"mode", mode}});
  ReleaseOthers(ctx, Settings().email);
  if (was_wanted) return Mount(ctx);
  return {};
}

base::Status Agent::Refresh(const base::Context& ctx) {
  base::Status st = base::Fail("drive is not mounted");
  if (auto be = Be()) st = be->Refresh(ctx);
  PokeKeeper();
  return st;
}

base::Result<std::vector<rclone::QueueItem>> Agent::Pending(const base::Context& ctx) {
  auto be = Be();
  if (be == nullptr) return std::vector<rclone::QueueItem>{};
  return be->Pending(ctx);
}

base::Status Agent::CheckPendingOnce(const base::Context& ctx) {
  auto pending = Pending(ctx);
  if (!pending) return base::Fail(pending.error());
  if (pending->empty()) return {};
  return base::Fail(PendingUploadsError(static_cast<int64_t>(pending->size()), BytesOf(*pending)));
}

base::Status Agent::CheckPending(const base::Context& ctx) {
  if (auto st = CheckPendingOnce(ctx); !st) return st;
  if (!clock_.Sleep(ctx, kPendingSecondLook)) return base::Fail(*ctx.Err());
  return CheckPendingOnce(ctx);
}

base::Result<int64_t> Agent::FlushUploads(const base::Context& ctx) {
  base::Result<int64_t> n = 0;
  if (auto be = Be()) n = be->Expedite(ctx);
  Poke();
  return n;
}

base::Status Agent::WaitForUploads(
    const base::Context& ctx, const std::function<void(int64_t files, int64_t bytes)>& progress) {
  for (;;) {
    auto pending = Pending(ctx);
    if (!pending) return base::Fail(pending.error());
    if (pending->empty()) return {};
    if (progress) progress(static_cast<int64_t>(pending->size()), BytesOf(*pending));
    if (!clock_.Sleep(ctx, std::chrono::seconds(1))) return base::Fail(*ctx.Err());
  }
}

base::Result<PinStatus> Agent::Pin(const base::Context& ctx, std::string_view path) {
  return pins_.Pin(ctx, path);
}

base::Status Agent::Unpin(const base::Context& ctx, std::string_view path) {
  return pins_.Unpin(ctx, path);
}

std::vector<PinStatus> Agent::Pinned() { return pins_.Pinned(); }

void Agent::KeepPass(const base::Context& ctx) { pins_.KeepPass(ctx); }

std::string OfflineMessage(const Stats& stats) {
  std::string msg = "Can't reach Zumro";
  if (!stats.offline_since.IsZero()) {
    const base::LocalTime t = base::ToLocal(stats.offline_since);
    msg += fmt::format(" since {:02d}:{:02d}", t.hour, t.minute);
  }
  msg += ": files on this computer still open, and changes upload when the connection is back";
  if (!stats.offline_reason.empty()) msg += " (" + stats.offline_reason + ")";
  return msg;
}

std::string RetrySentence(std::string_view message, base::Duration backoff) {
  const auto whole = std::chrono::round<std::chrono::seconds>(backoff);
  return fmt::format("{} \u2014 retrying in {}", message, base::FormatDuration(whole));
}

bool Agent::PollStats(const base::Context& ctx, uint64_t& gen) {
  std::shared_ptr<Backend> be;
  {
    std::lock_guard lock(mu_);
    be = backend_;
    gen = gen_;
  }
  if (be == nullptr) return false;
  Backend::CheckResult seen = be->Check(ctx);
  if (!seen.mounted) return false;
  const std::string name = be->Name();
  const Stats& st = seen.stats;
  bool refused = false;
  bool cleared = false;
  const uint64_t started = gen;
  SetStatusIf([&](agent::Status& s) {
    // mu_ is held: an operation that stopped or replaced the backend since
    // the poll began makes what it saw stale.
    if (gen_ != started) return false;
    if (st.quota_refused_at > quota_refused_) {
      quota_refused_ = st.quota_refused_at;
      refused = true;
      s.storage_full = true;
      s.storage_level = storagelevel::String(LevelOf(s));
    } else if (s.storage_full && st.uploaded_at > quota_refused_) {
      // The storage took a file after its last refusal: it has room again.
      s.storage_full = false;
      s.storage_level = storagelevel::String(LevelOf(s));
      cleared = true;
    }
    s.state = std::string(kMounted);
    if (st.offline) {
      s.state = std::string(kReconnecting);
      s.message = OfflineMessage(st);
    } else if (s.message.starts_with("Can't reach Zumro")) {
      s.message.clear();
    }
    s.mount_point = st.location;
    static_cast<UploadCounts&>(s) = st;
    s.cache_out_of_space = st.cache_out_of_space;
    s.transfers = st.transfers;
    s.deletes_queued = st.deletes_queued;
    s.deletes_done = st.deletes_done;
    s.deletes_failed = st.deletes_failed;
    s.backend = name;
    if (s.Pending() == 0 && s.message.starts_with("Resuming")) {
      s.message.clear();
    }
    return true;
  });
  if (refused) log_.Warn("Zumro refused an upload: the account's storage is full");
  if (cleared) log_.Info("Zumro took an upload again: the account's storage has room");
  return true;
}

std::optional<base::Status> Agent::Remount(const base::Context& ctx, uint64_t seen) {
  auto op = LockOp();
  {
    std::lock_guard lock(mu_);
    // The user may have unmounted, signed out or switched the drive while
    // this turn waited for the lock; and a poll that overlapped another
    // operation says nothing about the drive now.
    if (!want_mounted_ || shutting_down_ || gen_ != seen) return std::nullopt;
  }
  SetStatus([](agent::Status& s) { s.state = std::string(kRetrying); });
  return MountOrMark(ctx);
}

void Agent::Run(const base::Context& ctx) {
  const config::Settings settings = Settings();
  base::Duration backoff = kFirstBackoff;
  base::Time retry_at;
  if (!settings.email.empty() && settings.auto_mount) {
    // A first mount that failed waits its back-off like any later one (a
    // password that cannot be read is not asked for again every turn).
    if (base::Status st = Mount(ctx); !st) {
      retry_at = clock_.Now().Add(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  } else if (!settings.email.empty()) {
    PublishWaiting(ctx);
  }
  pins_.Start(ctx);

  base::Ticker ticker(clock_, deps_.poll_interval);
  for (;;) {
    if (!ticker.Turn(ctx, wake_)) return;
    bool wanted;
    {
      std::lock_guard lock(mu_);
      wanted = want_mounted_;
    }
    uint64_t gen = 0;
    if (!wanted || PollStats(ctx, gen)) {
      backoff = kFirstBackoff;
      continue;
    }
    if (clock_.Now() < retry_at) continue;
    auto result = Remount(ctx, gen);
    if (!result) continue;
    if (*result) {
      backoff = kFirstBackoff;
      continue;
    }
    retry_at = clock_.Now().Add(backoff);
    const std::string sentence = RetrySentence(UserMessage(result->error()), backoff);
    SetStatus([&](agent::Status& s) {
      if (s.state == kRetrying) s.message = sentence;
    });
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace zumro::agent
