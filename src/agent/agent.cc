#include "agent/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>

#include "agent/cache_budget.h"
#include "agent/mount_folder.h"
#include "agent/rclone_backend.h"
#include "base/file.h"
#include "base/text.h"
#include "legacy/login_file.h"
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

// Overwrites the file's first n bytes with zeros and removes it; failures are
// of no matter.
void WipeAndRemove(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)base::WriteAll(fd, std::string(n, '\0'), path);
    ::fsync(fd);
    ::close(fd);
  }
  ::unlink(path.c_str());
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
      pins_(dirs_.PinsFile(), log_) {}

std::string UserMessage(const base::Error& err) {
  if (const auto* rc = base::As<rclone::Error>(err)) return "Zumro drive error: " + rc->msg;
  std::string text = err.Text();
  constexpr std::string_view kContact = "contact Zumro: ";
  if (text.starts_with(kContact)) text.erase(0, kContact.size());
  return text;
}

Agent::~Agent() = default;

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
      return NewRcloneBackend(d, filled, l);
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

base::Status Agent::UpdateSettings(const std::function<void(config::Settings&)>& change) {
  bool on;
  {
    std::lock_guard lock(mu_);
    config::Settings next = settings_;
    change(next);
    if (auto st = config::Save(dirs_.SettingsFile(), next); !st) return st;
    settings_ = std::move(next);
    on = settings_.auto_start && !settings_.email.empty();
  }
  return SyncAutostart(on);
}

std::vector<std::string> Agent::Modes() const {
  std::vector<std::string> modes{"drive"};
  for (const auto& [name, factory] : deps_.backends) {
    if (name != "drive") modes.push_back(name);
  }
  return modes;
}

base::Result<std::string> Agent::RcloneBinary(const base::Context& ctx) const {
  auto program = FindRclone(ctx, deps_.rclone_binary);
  if (!program) return base::Fail(program.error());
  return program->path;
}

void Agent::SetStatus(const std::function<void(agent::Status&)>& change) {
  agent::Status snapshot;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    const State before = status_.state;
    change(status_);
    if (status_.state != before) status_.since = clock_.Now();
    snapshot = status_;
    listeners = listeners_;
  }
  const bool outer = in_listener;
  in_listener = true;
  for (const auto& l : listeners) l(snapshot);
  in_listener = outer;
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
    std::unique_ptr<creds::Store> store = deps_.open_store(chosen, path);
    base::Status saved = store->Set(email, password);
    if (!saved && chosen.empty() && store->Kind() == creds::kKindKeyring) {
      log_.Warn("OS keyring refused the password; using the owner-only file",
                {{"err", saved.error()}});
      store = deps_.open_store(creds::kKindFile, path);
      saved = store->Set(email, password);
    }
    if (!saved) return base::Fail(base::Wrap(saved.error(), "save password"));
    kind = store->Kind();
    if (kind == creds::kKindFile) {
      log_.Warn("no OS keyring available; password stored in owner-only file", {{"path", path}});
    }
    std::lock_guard lock(mu_);
    account_ = account;
  }

  if (auto st = UpdateSettings([&](config::Settings& s) {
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
  if (auto st = SaveLogin(ctx, email, password, mount_point); !st) return st;
  return Mount(ctx);
}

base::Status Agent::Mount(const base::Context& ctx) {
  auto op = LockOp();
  {
    std::lock_guard lock(mu_);
    want_mounted_ = true;
  }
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
  SetStatus([&](agent::Status& s) {
    if (info->quota_bytes > 0) {
      ApplyUsage(s, info->used_bytes, info->quota_bytes);
    } else if (s.quota_bytes == 0) {
      s.used_bytes = info->used_bytes;
    }
  });

  config::Settings settings = Settings();
  settings.cache_max_size = CacheBudget(settings.cache_max_size, PinnedBytes(Pinned()));
  std::shared_ptr<Backend> backend = Be();
  if (!backend) return base::Fail("this computer has no drive presentation");
  auto started = backend->Start(ctx, *account, settings, *info);
  if (!started) return base::Fail(started.error());
  SetStatus([&](agent::Status& s) {
    s.state = std::string(kMounted);
    s.mount_point = started->mount_point;
    s.message = started->message;
    s.backend = backend->Name();
  });
  Poke();
  PokeKeeper();
  return {};
}

void Agent::SetUsage(int64_t used, int64_t quota) {
  if (quota <= 0) return;
  SetStatus([&](agent::Status& s) { ApplyUsage(s, used, quota); });
}

std::vector<PinStatus> Agent::Pinned() {
  std::lock_guard pins(pin_mu_);
  return pins_.Load(Settings().email);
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
  const std::string path = dirs_.LegacyImport();
  auto text = base::ReadFile(path);
  if (!text) return;
  struct Wipe {
    const std::string& path;
    size_t n;
    ~Wipe() { WipeAndRemove(path, n); }
  } wipe{path, text->size()};

  auto login = legacy::Parse(*text);
  if (!login) return;
  if (!Settings().email.empty()) return;

  auto store = deps_.open_store(deps_.credential_store, dirs_.CredentialsFile());
  if (auto st = store->Set(login->user, login->key); !st) {
    log_.Warn("legacy import: save password", {{"err", st.error()}});
    return;
  }
  std::string mount_point;
  if (!login->drive.empty() && (IsDriveLetter(login->drive) || !login->drive.ends_with(':'))) {
    mount_point = login->drive;
  }
  const std::string kind = store->Kind();
  if (auto st = UpdateSettings([&](config::Settings& s) {
        s.email = login->user;
        s.credential_store = kind;
        s.mount_point = mount_point;
      });
      !st) {
    log_.Warn("legacy import: save settings", {{"err", st.error()}});
    return;
  }
  SetStatus([&](agent::Status& s) {
    s.state = std::string(kStopped);
    s.email = login->user;
  });
  log_.Info("imported login from Zumro Go 2.x", {{"email", login->user}});
}

}  // namespace zumro::agent
