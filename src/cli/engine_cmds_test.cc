/*
 * Runs the command functions behind `roverevodo` against a fake engine and checks the requests
 * they send, what they print, their error text and their exit status. A test first registers
 * canned replies on the fake server in c_, then calls Listen, then calls a command with c_.env;
 * the command's HTTP requests and its two output streams are recorded in c_ for the checks.
 * Without Listen nothing answers, which is how the not-running errors and the commands that do the
 * work in this process are reached. The tests of `uploads --wait` add a fake clock, so the
 * command's pauses pass without real waiting.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/fake_backend.h"
#include "agent/status.h"
#include "autostart/manager.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "cli/testing.h"
#include "config/settings.h"
#include "creds/fake_store.h"
#include "ipc/protocol.h"
#include "zumro/storage.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;
using EnvCommand = base::Status (*)(std::span<const std::string>, const CommandEnv&);
using testing::FakeControl;

// The tail of the not-running error for the commands listed in NothingRunning. `uploads` fails
// with the same sentence but without this tail, so that test compares it separately.
constexpr char kHint[] = "; start the Zumro Drive app or run `roverevodo daemon`";

// A signed-in, mounted engine with all counters left at their defaults. Tests that need a quota,
// queued uploads or a message set those fields on the copy they get. The login tests rely on the
// email and mount point here for the "Signed in as" line.
agent::Status MountedStatus() {
  agent::Status s;
  s.state = "mounted";
  s.email = "ann@example.com";
  s.mount_point = "/home/ann/Zumro";
  s.version = "3.2.3";
  s.backend = "rclone 1.67.0";
  return s;
}

// The engine's answer when unfinished uploads block a request. The code marks the refusal as one
// about pending uploads, and the counts feed the printed sentence: 2 files and 1500 bytes become
// "2 file(s) (1.5 KB)". Callers choose the HTTP status; the test below sends it with 409.
ipc::ApiError PendingRefusal(int64_t files, int64_t bytes) {
  return {.error = "pending",
          .code = std::string(ipc::kPendingUploadsCode),
          .files = files,
          .bytes = bytes};
}

// Dereferences the encoder's result without a check, so it is only for values known to encode,
// such as the replies built in this test.
std::string Json(const base::Json& v) { return *base::EncodeJson(v); }

// The UTF-16 little-endian bytes of ASCII and Latin-1 text, with the mark.
std::string Utf16LE(std::u16string_view s) {
  // Each code unit goes out low byte first, so "a" (0x0061) becomes 61 00 and U+00E4 becomes E4
  // 00. The result holds zero bytes and has to stay a std::string; passing it on as a C string
  // would cut it after the first letter.
  std::string out = "\xFF\xFE";
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Each test gets its own fixture and with it its own c_, so replies, recorded requests and output
// do not leak between tests. Within one test they do accumulate, which is why tests that run
// several commands clear them in between.
class EngineCmdsTest : public ::testing::Test {
 protected:
  // The ASSERT only leaves this helper when saving fails: the test is marked as failed but goes on
  // with its next line.
  void WriteSettings(const config::Settings& s) {
    ASSERT_TRUE(config::Save(c_.dirs.SettingsFile(), s));
  }

  FakeControl c_;
};

// --- login ------------------------------------------------------------------------

TEST_F(EngineCmdsTest, LoginSendsWhatWasTypedOrPiped) {
  // A successful login makes two requests: the POST with the credentials, then a GET of the
  // status, from which the mount point in the printed line comes.
  c_.AnswerOk("POST", "/v1/login");
  c_.AnswerJson("GET", "/v1/status", MountedStatus().ToJson());
  ASSERT_TRUE(c_.Listen());
  struct Case {
    std::string name;
    Args args;
    std::string input;
    // When true, the prompter behaves as a terminal, so the password comes from read_secret and
    // not from input, unless --password-stdin is given.
    bool terminal = false;
    std::string want_body;
    std::string want_err;
  };
  // The cases fix what is trimmed. A byte order mark and the line end, LF or CRLF, are dropped,
  // and blanks around the email too, but blanks in the password are kept: "  pw  " is sent as it
  // is. UTF-16 input is converted, so the body carries the two UTF-8 bytes c3 a4 for U+00E4; they
  // stand outside the raw literals because escapes are not processed inside them. The email prompt
  // appears even for piped input, but not when --email is given, and the password prompt appears
  // only in the terminal case.
  const Case cases[] = {
      {"two piped lines",
       {},
       "ann@example.com\npw 1\n",
       false,
       R"({"Email":"ann@example.com","Password":"pw 1","MountPoint":""})",
       "Zumro email: "},
      {"marks, line ends and blanks",
       {"--mount", "X:"},
       "\xEF\xBB\xBF ann@example.com \r\n  pw  \r\n",
       false,
       R"({"Email":"ann@example.com","Password":"  pw  ","MountPoint":"X:"})",
       "Zumro email: "},
      {"UTF-16",
       {"-mount=/media/z"},
       Utf16LE(u"ann@example.com\r\np\u00e4sswort\r\n"),
       false,
       R"({"Email":"ann@example.com","Password":"p)"
       "\xc3\xa4"
       R"(sswort","MountPoint":"/media/z"})",
       "Zumro email: "},
      {"last line without an end",
       {"--email", "ann@example.com"},
       "pw",
       false,
       R"({"Email":"ann@example.com","Password":"pw","MountPoint":""})",
       ""},
      // On a terminal: the password without echo, after its prompt.
      {"terminal",
       {"--email=ann@example.com"},
       "",
       true,
       R"({"Email":"ann@example.com","Password":"typed","MountPoint":""})",
       "Password: \n"},
      // --password-stdin reads a line even on a terminal, without a prompt.
      {"terminal with --password-stdin",
       {"--password-stdin", "--email", "ann@example.com"},
       "piped\n",
       true,
       R"({"Email":"ann@example.com","Password":"piped","MountPoint":""})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server and one pair of streams, so what the previous case left has to go
    // first; otherwise Bodies would return more than one login.
    c_.server.ClearRequests();
    c_.out.str("");
    c_.err.str("");
    c_.env.prompter = c_.PipedPrompter(c.input, c.terminal);
    // Has to follow the assignment of prompter, which replaces the whole object. The fake writes
    // the line end that hidden typing would leave out, hence "Password: \n" in the terminal case.
    // It is installed for the piped cases too, where a body with "typed" in it would show that the
    // password was read from the wrong place.
    c_.env.prompter->read_secret = [this](const base::Context&) {
      c_.err << "\n";
      return base::Result<base::Secret>(base::Secret("typed"));
    };
    base::Status st = CmdLogin(c.args, c_.env);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_THAT(c_.Bodies("POST", "/v1/login"), ElementsAre(c.want_body));
    EXPECT_EQ(c_.out.str(), "Signed in as ann@example.com; Zumro is mounted at /home/ann/Zumro\n");
    EXPECT_EQ(c_.err.str(), c.want_err);
  }
}

// Four logins that must fail, sharing one server whose only login answer is a refusal. The first
// two must fail before any request, so an empty route list is checked right after each of them.
TEST_F(EngineCmdsTest, LoginFailures) {
  c_.Refuse("POST", "/v1/login", {.error = "Zumro did not accept that email and password"});
  ASSERT_TRUE(c_.Listen());

  // Input at its end before the password: nothing is sent.
  c_.env.prompter = c_.PipedPrompter("");
  base::Status eof = CmdLogin(Args{}, c_.env);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Text(), "read password: EOF");
  // The text gains the prefix "read password: ", yet the end-of-input error can still be
  // recognised under it with base::Is, so callers need not compare text.
  EXPECT_TRUE(base::Is(eof.error(), kErrEndOfInput));
  EXPECT_THAT(c_.Routes(), IsEmpty());

  // An interrupt during the prompts ends the command with its error.
  auto [interrupted, interrupt] = base::WithCancel(base::Context::Background());
  // The context is canceled before the command starts, and both lines are there to be read. The
  // login must still stop, so a cancel wins over input that is already waiting.
  interrupt();
  c_.env.interrupt = &interrupted;
  c_.env.prompter = c_.PipedPrompter("ann@example.com\npw\n");
  base::Status cut = CmdLogin(Args{}, c_.env);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::kErrCanceled));
  EXPECT_THAT(c_.Routes(), IsEmpty());
  // The environment holds a plain pointer to the local context, which stays canceled. Without the
  // reset the next login would end with the cancel error and not reach the engine's refusal.
  c_.env.interrupt = nullptr;

  // The engine's refusal, as it gave it.
  c_.env.prompter = c_.PipedPrompter("ann@example.com\nwrong\n");
  base::Status refused = CmdLogin(Args{}, c_.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Zumro did not accept that email and password");
  EXPECT_EQ(c_.out.str(), "");

  // A bad flag: the flag set's exit, before any prompt.
  c_.err.str("");
  // The flag error carries its own exit status, 2, and the message names the flag with one dash
  // although two were typed. The error stream is cleared first because the earlier logins wrote
  // their prompts to it.
  base::Status bad = CmdLogin(Args{"--nope"}, c_.env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(FlagExitStatus(bad.error()), 2);
  EXPECT_THAT(c_.err.str(), HasSubstr("flag provided but not defined: -nope"));
}

TEST_F(EngineCmdsTest, LoginNotesTheFileStoreAndSurvivesAFailedStatus) {
  config::Settings s;
  s.email = "ann@example.com";
  s.credential_store = "file";
  WriteSettings(s);
  c_.AnswerOk("POST", "/v1/login");
  c_.Refuse("GET", "/v1/status", {.error = "busy"});
  ASSERT_TRUE(c_.Listen());
  c_.env.prompter = c_.PipedPrompter("pw\n");
  base::Status st = CmdLogin(Args{"--email", " ann@example.com"}, c_.env);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(c_.out.str(), "Signed in as  ann@example.com\n");
  EXPECT_EQ(c_.err.str(),
            "Note: no usable OS keyring (none installed, or locked as in an ssh session); the "
            "password is saved in " +
                c_.dirs.CredentialsFile() + ", readable only by you.\n");

  // Not for the keyring.
  s.credential_store = "keyring";
  // Same settings apart from the store. NoteFileStore is called directly here, which shows that
  // the note depends on the saved credential_store and needs no login.
  WriteSettings(s);
  c_.err.str("");
  NoteFileStore(c_.env);
  EXPECT_EQ(c_.err.str(), "");
}

// The commands that act in this process when no instance answers, on the
// engine of a runtime in the test's home with a fake storage and store.
class OneShotTest : public EngineCmdsTest {
 protected:
  // Sets up c_.env so that a command finding no instance can build a runtime of its own. The
  // variable is set for the whole process, so TearDown has to remove it again, or later tests
  // would see a home that belongs to this one.
  void SetUp() override {
    // The runtime finds its directories in the environment.
    ASSERT_EQ(::setenv("RIDIZAZ_HOME", c_.home.path().c_str(), 1), 0);
    stores_->automatic_kind = std::string(creds::kKindFile);
    // Builds a new runtime on each call, so state held in a runtime's memory does not carry over
    // from one command to the next. What a later command finds comes from the settings on disk and
    // from the fakes shared through the fixture.
    c_.env.one_shot = [this] {
      RuntimeOptions options;
      options.deps = [this](agent::Deps& d) {
        // Stands in for the sign-in check. It records "email password" for each attempt and
        // accepts just the password "pw", so tests can provoke a refusal and see exactly what was
        // tried.
        d.probe = [this](const base::Context&, const std::string&,
                         const zumro::Account& a) -> base::Result<zumro::Info> {
          probed_.push_back(a.email + " " + a.password.Reveal());
          if (a.password.Reveal() != "pw") return base::Fail(zumro::kErrBadCredentials);
          return zumro::Info{};
        };
        d.legacy_quota = nullptr;
        d.api_base_url.clear();
        d.open_store = stores_->Opener();
        d.drive_backend = backend_->Factory();
        d.autostart = std::make_shared<autostart::Noop>();
      };
      return NewRuntimeWith(true, false, options);
    };
  }
  void TearDown() override { ::unsetenv("RIDIZAZ_HOME"); }

  // Shared pointers owned by the fixture, so the stored passwords and the backend's call counts
  // outlive each runtime: a logout finds what the login before it saved, and a test can inspect
  // both afterwards.
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::vector<std::string> probed_;
};

// The refused attempt comes first to show that nothing is reported as signed in on failure. The
// accepted one must leave three traces: the email and mount point in the settings, and the
// password in the file store under the email. The printed line asks the user to start the app, as
// this command does not mount anything itself.
TEST_F(OneShotTest, LoginWithoutAnInstanceSavesTheLogin) {
  c_.env.prompter = c_.PipedPrompter("ann@example.com\nwrong\n");
  base::Status refused = CmdLogin(Args{}, c_.env);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), zumro::kErrBadCredentials));
  EXPECT_EQ(c_.out.str(), "");

  // Drops the prompts of the refused login, so that the expected text below holds exactly one
  // email prompt followed by the note.
  c_.err.str("");
  c_.env.prompter = c_.PipedPrompter("ann@example.com\npw\n");
  base::Status st = CmdLogin(Args{"--mount", c_.home.Join("mnt")}, c_.env);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(probed_, ElementsAre("ann@example.com wrong", "ann@example.com pw"));
  EXPECT_EQ(c_.out.str(),
            "Signed in as ann@example.com. Start Zumro Drive (or `roverevodo daemon`) to mount the "
            "drive.\n");
  EXPECT_EQ(c_.err.str(),
            "Zumro email: Note: no usable OS keyring (none installed, or locked as in an ssh "
            "session); the password is saved in " +
                c_.dirs.CredentialsFile() + ", readable only by you.\n");
  config::LoadResult saved = config::Load(c_.dirs.SettingsFile());
  EXPECT_EQ(saved.settings.email, "ann@example.com");
  EXPECT_EQ(saved.settings.mount_point, c_.home.Join("mnt"));
  EXPECT_EQ(stores_->Values(creds::kKindFile).at("ann@example.com"), "pw");
  // Nothing was mounted.
  EXPECT_EQ(backend_->Calls("Start"), 0);
}

// A logout with unfinished uploads is refused and leaves the saved email in place. With
// --discard-pending it goes through, clearing both the email in the settings and the stored
// password. The refusal reads the same as when an engine sends it, with exit status 3.
TEST_F(OneShotTest, LogoutWithoutAnInstance) {
  c_.env.prompter = c_.PipedPrompter("ann@example.com\npw\n");
  ASSERT_TRUE(CmdLogin(Args{}, c_.env));
  {
    // The lock guards the change to the fake's fields, and the block releases it before the logout
    // uses the same backend.
    auto lock = backend_->Lock();
    backend_->pending_result = std::vector<rclone::QueueItem>{{.name = "a.txt", .size = 1500}};
  }
  base::Status refused = CmdLogout(Args{}, c_.env);
  ASSERT_FALSE(refused);
  std::ostringstream err;
  EXPECT_EQ(ExitStatus("logout", refused, err), 3);
  EXPECT_EQ(err.str(),
            "1 file(s) (1.5 KB) have not finished uploading to Zumro.\n"
            "Run `roverevodo uploads --now --wait` to finish them, then log out. Or add "
            "--discard-pending to log out anyway: the unfinished files are deleted.\n");
  EXPECT_EQ(config::Load(c_.dirs.SettingsFile()).settings.email, "ann@example.com");

  // The login at the top printed its own line; clearing it lets the check below prove that this
  // logout prints nothing.
  c_.out.str("");
  base::Status st = CmdLogout(Args{"--discard-pending"}, c_.env);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(c_.out.str(), "");
  EXPECT_EQ(config::Load(c_.dirs.SettingsFile()).settings.email, "");
  EXPECT_THAT(stores_->Values(creds::kKindFile), IsEmpty());
}

// --- requests without output --------------------------------------------------

TEST_F(EngineCmdsTest, RequestsAndTheirBodies) {
  // Each route gets a plain success, so the table below is free to check only what is sent.
  // /v1/logout is followed by a status request whose message the command prints, hence the
  // signed-out status.
  for (const char* path :
       {"/v1/mount", "/v1/refresh", "/v1/unmount", "/v1/quit", "/v1/mode", "/v1/logout"}) {
    c_.AnswerOk("POST", path);
  }
  agent::Status signed_out;
  signed_out.message = "Signed out of Zumro.";
  c_.AnswerJson("GET", "/v1/status", signed_out.ToJson());
  ASSERT_TRUE(c_.Listen());
  struct Case {
    EnvCommand command;
    Args args;
    // A request without a body ends in a blank after the path, as in "POST /v1/mount ", because
    // the three parts are always joined with blanks.
    std::vector<std::string> want;  // "METHOD path body" of each request
    std::string want_out = "";
  };
  // Fixes how lenient each command is: mount ignores --force, refresh and quit ignore extra
  // operands, and mode sends its first operand and ignores the rest. Force and Discard are always
  // sent, as false when the flag is absent. Both one-dash and two-dash flags work, with or without
  // "=true".
  const Case cases[] = {
      {CmdMount, {}, {"POST /v1/mount "}},
      {CmdMount, {"--force"}, {"POST /v1/mount "}},
      {CmdRefresh, {"x"}, {"POST /v1/refresh "}},
      {CmdUnmount, {}, {R"(POST /v1/unmount {"Force":false})"}},
      {CmdUnmount, {"--force"}, {R"(POST /v1/unmount {"Force":true})"}},
      {CmdQuit, {"-force=true", "ignored"}, {R"(POST /v1/quit {"Force":true})"}},
      {CmdQuit, {}, {R"(POST /v1/quit {"Force":false})"}},
      {CmdMode, {"native", "more"}, {R"(POST /v1/mode {"Mode":"native"})"}},
      // Operands, not flags: the engine is asked for a mode of that name.
      {CmdMode, {"--help"}, {R"(POST /v1/mode {"Mode":"--help"})"}},
      {CmdLogout,
       {"--discard-pending"},
       {R"(POST /v1/logout {"Discard":true})", "GET /v1/status "},
       "Signed out of Zumro.\n"},
      {CmdLogout,
       {},
       {R"(POST /v1/logout {"Discard":false})", "GET /v1/status "},
       "Signed out of Zumro.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " -> " + c.want.front());
    c_.server.ClearRequests();
    c_.out.str("");
    base::Status st = c.command(c.args, c_.env);
    ASSERT_TRUE(st) << st.error().Text();
    std::vector<std::string> got;
    for (const testbed::Request& r : c_.server.Requests()) {
      got.push_back(r.method + " " + r.path + " " + r.body);
    }
    // Compares the whole list, so an extra request or a different order fails too; for logout the
    // status must be asked after the POST.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c_.out.str(), c.want_out);
  }
}

// The refusal is identical for the four routes, and only the advice differs. Unmount and quit
// offer --force, which keeps the files for later; logout offers --discard-pending, which deletes
// them; mode offers no way round and asks for another try. ExitStatus writes the text and returns
// 3, apart from the 1 of ordinary errors.
TEST_F(EngineCmdsTest, PendingUploadsRefusalsEndWithTheirAdvice) {
  for (const char* path : {"/v1/unmount", "/v1/quit", "/v1/mode", "/v1/logout"}) {
    c_.Refuse("POST", path, PendingRefusal(2, 1500), 409);
  }
  ASSERT_TRUE(c_.Listen());
  const std::string pending = "2 file(s) (1.5 KB) have not finished uploading to Zumro.\n";
  struct Case {
    std::string name;
    EnvCommand command;
    Args args;
    std::string advice;
  };
  const Case cases[] = {
      {"unmount",
       CmdUnmount,
       {},
       "Run `roverevodo uploads --now --wait` to finish them, or use --force to stop anyway (they "
       "upload next time Zumro Drive starts).\n"},
      {"quit",
       CmdQuit,
       {},
       "Run `roverevodo uploads --now --wait` to finish them, or use --force to stop anyway (they "
       "upload next time Zumro Drive starts).\n"},
      {"logout",
       CmdLogout,
       {},
       "Run `roverevodo uploads --now --wait` to finish them, then log out. Or add "
       "--discard-pending to log out anyway: the unfinished files are deleted.\n"},
      {"mode",
       CmdMode,
       {"native"},
       "Run `roverevodo uploads --now --wait` to finish them, then try again.\n"},
  };
  for (const Case& c : cases) {
    base::Status st = c.command(c.args, c_.env);
    ASSERT_FALSE(st) << c.name;
    std::ostringstream err;
    EXPECT_EQ(ExitStatus(c.name, st, err), 3) << c.name;
    EXPECT_EQ(err.str(), pending + c.advice) << c.name;
  }
}

// Listen is not called, so each command finds no engine. Login and logout are not in the table
// because they can do their work without one, as the OneShotTest cases show. Flags such as --json
// or --force make no difference to the error.
TEST_F(EngineCmdsTest, NothingRunning) {
  struct Case {
    std::string name;
    EnvCommand command;
    Args args;
  };
  const Case cases[] = {
      {"status", CmdStatus, {}},
      {"status", CmdStatus, {"--json"}},
      {"mount", CmdMount, {}},
      {"unmount", CmdUnmount, {"--force"}},
      {"refresh", CmdRefresh, {}},
      {"quit", CmdQuit, {}},
      {"mode", CmdMode, {}},
      {"pin", CmdPin, {"zumro:a"}},
      {"unpin", CmdUnpin, {"zumro:a"}},
      {"pinned", CmdPinned, {}},
  };
  for (const Case& c : cases) {
    base::Status st = c.command(c.args, c_.env);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), std::string("Zumro Drive is not running") + kHint) << c.name;
    std::ostringstream err;
    EXPECT_EQ(ExitStatus(c.name, st, err), 1);
  }
  base::Status uploads = CmdUploads(Args{"--wait"}, c_.env);
  ASSERT_FALSE(uploads);
  EXPECT_EQ(uploads.error().Text(), "Zumro Drive is not running");
  EXPECT_EQ(c_.out.str(), "");
}

// --- status ----------------------------------------------------------------------

TEST_F(EngineCmdsTest, StatusTable) {
  // Listening before any reply is registered works because each case sets its own status reply
  // just before running the command, replacing the one before it.
  ASSERT_TRUE(c_.Listen());
  agent::Status full = MountedStatus();
  full.quota_bytes = 5'000'000'000;
  full.used_bytes = 1'500'000;
  full.uploads_in_progress = 1;
  full.uploads_queued = 2;
  full.pending_bytes = 1500;
  // Deletions are shown as done of queued, with a thousands separator: 3 and 1200 give "3 of
  // 1,200". When both are equal, as with 5 and 5 further down, the line is left out.
  full.deletes_queued = 1200;
  full.deletes_done = 3;
  full.message = "Reconnecting <soon>";

  agent::Status bare;
  bare.version = "3.2.3";

  agent::Status done = MountedStatus();
  done.deletes_queued = 5;
  done.deletes_done = 5;
  done.backend.clear();
  // Outside text cannot reach the terminal as control characters.
  done.email = "ann\x1b]0;title\x07@example.com";
  done.mount_point = "/home/ann/Zu\nmro";

  struct Case {
    std::string name;
    agent::Status status;
    std::string want;
  };
  // The value column starts two blanks after the longest label present. "Mounted at:" is 11
  // characters, so values start after 13; without it the longest is "Uploads:" with 8, and they
  // start after 10. Sizes use decimal units, 1'500'000 bytes being 1.5 MB. Each control character
  // from outside, a line end included, becomes one "?", so a mount point cannot add a line of its
  // own.
  const Case cases[] = {
      {"every line", full,
       "State:       mounted\n"
       "Account:     ann@example.com\n"
       "Mounted at:  /home/ann/Zumro\n"
       "Storage:     1.5 MB of 5.0 GB used\n"
       "Uploads:     1 in progress, 2 queued (1.5 KB)\n"
       "Deletions:   3 of 1,200 deleted in Zumro\n"
       "Note:        Reconnecting <soon>\n"
       "Version:     3.2.3 (rclone 1.67.0)\n"},
      {"the lines always there", bare,
       "State:    signed_out\n"
       "Uploads:  0 in progress, 0 queued (0 B)\n"
       "Version:  3.2.3\n"},
      {"outside text", done,
       "State:       mounted\n"
       "Account:     ann?]0;title?@example.com\n"
       "Mounted at:  /home/ann/Zu?mro\n"
       "Uploads:     0 in progress, 0 queued (0 B)\n"
       "Version:     3.2.3\n"},
  };
  for (const Case& c : cases) {
    c_.AnswerJson("GET", "/v1/status", c.status.ToJson());
    c_.out.str("");
    ASSERT_TRUE(CmdStatus(Args{}, c_.env)) << c.name;
    EXPECT_EQ(c_.out.str(), c.want) << c.name;
  }
}

TEST_F(EngineCmdsTest, StatusJson) {
  agent::Status s = MountedStatus();
  s.message = "<b>Tom & Jerry</b>";
  s.uploads_queued = 3;
  c_.AnswerJson("GET", "/v1/status", s.ToJson());
  ASSERT_TRUE(c_.Listen());
  ASSERT_TRUE(CmdStatus(Args{"--json"}, c_.env));
  const std::string out = c_.out.str();
  EXPECT_EQ(out, *base::EncodeJson(s.ToJson(), {.indent = true, .final_newline = true}));
  EXPECT_THAT(out, HasSubstr(R"("message": "\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"));
  EXPECT_THAT(out, ::testing::StartsWith("{\n  \"state\": \"mounted\",\n"));
  base::Result<base::Json> parsed = base::ParseJson(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(agent::Status::FromJson(*parsed), s);

  // A reply the client cannot read.
  c_.server.Answer("GET", "/v1/status", testbed::Reply::Text(502, "bad gateway"));
  base::Status st = CmdStatus(Args{}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Zumro Drive returned HTTP 502");
}

// --- uploads ---------------------------------------------------------------------

base::Json Queue(std::vector<rclone::QueueItem> items) {
  // An empty argument gives an empty array and not null, which the commands read as nothing left
  // to upload.
  base::Json list = base::Json::array();
  for (const rclone::QueueItem& i : items) {
    list.push_back({{"name", i.name}, {"size", i.size}, {"uploading", i.uploading}});
  }
  return list;
}

// Without --wait the queue is read once and printed, with no progress text on the error stream.
// Names go through the same replacement of control characters as in the status table.
TEST_F(EngineCmdsTest, UploadsListsTheQueueOnce) {
  c_.AnswerJson("GET", "/v1/pending",
                Queue({{.name = "Photos/a.jpg", .size = 1500, .uploading = true},
                       {.name = "b\x1b[2J.txt", .size = 12},
                       {.name = "big.iso", .size = 4'700'000'000}}));
  c_.AnswerJson("POST", "/v1/flush", base::Json{{"started", 2}});
  ASSERT_TRUE(c_.Listen());
  ASSERT_TRUE(CmdUploads(Args{}, c_.env));
  EXPECT_EQ(c_.out.str(),
            "uploading     1.5 KB  Photos/a.jpg\n"
            "queued          12 B  b?[2J.txt\n"
            "queued        4.7 GB  big.iso\n");

  c_.out.str("");
  c_.server.ClearRequests();
  c_.AnswerJson("GET", "/v1/pending", base::Json::array());
  ASSERT_TRUE(CmdUploads(Args{"--now"}, c_.env));
  EXPECT_EQ(c_.out.str(), "Started 2 upload(s)\nAll files are uploaded to Zumro.\n");
  // The flush has to come before the look at the queue, so that the list shown is the one after
  // the uploads were started.
  EXPECT_THAT(c_.Routes(), ElementsAre("POST /v1/flush", "GET /v1/pending"));
  EXPECT_EQ(c_.err.str(), "");

  c_.Refuse("GET", "/v1/pending", {.error = "rclone vfs/queue: no VFS active"});
  base::Status st = CmdUploads(Args{}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rclone vfs/queue: no VFS active");
}

// uploads --wait on a fake clock, moved on whenever the command waits.
class UploadsWaitTest : public EngineCmdsTest {
 protected:
  // The queues the looks find, in order; the last one stays.
  // The drive is mounted unless state says otherwise.
  void Queues(std::vector<base::Json> queues, std::string_view state = agent::kMounted) {
    // The handler keeps its own copy of the queues because it runs long after this function has
    // returned. The look number picks the reply and is capped at the last index: with three
    // queues, looks 0, 1, 2, 3 get queues 0, 1, 2, 2. The list must not be empty, as size() - 1
    // would wrap around.
    c_.server.Handle("GET", "/v1/pending", [this, queues](const testbed::Request&) {
      const size_t n = looks_.fetch_add(1);
      return testbed::Reply::Json(200, Json(queues[std::min(n, queues.size() - 1)]));
    });
    agent::Status status;
    status.state = std::string(state);
    c_.AnswerJson("GET", "/v1/status", status.ToJson());
  }

  // Runs the command on a second thread while this one moves the clock. done is set after result
  // is written, so once the loop sees it, result is complete. Both are declared before the thread,
  // whose destructor joins, so they outlive it.
  base::Status Run(Args args) {
    c_.env.clock = &clock_;
    std::atomic<bool> done{false};
    base::Status result;
    std::jthread command([&] {
      result = CmdUploads(args, c_.env);
      done = true;
    });
    while (!done) {
      // The clock moves only when the command is really waiting on it, which keeps the elapsed
      // fake time exact. The 20 ms limit lets the loop look at done again when the command has
      // finished and will not wait any more.
      if (clock_.WaitForWaiters(1, 20ms)) clock_.Advance(2s);
    }
    return result;
  }

  base::FakeClock clock_;
  // Counts the requests for the queue. Atomic because the handler raises it while the test's own
  // thread runs on.
  std::atomic<size_t> looks_{0};
};

TEST_F(UploadsWaitTest, EndsAfterThreeEmptyLooksInARow) {
  const base::Json one = Queue({{.name = "a.txt", .size = 1500}});
  const base::Json empty = base::Json::array();
  // A single empty look is not trusted as the end; a non-empty one starts the count again. Here
  // the runs of empty looks are 1, 2 and 3 long, so only the last run ends the wait, at look 8.
  // Between 8 looks lie 7 pauses of 2 s, which makes the 14 s checked below.
  Queues({empty, one, empty, empty, one, empty, empty, empty});
  c_.AnswerJson("POST", "/v1/flush", base::Json{{"started", 1}});
  ASSERT_TRUE(c_.Listen());
  const base::Time start = clock_.Now();
  base::Status st = Run({"--now", "--wait"});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(looks_.load(), 8u);
  EXPECT_EQ(clock_.Now().Sub(start), 14s);
  EXPECT_EQ(c_.out.str(), "Started 1 upload(s)\nAll files are uploaded to Zumro.\n");
  // Progress is written only for the two looks that found a file. Each starts with a carriage
  // return to overwrite the line before, and the trailing blanks cover leftovers of a longer one.
  EXPECT_EQ(c_.err.str(), "\r1 file(s), 1.5 KB remaining...   \r1 file(s), 1.5 KB remaining...   ");
  EXPECT_EQ(c_.Routes().front(), "POST /v1/flush");
}

// The clock is not moved here, so only the interrupt can end the command's pause. The total counts
// files already uploading as well: 10 + 20 gives 30 B.
TEST_F(UploadsWaitTest, AnInterruptEndsTheWait) {
  Queues({Queue({{.name = "a", .size = 10}, {.name = "b", .size = 20, .uploading = true}})});
  ASSERT_TRUE(c_.Listen());
  auto [ctx, interrupt] = base::WithCancel(base::Context::Background());
  c_.env.interrupt = &ctx;
  c_.env.clock = &clock_;
  base::Status result;
  std::jthread command([&] { result = CmdUploads(Args{"--wait"}, c_.env); });
  // Waits until the command has done its first look and sits in its pause. Interrupting earlier
  // could end it before the progress text that is checked below.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  interrupt();
  // result is written by the other thread and may be read only after the join. The line end after
  // the progress text keeps whatever is printed next off that line.
  command.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kErrCanceled));
  EXPECT_EQ(c_.err.str(), "\r2 file(s), 30 B remaining...   \n");
  EXPECT_EQ(c_.out.str(), "");
}

// Files in the queue of a stopped drive would never leave it, so the command consults the status
// and gives up after the first look, without a pause. The error sums what is left, 1000 + 500
// bytes as 1.5 KB, and names the command that resumes the uploads.
TEST_F(UploadsWaitTest, AStoppedDriveEndsTheWaitWithWhatWaits) {
  Queues({Queue({{.name = "a", .size = 1000}, {.name = "b", .size = 500}})}, agent::kStopped);
  ASSERT_TRUE(c_.Listen());
  base::Status st = Run({"--wait"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the drive is stopped, so nothing uploads: 2 file(s) (1.5 KB) wait in the cache; run "
            "`roverevodo mount` to upload them");
  EXPECT_EQ(looks_.load(), 1u);
}

// No status reply is registered, and the engine's own text comes back unchanged: a refused look
// ends the wait at once and is not tried again as a passing fault.
TEST_F(UploadsWaitTest, AFailedLookEndsTheWait) {
  c_.Refuse("GET", "/v1/pending", {.error = "not signed in to Zumro"});
  ASSERT_TRUE(c_.Listen());
  base::Status st = Run({"--wait"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not signed in to Zumro");
}

// --- mode ------------------------------------------------------------------------

TEST_F(EngineCmdsTest, ModeShowsTheCurrentAndTheAvailableModes) {
  // Without an operand the mode is only read, with GET. With one it is posted as it stands, so
  // "--help" reaches the engine and the engine's refusal is what the user sees.
  c_.AnswerJson("GET", "/v1/mode", ipc::ModeInfo{"drive", {"drive", "native"}}.ToJson());
  c_.Refuse("POST", "/v1/mode", {.error = "mode \"--help\" is not available on this computer"});
  ASSERT_TRUE(c_.Listen());
  ASSERT_TRUE(CmdMode(Args{}, c_.env));
  EXPECT_EQ(c_.out.str(), "drive (available: drive, native)\n");
  base::Status st = CmdMode(Args{"--help"}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mode \"--help\" is not available on this computer");
}

// --- pins ------------------------------------------------------------------------

class PinsTest : public EngineCmdsTest {
 protected:
  // The status must name mnt_ as the mount point, since that is what the commands measure local
  // paths against. Listen is already called here, so the tests only run commands.
  void SetUp() override {
    agent::Status s = MountedStatus();
    mnt_ = c_.home.Join("mnt");
    s.mount_point = mnt_;
    c_.AnswerJson("GET", "/v1/status", s.ToJson());
    // Photos is pinned already; "b" is not in the drive.
    c_.server.Handle("POST", "/v1/pin", [](const testbed::Request& r) {
      const std::string path = (*base::ParseJson(r.body))["Path"];
      if (path == "b") {
        return testbed::Reply::Json(500, Json(ipc::ApiError{.error = "b is not in your Zumro "
                                                                     "drive\nsecond line"}
                                                  .ToJson()));
      }
      agent::PinStatus pin;
      // For a path under Photos/ the reply names the folder and not the path asked for. That
      // difference is how the command can tell that the file is already covered, and it prints
      // "(inside Photos)".
      pin.path = path.starts_with("Photos/") ? "Photos" : path;
      pin.state = "waiting";
      return testbed::Reply::Json(200, Json(pin.ToJson()));
    });
    c_.server.Handle("POST", "/v1/unpin", [](const testbed::Request& r) {
      const std::string path = (*base::ParseJson(r.body))["Path"];
      if (path == "Photos/x.jpg") {
        return testbed::Reply::Json(
            500, Json(ipc::ApiError{.error = "Photos/x.jpg is kept on this computer because the "
                                             "folder Photos is; unpin Photos instead"}
                          .ToJson()));
      }
      return testbed::Reply::Json(200, R"({"ok":true})");
    });
    ASSERT_TRUE(c_.Listen());
  }

  std::string mnt_;
};

// Operands are handled in order and the first failure stops the rest, so zumro:c is never sent
// while the two before zumro:b stay pinned and reported. A zumro: prefix is stripped, and a local
// path is made relative to the mount point: mnt_ + "/Docs/a.txt" is sent as "Docs/a.txt". The
// error is prefixed with the operand as typed.
TEST_F(PinsTest, PinEachOperandUntilTheFirstFailure) {
  base::Status st =
      CmdPin(Args{"zumro:Photos/x.jpg", mnt_ + "/Docs/a.txt", "zumro:b", "zumro:c"}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zumro:b: b is not in your Zumro drive\nsecond line");
  EXPECT_THAT(
      c_.Bodies("POST", "/v1/pin"),
      ElementsAre(R"({"Path":"Photos/x.jpg"})", R"({"Path":"Docs/a.txt"})", R"({"Path":"b"})"));
  EXPECT_EQ(c_.out.str(),
            "Photos/x.jpg is already kept on this computer (inside Photos).\n"
            "Keeping Docs/a.txt on this computer. It downloads in the background: see "
            "`roverevodo pinned`.\n");
}

TEST_F(PinsTest, NamesReachTheTerminalPrintable) {
  const std::string name = "a\x1b]0;t\x07\xe2\x80\xae.txt";
  ASSERT_TRUE(CmdPin(Args{"zumro:" + name}, c_.env));
  ASSERT_TRUE(CmdUnpin(Args{"zumro:" + name}, c_.env));
  EXPECT_EQ(c_.out.str(),
            "Keeping a?]0;t??.txt on this computer. It downloads in the background: see "
            "`roverevodo pinned`.\n"
            "a?]0;t??.txt is no longer kept on this computer. Downloaded copies are freed when "
            "space is needed.\n");
}

// A local path outside the mount point is turned down by the command itself, and no pin request is
// sent. The message offers the zumro: form because the same text could also be meant as a path in
// the storage.
TEST_F(PinsTest, PathsOutsideTheDriveAreRefusedBeforeAsking) {
  const std::string outside = c_.home.Join("outside.txt");
  base::testing::WriteFileOrDie(outside, "x");
  base::Status st = CmdPin(Args{outside}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), outside + " is not inside your Zumro drive (" + mnt_ +
                                   "), so it is not in Zumro (for the path in Zumro storage, "
                                   "write zumro:" +
                                   outside + ")");
  EXPECT_THAT(c_.Bodies("POST", "/v1/pin"), IsEmpty());

  for (EnvCommand command : std::initializer_list<EnvCommand>{CmdPin, CmdUnpin}) {
    base::Status usage = command(Args{}, c_.env);
    ASSERT_FALSE(usage);
    // MatchesRegex has to match the whole text, so the dots are escaped and nothing may follow
    // them. One pattern serves both commands.
    EXPECT_THAT(usage.error().Text(),
                ::testing::MatchesRegex("usage: roverevodo (un)?pin <path>\\.\\.\\."));
  }
}

// Unpinning stops at the first failure just as pinning does, so zumro:c is not asked for. A file
// held only through its folder cannot be released alone, and the engine's explanation is passed on
// behind the operand.
TEST_F(PinsTest, Unpin) {
  base::Status st = CmdUnpin(Args{mnt_ + "/Docs", "zumro:Photos/x.jpg", "zumro:c"}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "zumro:Photos/x.jpg: Photos/x.jpg is kept on this computer because the folder Photos "
            "is; unpin Photos instead");
  EXPECT_THAT(c_.Bodies("POST", "/v1/unpin"),
              ElementsAre(R"({"Path":"Docs"})", R"({"Path":"Photos/x.jpg"})"));
  EXPECT_EQ(c_.out.str(),
            "Docs is no longer kept on this computer. Downloaded copies are freed when space is "
            "needed.\n");
}

// One pin for each of the five states the table words differently. Two have no checked_at and two
// carry an error, one of them with a second line, so that the optional parts of the table are
// covered too.
std::vector<agent::PinStatus> SomePins() {
  const base::Time checked = base::Time::FromUnix(1'700'000'000, 5);
  std::vector<agent::PinStatus> pins(5);
  pins[0] = {.path = "Photos",
             .folder = true,
             .files = 10,
             .local_files = 10,
             .bytes = 1'500'000,
             .state = "kept",
             .checked_at = checked};
  pins[1] = {.path = "Docs/report.pdf", .state = "syncing"};
  pins[2] = {.path = "Gone",
             .folder = true,
             .state = "missing",
             .error = "not found\nsecond line",
             .checked_at = checked};
  pins[3] = {.path = "Half\x1b[2J",
             .files = 4,
             .local_files = 1,
             .bytes = 999,
             .state = "incomplete",
             .error = "rclone: read error",
             .checked_at = checked};
  pins[4] = {.path = "New", .state = "waiting"};
  return pins;
}

// Folders get a trailing slash. Pins with a checked_at show local/total files, even 0/0, while
// those without one show "-". Errors follow below the table, one line per pin, cut at the first
// line end so that "second line" does not appear. Control characters are replaced both in the
// table and in the error lines.
TEST(PrintPinned, TableAndErrors) {
  std::ostringstream out;
  ASSERT_TRUE(PrintPinned(out, SomePins()));
  EXPECT_EQ(out.str(),
            "STATE             FILES  SIZE    PATH\n"
            "on this computer  10/10  1.5 MB  Photos/\n"
            "downloading       -      0 B     Docs/report.pdf\n"
            "not in Zumro      0/0    0 B     Gone/\n"
            "incomplete        1/4    999 B   Half?[2J\n"
            "waiting           -      0 B     New\n"
            "Gone: not found\n"
            "Half?[2J: rclone: read error\n");

  std::ostringstream none;
  ASSERT_TRUE(PrintPinned(none, {}));
  EXPECT_EQ(none.str(),
            "Nothing is kept on this computer. Use `roverevodo pin <path>` to keep a file or "
            "folder.\n");

  // A state the command does not know reads as waiting.
  std::ostringstream odd;
  ASSERT_TRUE(PrintPinned(odd, {{.path = "x", .state = "later"}}));
  // The columns shrink to their content here: "waiting" is now the longest state, so FILES starts
  // after 9 characters and not after 18.
  EXPECT_EQ(odd.str(), "STATE    FILES  SIZE  PATH\nwaiting  -      0 B   x\n");
}

TEST(FirstLine, UpToTheFirstLineEnd) {
  EXPECT_EQ(FirstLine("one\ntwo\nthree"), "one");
  EXPECT_EQ(FirstLine("only"), "only");
  // A leading line end yields an empty string; the function does not skip ahead to the first line
  // with text.
  EXPECT_EQ(FirstLine("\nafter"), "");
}

// The same pins as in the table test, now fetched over the socket. With --json the reply is
// printed as received apart from indentation and a final line end, so an empty list gives "[]" and
// not the sentence that the table form prints.
TEST_F(EngineCmdsTest, PinnedOverTheSocket) {
  base::Json pins = base::Json::array();
  for (const agent::PinStatus& p : SomePins()) pins.push_back(p.ToJson());
  c_.AnswerJson("GET", "/v1/pinned", pins);
  ASSERT_TRUE(c_.Listen());
  ASSERT_TRUE(CmdPinned(Args{}, c_.env));
  EXPECT_THAT(c_.out.str(), ::testing::StartsWith("STATE             FILES  SIZE    PATH\n"));

  c_.out.str("");
  ASSERT_TRUE(CmdPinned(Args{"--json"}, c_.env));
  EXPECT_EQ(c_.out.str(), *base::EncodeJson(pins, {.indent = true, .final_newline = true}));

  c_.out.str("");
  c_.AnswerJson("GET", "/v1/pinned", base::Json::array());
  ASSERT_TRUE(CmdPinned(Args{"--json"}, c_.env));
  EXPECT_EQ(c_.out.str(), "[]\n");

  c_.Refuse("GET", "/v1/pinned", {.error = "not signed in to Zumro"});
  base::Status st = CmdPinned(Args{}, c_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not signed in to Zumro");
}

}  // namespace
}  // namespace zumro::cli
