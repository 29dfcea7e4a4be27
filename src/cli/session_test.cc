#include "cli/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apiv2/errors.h"
#include "base/file.h"
#include "base/testing.h"
#include "base/text.h"
#include "config/settings.h"
#include "creds/fake_store.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "pw-ann";
constexpr char kTwoStepEmail[] = "bo@example.com";
constexpr char kCode[] = "123456";
constexpr char kCodePrompt[] = "Two-step sign-in code (or a recovery code): ";

// A home folder of the program's own (through RIDIZAZ_HOME), the account
// service's stand-in, and a credential store in memory.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    service_.AddAccount(kTwoStepEmail, kPassword, kCode);
    vars_["RIDIZAZ_HOME"] = home_.path();
    // Looks in vars_ on each call, so a test may set or erase a variable after SetUp. An unknown
    // name gives the empty string.
    env_.getenv = [this](std::string_view name) {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? std::string() : it->second;
    };
    env_.open_store = stores_->Opener();
    // Notes each directory it is asked about, which lets tests check both that the id was wanted
    // and where it would be kept.
    env_.install_id = [this](const std::string& dir) -> base::Result<std::string> {
      install_id_dirs_.push_back(dir);
      if (install_id_fails_) return base::Fail("install id: disk full");
      return std::string("inst-1");
    };
  }

  paths::Dirs Dirs() const { return paths::Under(home_.path()); }

  void SaveSettings(const config::Settings& settings) {
    ASSERT_TRUE(base::MkdirAll(Dirs().config, 0700));
    ASSERT_TRUE(config::Save(Dirs().SettingsFile(), settings));
  }
  // Writes the text as it is, for files that config::Save would not produce, such as broken JSON.
  void WriteSettingsFile(std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(Dirs().config, 0700));
    base::testing::WriteFileOrDie(Dirs().SettingsFile(), text);
  }
  // Settings that lead to the fixture's own service. The store kind is the one that Saved reads
  // and the tests put their credentials under.
  config::Settings SignedIn(std::string email = kEmail) {
    config::Settings s = config::Defaults();
    s.email = std::move(email);
    s.api_url = service_.BaseURL();
    s.credential_store = "file";
    return s;
  }
  std::map<std::string, std::string> Saved() const { return stores_->Values(creds::kKindFile); }

  // A prompter answering from text, prompting into prompts_.
  std::shared_ptr<Prompter> Answering(std::string text, bool terminal) {
    auto p = std::make_shared<Prompter>();
    p->in = std::make_shared<BufferedReader>(std::make_unique<StringReader>(std::move(text)));
    // A plain pointer into the fixture, so the prompter must not be used after the test ends.
    p->out = &prompts_;
    p->terminal = terminal;
    return p;
  }

  base::Context ctx_ = base::Context::Background();
  base::testing::TempDir home_;
  testbed::AccountService service_;
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  std::map<std::string, std::string> vars_;
  AccountEnv env_;
  std::vector<std::string> install_id_dirs_;
  bool install_id_fails_ = false;
  std::ostringstream prompts_;
};

