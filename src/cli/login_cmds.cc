// The commands that sign in and out: login and logout. They act on the
// engine of the running instance, or on one in this process when nothing
// answers.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "agent/status.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "config/settings.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// How long login may take after its prompts, and logout in all.
constexpr base::Duration kLoginLimit = std::chrono::seconds(120);
constexpr base::Duration kLogoutLimit = std::chrono::seconds(60);

base::Result<std::shared_ptr<Runtime>> OneShot(const CommandEnv& env) {
  return env.one_shot ? env.one_shot() : NewOneShotRuntime();
}

}  // namespace

// --- login and logout --------------------------------------------------------

base::Status CmdLogin(Args args, const CommandEnv& env) {
  std::string email;
  std::string mount;
  bool password_stdin = false;
  FlagSet flags("login");
  flags.String(&email, "email", "", "Zumro account email");
  flags.String(&mount, "mount", "", "drive letter (X:) or folder to mount at");
  flags.Bool(&password_stdin, "password-stdin", false, "read the password from standard input");
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;

  std::shared_ptr<Prompter> prompter = env.prompter ? env.prompter : StdPrompter();
  // A piped password is one line of the input, on a terminal as well.
  if (password_stdin) prompter->terminal = false;
  base::Secret password;
  {
    // The prompts wait as long as the user takes; an interrupt ends them,
    // with the terminal's echo back on.
    const Interrupt interrupt(env);
    if (email.empty()) {
      std::string answer = prompter->Line(interrupt.ctx(), "Zumro email: ");
      std::string_view e = answer;
      if (e.starts_with("\xEF\xBB\xBF")) e.remove_prefix(3);
      email = std::string(base::TrimSpace(e));
      if (std::optional<base::Error> err = interrupt.ctx().Err()) return base::Fail(*err);
    }
    base::Result<base::Secret> read = prompter->Password(interrupt.ctx(), "Password: ");
    if (!read) return base::Fail(read.error());
    password = std::move(*read);
  }

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLoginLimit);
  base::Result<ipc::Client> client = Dial(env);
  if (!client) {
    base::Result<std::shared_ptr<Runtime>> rt = OneShot(env);
    if (!rt) return base::Fail(rt.error());
    base::Status saved = (*rt)->agent->SaveLogin(ctx, email, password, mount);
    if (saved) {
      env.Out() << fmt::format(
          "Signed in as {}. Start Zumro Drive (or `roverevodo daemon`) to mount the drive.\n",
          Printable(email));
      env.Out().flush();
      NoteFileStore(env);
    }
    (*rt)->Close();
    return saved;
  }
  if (base::Status st = client->Login(ctx, email, password, mount); !st) return st;
  if (base::Result<agent::Status> status = client->Status(ctx)) {
    env.Out() << fmt::format("Signed in as {}; Zumro is mounted at {}\n", Printable(status->email),
                             Printable(status->mount_point));
  } else {
    // Signed in all the same; only where it is mounted is not known.
    env.Out() << fmt::format("Signed in as {}\n", Printable(email));
  }
  env.Out().flush();
  NoteFileStore(env);
  return {};
}

void NoteFileStore(const CommandEnv& env) {
  base::Result<paths::Dirs> dirs = paths::Default(env.Getenv());
  if (!dirs) return;
  config::LoadResult loaded = config::Load(dirs->SettingsFile());
  if (loaded.err || loaded.settings.credential_store != "file") return;
  env.Err() << fmt::format(
      "Note: no usable OS keyring (none installed, or locked as in an ssh session); the "
      "password is saved in {}, readable only by you.\n",
      dirs->CredentialsFile());
  env.Err().flush();
}

base::Status CmdLogout(Args args, const CommandEnv& env) {
  bool discard = false;
  FlagSet flags("logout");
  flags.Bool(&discard, "discard-pending", false, "delete files that have not finished uploading");
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLogoutLimit);
  std::string message;
  if (base::Result<ipc::Client> client = Dial(env)) {
    if (base::Status st = client->Logout(ctx, discard); !st) return st;
    if (base::Result<agent::Status> status = client->Status(ctx)) message = status->message;
  } else {
    base::Result<std::shared_ptr<Runtime>> rt = OneShot(env);
    if (!rt) return base::Fail(rt.error());
    base::Status st = (*rt)->agent->Logout(ctx, discard);
    if (st) message = (*rt)->agent->Status().message;
    (*rt)->Close();
    if (!st) return st;
  }
  if (!message.empty()) {
    env.Out() << Printable(message) << "\n";
    env.Out().flush();
  }
  return {};
}

}  // namespace zumro::cli
