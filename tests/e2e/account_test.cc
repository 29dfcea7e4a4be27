// The account commands as a user runs them: the built program signed in to
// the account service's stand-in (a saved login in the credentials file of a
// temporary home), from a pipe and on a pseudo-terminal, with the desktop's
// real xdg-open handing pages to $BROWSER.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "paths/dirs.h"
#include "testbed/account_service.h"

namespace zumro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The build must define ZUMRO_BINARY as a string literal, or this array can't be initialized.
constexpr char kBinary[] = ZUMRO_BINARY;
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "pw-ann";
// The whole standard error of a command refused for lack of accepted terms. The comparison is
// exact, so a change in the program's wording must be made here too.
constexpr char kHint[] =
    "roverevodo: accept Zumro's Terms of Service and Privacy Policy first: run `roverevodo "
    "terms`, or in the Zumro Drive app choose Settings > Review terms\n";

// The program on a new pseudo-terminal: what it shows, and keys typed at it.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv_text = {kBinary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // execve wants arrays of char pointers that end in a null. These point into argv_text and env,
    // so neither may be changed once the pointers are taken.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child continues from here with the pseudo-terminal as its standard input, output and
    // error, and sees 0. The parent gets the child's id, and master_ becomes its end of the
    // terminal.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    // A successful execve doesn't return, so _exit(127) is reached just when the program couldn't
    // be started. _exit skips the exit handlers and buffers that the child copied from the test
    // process.
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // A status_ below 0 means Wait has not collected the child, as when an assertion ended the
    // test early. It is then killed and reaped. After Wait the process id may belong to another
    // process and must not be signaled.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until the screen holds text after what was expected before.
  bool Expect(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // The search starts at mark_, so a prompt already matched can't match again. After "Your
      // name: " at the start of the screen mark_ is 11, and the next search begins there.
      // Searching the collected text also finds a prompt that arrived in two reads.
      const size_t at = screen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      // The deadline is checked between reads, and one ReadSome may itself wait 20 seconds, so a
      // call that finds nothing can last about 40.
      if (std::chrono::steady_clock::now() > end || !ReadSome()) return false;
    }
  }
  // Waits until the terminal's echo is off (a password prompt reads).
  bool EchoOff() {
    termios t{};
    // Typing before the program has switched echo off would put the password on the screen, and
    // the test that looks for it there would fail.
    return Eventually([&] { return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0; }, 20s);
  }
  // Keys end in "\r", which is what the Enter key sends; the terminal's usual input setting turns
  // it into the newline the program reads.
  void Type(std::string_view keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads to the end and gives the exit status.
  int Wait() {
    // Reading comes before waiting: a child with more output than the terminal holds would block
    // on its write and never exit.
    while (ReadSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A child ended by a signal has no exit code and counts as 128. Storing the result also tells
    // the destructor that the child is already collected.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }
  const std::string& Screen() const { return screen_; }

 private:
  // False covers a 20-second silence, the end of the output and a read error alike. On Linux,
  // reading the master side fails once the child's side is closed, which is the normal end here.
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string screen_;
  // Where the next Expect starts in screen_: just behind the last match.
  size_t mark_ = 0;
};

// Gives each test its own account service and temporary home with a login already saved, so
// commands run signed in. Tests set up the service's state, run the program, then check its output
// and what the service recorded.
class AccountProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening comes first, since the saved login carries the service's address.
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    ASSERT_NO_FATAL_FAILURE(
        e2e::SaveFileLogin(tmp_.Join("zumro"), kEmail, kPassword, service_.BaseURL()));
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // HOME and the program's own directory lie in the temporary directory, away from the real
    // user's files. TZ=UTC keeps printed times the same on each machine, such as the 09:05 the
    // activity test expects.
    std::vector<std::string> env = {"RIDIZAZ_HOME=" + tmp_.Join("zumro"),
                                    "RIDIZAZ_API_URL=" + service_.BaseURL(),
                                    "HOME=" + tmp_.path(),
                                    "PATH=/usr/bin:/bin",
                                    "TZ=UTC",
                                    "TERM=dumb"};
    return e2e::WithEntries(std::move(env), std::move(extra));
  }

  // The program with args, standard input from a pipe holding input.
  base::RunOutput Program(std::vector<std::string> args, std::vector<std::string> extra = {},
                          const std::string& input = "") {
    // The shell's $0 is "sh", and "$@" is the program with its arguments. The input travels in a
    // variable and is printed with %s, so the shell doesn't interpret it and no newline is added.
    // A pipeline's status is that of its last command, here the program. Empty input gives an
    // immediate end of file.
    std::vector<std::string> argv = {"/bin/sh", "-c", "printf %s \"$ZUMRO_INPUT\" | exec \"$@\"",
                                     "sh", kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    extra.push_back("ZUMRO_INPUT=" + input);
    auto ran = base::Run(base::Context::Background(), argv, Env(std::move(extra)));
    EXPECT_TRUE(ran) << ran.error().Text();
    // A run that couldn't start has been reported above; the empty output lets the calling test go
    // on to its own checks without touching a missing value.
    return ran ? *ran : base::RunOutput{};
  }

  TempDir tmp_;
  testbed::AccountService service_;
};

// --- plan ------------------------------------------------------------------

TEST_F(AccountProgramTest, PlanSummariesAndThePlansOnOffer) {
  // The 10 GB given here is not the total that gets printed: the expected text shows 5 GB for Free
  // and 1 TB for Plus. So 1 GB used is 1 of 5, or 20%, and 800 GB after the purchase is 80%.
  service_.SetUsage(kEmail, 10'000'000'000, 1'000'000'000);
  auto r = Program({"plan"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data,
            "Plan: Free\nStorage: 1 GB of 5 GB used (20%)\nStatus: Free plan\n"
            "More space: roverevodo plan --upgrade\n");

  service_.CompletePurchase(kEmail, "plus");
  service_.SetUsage(kEmail, 10'000'000'000, 800'000'000'000);
  r = Program({"plan"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("Plan: Plus (bought on "));
  EXPECT_THAT(r.stdout_data, HasSubstr("\nStorage: 800 GB of 1 TB used (80%)\nYour Zumro is 80% "
                                       "full. Get more space or tidy up anytime.\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("\nMore space: roverevodo plan --upgrade\n"));

  // The same usage as the plan's 1 TB, so the 80% notice must give way to the one about paused
  // uploads, and the JSON below must say "full".
  service_.SetUsage(kEmail, 10'000'000'000, 1'000'000'000'000);
  r = Program({"plan"});
  EXPECT_THAT(r.stdout_data, HasSubstr("\nYour Zumro storage is full: new uploads are paused. "
                                       "Free up space or get more storage.\n"));
  r = Program({"plan", "--json"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  auto j = base::ParseJson(r.stdout_data);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["storage_level"], "full");
  EXPECT_EQ((*j)["subscription"]["plan"]["id"], "plus");

  r = Program({"plan", "--plans"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "free         Free     free\nplus         Plus     monthly\n");

  // A plan name holding an escape sequence.
  base::Json sub = {{"plan", {{"id", "plus"}, {"name", "Plus\x1b[2J"}}},
                    {"status", "active"},
                    {"source", "web"},
                    {"quota_bytes", 1000}};
  service_.SetSubscription(kEmail, sub);
  r = Program({"plan"});
  // The escape character, which would let the name control the terminal, becomes a question mark.
  // The rest, "[2J", stays as harmless text.
  EXPECT_THAT(r.stdout_data, StartsWith("Plan: Plus?[2J"));
  EXPECT_EQ(r.stdout_data.find('\x1b'), std::string::npos);
}

TEST_F(AccountProgramTest, UpgradeHandsThePageToTheBrowser) {
  auto r = Program({"plan", "--upgrade", "plus", "--no-browser"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  ASSERT_THAT(r.stdout_data, StartsWith("https://"));
  // The first newline is also the last character, so the output is one line holding nothing but
  // the address.
  EXPECT_EQ(r.stdout_data.find('\n'), r.stdout_data.size() - 1) << r.stdout_data;

  // The real xdg-open, with no desktop, passes it to $BROWSER.
  ASSERT_TRUE(fs::exists("/usr/bin/xdg-open")) << "scripts/setup installs xdg-utils";
  const std::string opened = tmp_.Join("opened");
  const std::string browser = tmp_.Join("browser");
  // Writes to a second name and then renames it. The file "opened" therefore appears with its full
  // content, and waiting for it to exist is enough.
  WriteFileOrDie(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened + ".part\" && mv \"" +
                              opened + ".part\" \"" + opened + "\"\n");
  ::chmod(browser.c_str(), 0755);
  r = Program({"plan", "--upgrade", "plus"}, {"BROWSER=" + browser});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  const std::string url = r.stdout_data.substr(0, r.stdout_data.find('\n'));
  EXPECT_EQ(r.stdout_data, url + "\n");
  // The browser script may still be running when the program has ended, so its file is waited for.
  ASSERT_TRUE(Eventually([&] { return fs::exists(opened); }, 20s));
  EXPECT_EQ(ReadFileOrEmpty(opened), url);

  // No xdg-open on PATH: the address stays, with the hint.
  fs::create_directories(tmp_.Join("empty-bin"));
  // The shell still starts, because Program names it by its full path, and printf is commonly
  // built into it. Just the program's search for xdg-open comes up empty, which must not count as
  // a failure.
  r = Program({"plan", "--upgrade"}, {"PATH=" + tmp_.Join("empty-bin")});
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("https://"));
  EXPECT_THAT(r.stdout_data,
              HasSubstr("\nOpen that address in your browser to upgrade (it works for 15 "
                        "minutes).\n"));
}

TEST_F(AccountProgramTest, UpgradeWaitEndsWithAPurchaseAfterItsCursorOnly) {
  service_.CompletePurchase(kEmail, "plus");  // before: not this one
  // Started with Spawn and not Program, because the purchase has to happen while the command is
  // still waiting.
  std::vector<std::string> argv = {kBinary, "plan", "--upgrade", "plus", "--wait", "--no-browser"};
  const std::string out = tmp_.Join("wait.out");
  // Both output streams go to one file, which can be read while the child runs. The parent closes
  // its copy after the spawn, as the child has its own.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto child = base::Spawn(base::SpawnOptions{.argv = argv,
                                              .env = Env(),
                                              .stdout_io = base::Stdio::Fd(fd),
                                              .stderr_io = base::Stdio::Fd(fd)});
  ::close(fd);
  ASSERT_TRUE(child) << child.error().Text();
  // Two polls of the feed answered: the first purchase did not end the wait.
  ASSERT_TRUE(Eventually([&] { return service_.Count("GET", "/changes") >= 2; }, 20s));
  auto done = child->TryWait();
  ASSERT_TRUE(done);
  // TryWait's outer result says whether the check worked; the inner value stays empty while the
  // child runs. Here it must be empty, since the purchase made before the start doesn't count.
  EXPECT_FALSE(done->has_value()) << ReadFileOrEmpty(out);
  // Buys the plan the account already has. The wait must therefore end on the new purchase itself,
  // not on a difference between the old and the new plan.
  service_.CompletePurchase(kEmail, "plus");
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  const std::string text = ReadFileOrEmpty(out);
  EXPECT_THAT(text, HasSubstr("\nWaiting for your purchase to go through\u2026\nYour plan "
                              "changed:\nPlan: Plus"));
}

// --- signup, password, terms ----------------------------------------------------

constexpr char kDocuments[] =
    "Creating a Zumro account means agreeing to:\n"
    "  Terms of Service (version 2026-01): https://zumro.invalid/legal/terms\n"
    "  Privacy Policy (version 2026-02): https://zumro.invalid/legal/privacy\n";

TEST_F(AccountProgramTest, SignupFromAPipe) {
  auto r = Program({"signup", "--email", "new@example.com", "--name", "New User",
                    "--password-stdin", "--accept-terms", "--marketing"},
                   {}, "secret-pw1\n");
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_EQ(r.stdout_data, std::string(kDocuments) +
                               "Account created. We sent a confirmation email to "
                               "new@example.com: open the link in it (check your spam folder "
                               "too),\nthen sign in with `roverevodo login`.\n");
  // The piped line was "secret-pw1" with a newline; the service must receive it without the
  // newline.
  EXPECT_EQ(service_.SignupOf("new@example.com")["password"], "secret-pw1");
  EXPECT_EQ(service_.SignupOf("new@example.com")["marketing_opt_in"], true);

  // A title holding an escape sequence.
  base::Json legal = testbed::AccountService::DefaultLegal();
  legal["privacy"]["title"] = "Privacy\x1b]0;x\x07";
  service_.SetLegal(legal);
  // Leaves out --password-stdin: with a pipe as standard input the password is still taken from
  // it, and nothing needs a terminal.
  r = Program({"signup", "--email", "b@example.com", "--name", "B B", "--accept-terms"}, {},
              "secret-pw1\n");
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  // The title's escape and bell characters each become a question mark, so both ends of the
  // control sequence are gone.
  EXPECT_THAT(r.stdout_data, HasSubstr("  Privacy?]0;x? (version 2026-02)"));

  r = Program({"signup", "--bogus"});
  // An unknown flag ends with 2, unlike a wrong argument or a refused request, which end with 1 in
  // these tests.
  EXPECT_EQ(r.status.code, 2);
  EXPECT_THAT(r.stderr_data, StartsWith("flag provided but not defined: -bogus\nUsage of signup:"));
}

TEST_F(AccountProgramTest, SignupOnATerminal) {
  struct Case {
    std::string answer;
    int status;
    std::string last;
  };
  int n = 0;
  // A bare Enter takes the default shown in "[y/N]", which is no, and ends with 1. "Yes" shows
  // that the full word with a capital is accepted too.
  for (const Case& c : std::vector<Case>{
           {"\r", 1,
            "roverevodo: To create an account, agree to the Terms of Service and Privacy "
            "Policy.\r\n"},
           {"Yes\r", 0, "then sign in with `roverevodo login`.\r\n"},
       }) {
    SCOPED_TRACE(c.answer);
    // Each case uses an address of its own, t0 and then t1, so one sign-up can't affect the other.
    const std::string email = "t" + std::to_string(n++) + "@example.com";
    Terminal t({"signup"}, Env());
    ASSERT_TRUE(t.Expect("Your name: "));
    t.Type("Tess\r");
    ASSERT_TRUE(t.Expect("Email: "));
    t.Type(email + "\r");
    ASSERT_TRUE(t.Expect("Choose a password: "));
    // The prompt alone is not enough to start typing: it may be on the screen before echo is off.
    ASSERT_TRUE(t.EchoOff());
    t.Type("hidden-pw1\r");
    ASSERT_TRUE(t.Expect("Repeat the password: "));
    ASSERT_TRUE(t.EchoOff());
    t.Type("hidden-pw1\r");
    ASSERT_TRUE(t.Expect("Creating a Zumro account means agreeing to:"));
    ASSERT_TRUE(t.Expect("Have you read them, and do you agree? [y/N] "));
    t.Type(c.answer);
    EXPECT_EQ(t.Wait(), c.status);
    // Lines end in "\r\n" here and not in "\n" as with a pipe, because a terminal by default puts
    // a carriage return before each newline. Wait has read to the end, so this is the complete
    // output.
    EXPECT_THAT(t.Screen(), ::testing::EndsWith(c.last)) << t.Screen();
    EXPECT_EQ(t.Screen().find("hidden-pw1"), std::string::npos) << t.Screen();
  }

  // --password-stdin: the line read as it is typed, nothing asked.
  Terminal t({"signup", "--email", "u@example.com", "--name", "Uma", "--password-stdin"}, Env());
  // There is no prompt to wait for, so the keys are typed at once and the terminal keeps them
  // until the program reads.
  t.Type("visible-pw1\r");
  // The password was given but the terms were not accepted, so the run ends with 1 and names the
  // flag instead of asking.
  EXPECT_EQ(t.Wait(), 1);
  EXPECT_THAT(t.Screen(), Not(HasSubstr("password: ")));
  EXPECT_THAT(t.Screen(), Not(HasSubstr("[y/N]")));
  EXPECT_THAT(t.Screen(), HasSubstr("Creating a Zumro account means agreeing to:"));
  EXPECT_THAT(t.Screen(), HasSubstr("roverevodo: read the documents above, then run again with "
                                    "--accept-terms to agree to them\r\n"));
}

TEST_F(AccountProgramTest, PasswordForgotAndTerms) {
  // The spaces around the address must be gone both from the message and from the request that the
  // service receives.
  auto r = Program({"password", "forgot", "--email", "  ann@example.com "});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("If ann@example.com has a Zumro account, we've emailed"));
  auto sent = service_.Requests("POST", "/account/password/forgot");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::Json::parse(sent[0].body)["email"], kEmail);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"password"}, {"password", "reset"}}) {
    r = Program(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.stderr_data, "roverevodo: usage: roverevodo password forgot [--email E]\n");
  }

  // Terms not yet accepted: other commands end with the hint.
  service_.RequireTerms(true);
  r = Program({"plan"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_data, kHint);

  r = Program({"terms"});
  // Showing the documents accepts nothing, so the run ends with 1. The documents go to standard
  // output and the instruction to standard error.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stdout_data, StartsWith("Terms of Service (version 2026-01): "));
  EXPECT_EQ(r.stderr_data,
            "roverevodo: read the documents above, then run again with --accept to agree to "
            "them\n");
  r = Program({"terms", "--accept"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, ::testing::EndsWith("Accepted. Plans, search and links work now.\n"));
  // What gets recorded is the version of the document that was shown, 2026-02 for the privacy
  // policy.
  EXPECT_EQ(service_.AcceptedTerms(kEmail)["privacy_version"], "2026-02");
  r = Program({"plan"});
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;

  r = Program({"terms", "--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_THAT(r.stderr_data, StartsWith("Usage:\n  roverevodo terms "));
  // The help text is the command's own and must not carry the flag list that "signup --bogus"
  // prints.
  EXPECT_THAT(r.stderr_data, Not(HasSubstr("-accept\n")));
  r = Program({"terms", "now"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stderr_data, StartsWith("roverevodo: unexpected \"now\"\n\nUsage:\n"));
}

// --- activity ------------------------------------------------------------------

TEST_F(AccountProgramTest, ActivityEntriesDevicesAndSigningOut) {
  service_.AddActivity(kEmail, {{"id", "a1"},
                                {"at", "2025-03-07T09:05:00Z"},
                                {"action", "sign_in"},
                                {"category", "security"},
                                {"device_name", "Phone\x1b[31m"},
                                {"detail", ""}});
  // This entry has no device name but is marked as the current session, so it must be listed as
  // "This device".
  service_.AddActivity(kEmail, {{"id", "a2"},
                                {"at", "2025-03-07T09:06:00Z"},
                                {"action", "sign_in"},
                                {"category", "security"},
                                {"current_session", true},
                                {"detail", ""}});
  auto r = Program({"activity"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("2025-03-07 09:05  Signed in \u2014 Phone?[31m "));
  EXPECT_THAT(r.stdout_data, HasSubstr("\n2025-03-07 09:06  Signed in \u2014 This device  \n"));
  EXPECT_EQ(r.stdout_data.find('\x1b'), std::string::npos);
  r = Program({"activity", "--json", "--category", "security"});
  auto j = base::ParseJson(r.stdout_data);
  ASSERT_TRUE(j && j->size() == 2) << r.stdout_data;
  // JSON keeps the name unchanged, control character included, since the encoding escapes it. Just
  // the text meant for a terminal replaces it.
  EXPECT_EQ((*j)[0]["device_name"], "Phone\x1b[31m");

  r = Program({"activity", "--devices"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("ID  "));
  EXPECT_THAT(r.stdout_data, HasSubstr("(this device)"));
  r = Program({"activity", "--devices", "--json"});
  j = base::ParseJson(r.stdout_data);
  ASSERT_TRUE(j && j->is_array()) << r.stdout_data;

  r = Program({"activity", "--sign-out", "gone"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_data,
            "roverevodo: no signed-in device has ID \"gone\" (see `roverevodo activity "
            "--devices`)\n");

  // The runs share one device session (the saved refresh token); others
  // signed in beside it.
  struct Case {
    int others;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{{0, "No other devices were signed in.\n"},
                                         {1, "Signed out 1 other device.\n"},
                                         {3, "Signed out 3 other devices.\n"}}) {
    // Each issue of tokens adds a signed-in device beside the program's own session. One active
    // session must remain after each round, so the next count starts from zero others: 0, 1, then
    // 3.
    for (int i = 0; i < c.others; ++i) service_.IssueTokens(kEmail);
    r = Program({"activity", "--sign-out-others", "--json"});
    // The result is the plain sentence even though --json was given.
    EXPECT_EQ(r.stdout_data, c.line) << r.stderr_data;
    EXPECT_EQ(service_.ActiveSessions(kEmail), 1u);
  }

  // Zero lies just below the permitted range, whose upper end of 5000 is used in the page-size
  // test.
  r = Program({"activity", "--limit", "0"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_data, "roverevodo: --limit must be between 1 and 5000\n");
}

TEST_F(AccountProgramTest, ActivityPageSizes) {
  // 5000 entries cover the largest limit, so the limit and not a lack of entries decides where
  // paging stops.
  for (int i = 0; i < 5000; ++i) {
    service_.AddActivity(kEmail, {{"id", "e" + std::to_string(i)},
                                  {"at", "2025-03-07T09:05:00Z"},
                                  {"action", "file_deleted"},
                                  {"category", "files"},
                                  {"detail", ""}});
  }
  struct Case {
    std::string limit;
    std::vector<std::string> asked;
  };
  // A page holds at most 1000 entries and the last request asks just for the rest: 2500 becomes
  // 1000, 1000 and 500.
  for (const Case& c : std::vector<Case>{{"2500", {"1000", "1000", "500"}},
                                         {"5000", {"1000", "1000", "1000", "1000", "1000"}}}) {
    // Forgets the earlier requests, so that the list below holds the pages of this run alone.
    service_.ClearRequests();
    auto r = Program({"activity", "--limit", c.limit, "--json"});
    ASSERT_EQ(r.status.code, 0) << r.stderr_data;
    std::vector<std::string> asked;
    for (const auto& req : service_.Requests("GET", "/activity")) {
      const size_t at = req.query.find("limit=");
      // Skips the 6 characters of "limit=" and keeps what stands before the next "&". When the
      // limit is the last parameter, find gives npos and the whole rest is kept.
      std::string v = req.query.substr(at + 6);
      asked.push_back(v.substr(0, v.find('&')));
    }
    EXPECT_EQ(asked, c.asked) << c.limit;
  }
}

// --- badges ----------------------------------------------------------------------

TEST_F(AccountProgramTest, BadgesEarnedToEarnAndJSON) {
  auto level = [](int n, std::string text) {
    return base::Json{{"level", n}, {"threshold", n}, {"unit", "count"}, {"text", text}};
  };
  // Three badges for three outcomes: "up" is earned at its first level and on the way to its
  // second, "share" is still to earn, and "hidden" must not be shown before it is earned.
  service_.SetBadgeCatalog({{"catalog_version", "v1"},
                            {"categories", base::Json::array()},
                            {"badges",
                             {{{"id", "up"},
                               {"name", "Uploader\x1b]0;x\x07"},
                               {"description", "Upload"},
                               {"levels", {level(1, "One upload"), level(2, "Two uploads")}}},
                              {{"id", "share"},
                               {"name", "Sharer"},
                               {"description", "Share a link"},
                               {"levels", {level(1, "")}}},
                              {{"id", "hidden"},
                               {"name", "Secret"},
                               {"hidden_until_earned", true},
                               {"levels", {level(1, "")}}}}}});
  // One upload out of the two needed for level 2 makes 50%, which the bar shows as 5 of its 10
  // marks. Levels 1 and 2 appear as Bronze and Silver.
  service_.SetBadges(
      kEmail,
      {{"catalog_version", "v1"},
       {"earned",
        {{{"id", "up"}, {"level", 1}, {"earned_at", "2025-03-07T10:00:00Z"}, {"seen", false}}}},
       {"progress",
        {{{"id", "up"}, {"next_level", 2}, {"current", 1}, {"target", 2}, {"unit", "count"}}}},
       {"evaluated_at", "2025-03-08T00:00:00Z"}});
  auto r = Program({"badges"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, StartsWith("Earned (1)\n  Uploader?]0;x? (Bronze) "));
  EXPECT_THAT(r.stdout_data, HasSubstr(" 7 Mar 2025 "));
  EXPECT_THAT(r.stdout_data, HasSubstr(" NEW\n    next: [#####-----]  50%  1 of 2 for Silver  \n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("[#####-----]  50%"));
  // The count is 1, not 2: the hidden badge is left out of the number as well as the list, so its
  // existence isn't given away.
  EXPECT_THAT(r.stdout_data, HasSubstr("\nStill to earn (1)\n  Sharer  Share a link  \n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Secret")));
  EXPECT_EQ(r.stdout_data.find('\x1b'), std::string::npos);
  r = Program({"badges", "--all"});
  const size_t bronze = r.stdout_data.find("    [x] Bronze ");
  ASSERT_NE(bronze, std::string::npos) << r.stdout_data;
  // Levels must be listed from lowest to highest, with the earned one ticked.
  EXPECT_LT(bronze, r.stdout_data.find("    [ ] Silver "));
  EXPECT_THAT(r.stdout_data, HasSubstr("Two uploads"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Secret")));

  const size_t catalog_reads = service_.Count("GET", "/badges/catalog");
  // With the cached badges gone, a need for the catalog would have to show as a new request. The
  // unchanged count below proves that plain --json does without it.
  fs::remove_all(tmp_.Join("zumro/cache/badges"));
  r = Program({"badges", "--json"});
  auto j = base::ParseJson(r.stdout_data);
  ASSERT_TRUE(j) << r.stdout_data;
  EXPECT_TRUE(j->contains("earned") && !j->contains("catalog"));
  EXPECT_EQ(service_.Count("GET", "/badges/catalog"), catalog_reads);
  r = Program({"badges", "--json", "--all"});
  j = base::ParseJson(r.stdout_data);
  ASSERT_TRUE(j) << r.stdout_data;
  // With --all the JSON has another shape: the account's badges move under "account", next to
  // "catalog", where plain --json has "earned" at the top.
  EXPECT_EQ(j->size(), 2u);
  EXPECT_TRUE(j->contains("account") && j->contains("catalog"));

  r = Program({"badges", "extra"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stderr_data, StartsWith("roverevodo: unexpected \"extra\"\n\nUsage:\n"));
}

}  // namespace
}  // namespace zumro