TEST_F(SessionTest, NotSignedInTouchesNeitherStoreNorNetwork) {
  // Covers both ways of having no account: no settings file at all, and a file that names a
  // service and a store but no e-mail address.
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    if (with_file) {
      config::Settings s = SignedIn();
      s.email.clear();
      SaveSettings(s);
    }
    auto session = ApiSession(Answering("", true), env_);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().SameAs(apiv2::kErrAPINotSignedIn));
    EXPECT_EQ(session.error().Text(), "Zumro Drive is not signed in; run `roverevodo login` first");
    auto background = APISession(env_);
    ASSERT_FALSE(background);
    EXPECT_TRUE(background.error().SameAs(apiv2::kErrAPINotSignedIn));
  }
  // Checked after both rounds, as the three records add up over the whole test.
  EXPECT_TRUE(stores_->Opened().empty());
  EXPECT_TRUE(install_id_dirs_.empty());
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(SessionTest, UnusableSettingsFailTheSessionButNotTheClient) {
  // No setting and no variable leave BaseURL only the built-in base, so the test does not have to
  // spell that address out.
  const std::string builtin = apiv2::BaseURL("", [](std::string_view) { return std::string(); });
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string session_error;  // the start of it; empty: the session is made
    std::string base;
  };
  const std::string settings_path = Dirs().SettingsFile();
  const std::vector<Case> cases = {
      {"no settings file", [] {}, "Zumro Drive is not signed in", builtin},
      {"a configured base", [&] { SaveSettings(SignedIn()); }, "", service_.BaseURL()},
      {"not JSON", [&] { WriteSettingsFile("{\"email\": "); },
       "parse settings " + settings_path + ": ", builtin},
      {"a folder in place of the file", [&] { ASSERT_TRUE(base::MkdirAll(settings_path, 0700)); },
       "read settings", builtin},
      {"no directories",
       [&] {
         // With neither variable to be found, locating the directories is expected to fail. The
         // next round would set RIDIZAZ_HOME again.
         vars_.erase("RIDIZAZ_HOME");
         vars_.erase("HOME");
       },
       "locate config dir: ", builtin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, be it a file or a folder at the settings path, and
    // restores the variable a case may have erased. This has to come before arrange, which builds
    // on an empty configuration.
    std::filesystem::remove_all(Dirs().config);
    vars_["RIDIZAZ_HOME"] = home_.path();
    c.arrange();
    auto session = ApiSession(nullptr, env_);
    if (c.session_error.empty()) {
      EXPECT_TRUE(session) << session.error().Text();
    } else {
      ASSERT_FALSE(session);
      // Only the start is compared, because the rest of the message comes from the parser or the
      // system.
      EXPECT_EQ(session.error().Text().substr(0, c.session_error.size()), c.session_error)
          << session.error().Text();
    }
    EXPECT_EQ(ApiClient(env_).base_url(), c.base);
    // The variable comes before the setting and the built-in base.
    vars_["RIDIZAZ_API_URL"] = " http://env.example/v2/ ";
    EXPECT_EQ(ApiClient(env_).base_url(), "http://env.example/v2");
    // Must go before the next round, whose first look at the base expects the setting or the
    // built-in one.
    vars_.erase("RIDIZAZ_API_URL");
  }
}

TEST_F(SessionTest, SignsInWithTheSavedPasswordAndKeepsTheRefreshToken) {
  SaveSettings(SignedIn());
  stores_->Put(creds::kKindFile, kEmail, kPassword);
  // The prompter claims a terminal, so a needless question would show up in prompts_ instead of
  // failing quietly.
  auto session = ApiSession(Answering("", true), env_);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ((*session)->email(), kEmail);
  EXPECT_EQ((*session)->client().base_url(), service_.BaseURL());
  auto token = (*session)->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Text();

  // One entry means that the store was opened once, with the kind from the settings, although
  // several hooks used it.
  EXPECT_EQ(stores_->Opened(), std::vector<std::string>{"file"});
  const auto saved = Saved();
  ASSERT_TRUE(saved.contains("api-refresh-token:ann@example.com"));
  EXPECT_TRUE(service_.RefreshTokenValid(saved.at("api-refresh-token:ann@example.com")));
  EXPECT_EQ(install_id_dirs_, std::vector<std::string>{Dirs().config});
  // The "?" stands for a missing field, which keeps it apart from an id that was sent but empty.
  EXPECT_EQ(service_.LastDevice(kEmail).value("install_id", "?"), "inst-1");
  // Nobody was asked anything.
  EXPECT_EQ(prompts_.str(), "");
}

TEST_F(SessionTest, PasswordHookErrors) {
  SaveSettings(SignedIn());
  {
    // Nothing saved: not signed in, and no sign-in is tried.
    auto session = ApiSession(nullptr, env_);
    ASSERT_TRUE(session);
    auto token = (*session)->Token(ctx_);
    ASSERT_FALSE(token);
    EXPECT_TRUE(base::Is(token.error(), apiv2::kErrAPINotSignedIn)) << token.error().Text();
    EXPECT_EQ(service_.Count("POST", "/auth/login"), 0u);
  }
  {
    stores_->Put(creds::kKindFile, kEmail, kPassword);
    // The password is in the store by now, so the error can only come from the store failing. The
    // refresh token hook meets the same failure but answers with an empty secret, which is why the
    // password hook's error is the one that surfaces.
    stores_->file_fails = true;
    auto session = ApiSession(nullptr, env_);
    ASSERT_TRUE(session);
    auto token = (*session)->Token(ctx_);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(), "read saved password: fake file store failed");
    EXPECT_FALSE(base::Is(token.error(), apiv2::kErrAPINotSignedIn));
  }
}

TEST_F(SessionTest, SavedRefreshTokenIsUsedAndRenewed) {
  SaveSettings(SignedIn());
  // A token the service will accept. No password is saved, so Token can succeed only by way of
  // this one.
  const std::string old = service_.IssueTokens(kEmail).refresh_token;
  stores_->Put(creds::kKindFile, "api-refresh-token:ann@example.com", old);
  auto session = ApiSession(nullptr, env_);
  ASSERT_TRUE(session);
  auto token = (*session)->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(service_.Count("POST", "/auth/login"), 0u);
  const std::string renewed = Saved().at("api-refresh-token:ann@example.com");
  // The service answered with a new refresh token, and save_refresh wrote it over the old entry.
  EXPECT_NE(renewed, old);
  EXPECT_TRUE(service_.RefreshTokenValid(renewed));
}

TEST_F(SessionTest, RefusedRefreshTokenIsDeleted) {
  SaveSettings(SignedIn());
  // The service never issued this value and will refuse it.
  stores_->Put(creds::kKindFile, "api-refresh-token:ann@example.com", "stale");
  auto session = ApiSession(nullptr, env_);
  ASSERT_TRUE(session);
  // No password either: the session ends not signed in, the stale token gone.
  auto token = (*session)->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), apiv2::kErrAPINotSignedIn)) << token.error().Text();
  // The entry goes when the session calls save_refresh with an empty token, which the hook turns
  // into a delete.
  EXPECT_FALSE(Saved().contains("api-refresh-token:ann@example.com"));
}

TEST_F(SessionTest, InstallationId) {
  SaveSettings(SignedIn());
  stores_->Put(creds::kKindFile, kEmail, kPassword);
  {
    // Without one the device is announced with an empty id.
    install_id_fails_ = true;
    auto session = ApiSession(nullptr, env_);
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->Token(ctx_));
    EXPECT_EQ(service_.LastDevice(kEmail).value("install_id", "?"), "");
  }
  {
    // The real one is made in the configuration directory on first use.
    AccountEnv env = env_;
    // Without a function of its own, ApiSession falls back on update::InstallID. The change is
    // made on a copy, so env_ keeps its fake.
    env.install_id = nullptr;
    auto session = ApiSession(nullptr, env);
    ASSERT_TRUE(session);
    // Logging out first makes Token sign in afresh, instead of living on the refresh token that
    // the block above saved. The service then hears the new id.
    ASSERT_TRUE((*session)->Logout(ctx_));
    ASSERT_TRUE((*session)->Token(ctx_));
    const std::string id(
        base::TrimSpace(base::testing::ReadFileOrEmpty(Dirs().config + "/install-id")));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(service_.LastDevice(kEmail).value("install_id", "?"), id);
  }
}

TEST_F(SessionTest, TwoStepCodeIsAskedOnlyOnATerminal) {
  SaveSettings(SignedIn(kTwoStepEmail));
  stores_->Put(creds::kKindFile, kTwoStepEmail, kPassword);
  struct Case {
    std::string name;
    bool terminal;
    std::string input;
    std::string error;  // empty: signed in
    std::string prompts;
  };
  // The case that succeeds stands last. It saves a refresh token, and a case after it would get in
  // with that and never be asked for a code.
  const std::vector<Case> cases = {
      {"a pipe", false, "123456\n",
       "this Zumro account uses two-step sign-in; run the command in a terminal once to enter "
       "your code",
       ""},
      {"a blank answer", true, "  \t \n", "no two-step sign-in code entered", kCodePrompt},
      {"no answer at all", true, "", "no two-step sign-in code entered", kCodePrompt},
      {"a wrong code", true, "654321\n", "mfa_invalid", kCodePrompt},
      {"the code", true, " 123456 \r\n", "", kCodePrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.str("");
    auto session = ApiSession(Answering(c.input, c.terminal), env_);
    ASSERT_TRUE(session);
    auto token = (*session)->Token(ctx_);
    if (c.error.empty()) {
      EXPECT_TRUE(token) << token.error().Text();
    } else if (c.error == "mfa_invalid") {
      ASSERT_FALSE(token);
      EXPECT_TRUE(apiv2::IsCode(token.error(), "mfa_invalid")) << token.error().Text();
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Text(), c.error);
    }
    EXPECT_EQ(prompts_.str(), c.prompts);
  }
  // Of the five cases only the wrong code and the right one reach the service. The pipe and the
  // two empty answers end inside the prompt hook.
  EXPECT_EQ(service_.Count("POST", "/auth/mfa"), 2u);

  // The refresh token saved after the code lets the desktop's session in
  // without a code.
  auto background = APISession(env_);
  ASSERT_TRUE(background);
  auto token = (*background)->Token(ctx_);
  EXPECT_TRUE(token) << token.error().Text();
  EXPECT_EQ(service_.Count("POST", "/auth/mfa"), 2u);
}

TEST_F(SessionTest, TwoStepWithoutATerminal) {
  SaveSettings(SignedIn(kTwoStepEmail));
  stores_->Put(creds::kKindFile, kTwoStepEmail, kPassword);
  // The desktop's session, and a command that treats its terminal as a pipe
  // after making the session.
  auto background = APISession(env_);
  std::shared_ptr<Prompter> p = Answering("123456\n", true);
  auto command = ApiSession(p, env_);
  p->terminal = false;
  // Walks over pointers, since a Result holding a unique_ptr cannot be copied into a list. The
  // double star below reaches the unique_ptr.
  for (auto* session : {&background, &command}) {
    ASSERT_TRUE(*session);
    auto token = (**session)->Token(ctx_);
    ASSERT_FALSE(token);
    EXPECT_TRUE(base::Is(token.error(), apiv2::kErrTwoStepNeedsTerminal));
  }
  // Neither session wrote a question, and neither sent a code, although the command's prompter had
  // one waiting.
  EXPECT_EQ(prompts_.str(), "");
  EXPECT_EQ(service_.Count("POST", "/auth/mfa"), 0u);
}

TEST(MfaPrompt, AnInterruptedPromptEndsWithTheContext) {
  auto p = std::make_shared<Prompter>();
  p->in = std::make_shared<BufferedReader>(std::make_unique<StringReader>("123456\n"));
  p->terminal = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the prompt starts, so Line comes back empty and MfaPrompt reports the
  // context's error rather than a missing code.
  cancel();
  auto code = MfaPrompt(p)(ctx);
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().SameAs(base::kErrCanceled)) << code.error().Text();
  // Unharmed, the answer is still there for the next prompt.
  code = MfaPrompt(p)(base::Context::Background());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Reveal(), kCode);
}

}  // namespace
}  // namespace zumro::cli
