#include "apiv2/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "apiv2/errors.h"
#include "base/fake_clock.h"
#include "testbed/account_service.h"

namespace zumro::apiv2 {
namespace {

using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "pw-ann";

struct Me {
  std::string email;
};
// Reads the one field that the routes of SetUp answer with; Call compares it with the account.
base::Status DecodeJson(const base::Json& v, Me& out) {
  return base::JsonReader(v).Read("email", out.email).status();
}

// A refusal with a code, which Session sees as a Problem. Status and code together decide whether
// Do tries again.
Reply Refusal(int status, std::string_view code, std::string_view title = "") {
  return AccountService::ProblemReply(status, code, title);
}

// A session against the stand-in, with hooks that stand for the credential
// store (saved_, saves_) and the saved password (password_).
class SessionTest : public ::testing::Test {
 protected:
  // The service has to listen before Config() asks for its base URL. The three routes answer with
  // the account the bearer token belongs to, so a call made with another account's token would
  // show.
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    for (const char* path : {"/me", "/a", "/b"}) {
      service_.AddSignedInRoute("GET", path, [](const testbed::Request&, const std::string& who) {
        return Reply::Json(200, R"({"email":")" + who + R"("})");
      });
    }
  }

  // The hooks read the fixture's fields when they are called, not when the config is built, so a
  // test may change the saved token or password afterwards. They take the fixture's mutex because
  // a session may call them from several threads.
  SessionConfig Config() {
    return SessionConfig{
        .client = New(service_.BaseURL()),
        .email = kEmail,
        .password = [this]() -> base::Result<base::Secret> {
          std::lock_guard lock(mu_);
          ++password_calls_;
          return base::Secret(password_);
        },
        .device = ThisDevice("inst-1", [] { return base::Result<std::string>("box"); }),
        .load_refresh =
            [this] {
              std::lock_guard lock(mu_);
              return saved_;
            },
        .save_refresh =
            [this](const base::Secret& token) {
              std::lock_guard lock(mu_);
              // Records each save in order, the empty token of a deletion as "", while saved_
              // keeps just the latest.
              saves_.push_back(token.Reveal());
              saved_ = token;
            },
        .clock = &clock_,
    };
  }

  // A signed-in call that must come back with the account.
  base::Status Call(Session& session, std::string_view path = "/me") {
    Me me;
    base::Status st = session.Do(ctx_, "GET", path, std::nullopt, Into(me));
    // The session's own address is accepted as well, since the two-step tests sign in with a
    // different account.
    if (st && me.email != kEmail && me.email != session.email()) {
      return base::Fail("answered for " + me.email);
    }
    return st;
  }

  // The bearer tokens of a route's requests, in order.
  std::vector<std::string> Bearers(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests(method, path)) {
      std::string h = r.Header("Authorization");
      // Cuts off the 7 characters of "Bearer ". A request without them stays in the list with a
      // mark, so that counts remain right and a comparison shows what was sent.
      out.push_back(h.starts_with("Bearer ") ? h.substr(7) : "(none) " + h);
    }
    return out;
  }
  size_t Logins() const { return service_.Count("POST", "/auth/login"); }
  size_t Refreshes() const { return service_.Count("POST", "/auth/refresh"); }
  // Returns a copy made under the mutex, so the caller can go through it while hooks keep running.
  std::vector<std::string> Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  int PasswordCalls() {
    std::lock_guard lock(mu_);
    return password_calls_;
  }
  void SetSaved(std::string token) {
    std::lock_guard lock(mu_);
    saved_ = base::Secret(std::move(token));
  }
  // Leaves password_ alone: a test that changed it keeps its value for all its cases.
  void ResetHooks() {
    std::lock_guard lock(mu_);
    saved_ = base::Secret();
    saves_.clear();
    password_calls_ = 0;
  }

  const base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  // Built from clock_, which must therefore be declared above it. Config() gives the session the
  // same clock, so one Advance ages tokens on both sides.
  AccountService service_{clock_};

  // Guards the hook state below against calls from several threads. Tests set password_ without
  // it, before any session runs.
  std::mutex mu_;
  base::Secret saved_;
  std::vector<std::string> saves_;
  int password_calls_ = 0;
  std::string password_ = kPassword;
};

// Ten calls start with no token held. The first to get the session's mutex signs in, and the
// others find its token once they get the mutex.
TEST_F(SessionTest, ConcurrentCallsShareOneSignIn) {
  // The sign-in takes a while, so that every call asks for a token during it.
  service_.Delay("POST", "/auth/login", 100ms);
  Session session(Config());
  std::atomic<int> ok{0};
  {
    // Leaving this block joins the threads, so the counts below are read after the last call has
    // ended.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        if (Call(session)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(Logins(), 1u);
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_EQ(PasswordCalls(), 1);
  const auto bearers = Bearers("GET", "/me");
  ASSERT_EQ(bearers.size(), 10u);
  // One shared token shows that no call fetched its own, even one that was thrown away later.
  for (const auto& b : bearers) EXPECT_EQ(b, bearers[0]);
  EXPECT_TRUE(service_.AccessTokenValid(bearers[0]));
  // The new refresh token is saved, and the device went with the sign-in.
  ASSERT_EQ(Saves().size(), 1u);
  EXPECT_TRUE(service_.RefreshTokenValid(Saves()[0]));
  EXPECT_EQ(service_.LastDevice(kEmail), ToJson(Config().device));
}

// Covers both sides of the rule in Do: a 401 with an ordinary code is tried again once, and
// anything else comes back after the first attempt.
TEST_F(SessionTest, RetriesOnceAfterARefusedToken) {
  struct Case {
    const char* name;
    Reply reply;
    int times;
    size_t attempts;
    const char* code;  // of the Problem that comes back; nullptr: success; "": Unreachable
  };
  // With "stale token" the scripted 401 serves once: the first attempt gets it, the token is
  // dropped and refreshed, and the second attempt reaches the route, giving 2 attempts and
  // success. "refused twice" stops at 2 and returns the second refusal. Codes about passwords and
  // two-step codes are not retried, as a new token would not change the answer. A 401 without a
  // code is an Unreachable, not a Problem, so it is not retried either.
  const Case cases[] = {
      {"stale token", Refusal(401, "token_expired"), 1, 2, nullptr},
      {"refused twice", Refusal(401, "session_revoked", "Signed out"), AccountService::kForever, 2,
       "session_revoked"},
      {"mfa_invalid", Refusal(401, "mfa_invalid"), AccountService::kForever, 1, "mfa_invalid"},
      {"invalid_credentials", Refusal(401, "invalid_credentials"), AccountService::kForever, 1,
       "invalid_credentials"},
      {"password_invalid", Refusal(401, "password_invalid"), AccountService::kForever, 1,
       "password_invalid"},
      {"password_required", Refusal(401, "password_required"), AccountService::kForever, 1,
       "password_required"},
      {"401 without a code", Reply::Text(401, "Unauthorized"), AccountService::kForever, 1, ""},
      {"403 with a code", Refusal(403, "forbidden"), AccountService::kForever, 1, "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between cases, since a reply scripted with kForever would go on answering.
    service_.ClearScripts();
    service_.ClearRequests();
    ResetHooks();
    service_.Script("GET", "/me", c.reply, c.times);
    Session session(Config());
    base::Status st = Call(session);

    const auto bearers = Bearers("GET", "/me");
    ASSERT_EQ(bearers.size(), c.attempts);
    // A single login even where the call is repeated: the sign-in also brought a refresh token,
    // and the retry gets its access token with that.
    EXPECT_EQ(Logins(), 1u);
    if (c.attempts == 2) {
      EXPECT_NE(bearers[0], bearers[1]);
      EXPECT_EQ(Refreshes(), 1u);
    } else {
      EXPECT_EQ(Refreshes(), 0u);
    }
    if (c.code == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else if (*c.code == '\0') {
      ASSERT_FALSE(st);
      EXPECT_NE(base::As<Unreachable>(st.error()), nullptr) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsCode(st.error(), c.code)) << st.error().Text();
    }
  }
}

// Two calls use the same token and both are refused. The one answered late must not throw away the
// token that the other has obtained by then.
TEST_F(SessionTest, DropsTheRefusedTokenOnlyWhileItIsHeld) {
  Session session(Config());
  ASSERT_TRUE(Call(session));
  const std::string first = Bearers("GET", "/me").at(0);

  // Call A is refused, but its answer is held back...
  Reply held = Refusal(401, "token_expired");
  held.stall = true;
  service_.Script("GET", "/a", held, 1);
  base::Status a_result;
  // The call waits for its answer without the session's mutex, which is why call B can renew the
  // token in the meantime.
  std::jthread a([&] { a_result = Call(session, "/a"); });
  ASSERT_TRUE(service_.WaitForRequests(service_.Requests().size() + 1, 10s));

  // ...while call B is refused too and renews the token.
  service_.Script("GET", "/b", Refusal(401, "token_expired"), 1);
  ASSERT_TRUE(Call(session, "/b"));
  // B's first request carries the old token and its retry, at index 1, the renewed one.
  const std::string second = Bearers("GET", "/b").at(1);
  EXPECT_NE(second, first);

  // A's refusal then leaves the renewed token alone and retries with it.
  service_.Release();
  // Joined before a_result is read, as the thread writes it without a lock.
  a.join();
  EXPECT_TRUE(a_result) << a_result.error().Text();
  EXPECT_EQ(Bearers("GET", "/a"), (std::vector<std::string>{first, second}));
  // One refresh for two refusals: A's retry took over B's token. Had A cleared it regardless, a
  // second refresh would show here.
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(Logins(), 1u);
}

// Checks both sides of the moment of expiry: one second before it the held token still serves, and
// at that moment it is renewed.
TEST_F(SessionTest, AccessTokenLastsUntil30sBeforeItsLifetime) {
  struct Case {
    int64_t expires_in;
    base::Duration lasts;  // from the sign-in
  };
  // A lifetime of 0 or less counts as not given and falls back to 900 s, less the 30 s margin: 870
  // s. 3600 gives 3570. A lifetime of 20 is shorter than the margin, so the token has run out as
  // soon as it is stored and the next call renews it.
  const Case cases[] = {{0, 870s}, {3600, 3570s}, {20, 0s}, {-5, 870s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    service_.SetExpiresIn(c.expires_in);
    Session session(Config());
    ASSERT_TRUE(Call(session));
    // Taken after the first call because that one may refresh too: from the second case on, the
    // hooks still hold the refresh token of the case before.
    const size_t refreshes = Refreshes();
    if (c.lasts > 0s) {
      clock_.Advance(c.lasts - 1s);
      ASSERT_TRUE(Call(session));
      EXPECT_EQ(Refreshes(), refreshes) << "renewed early";
      // Now the clock stands exactly at the expiry, where the token no longer counts as valid.
      clock_.Advance(1s);
    }
    ASSERT_TRUE(Call(session));
    EXPECT_EQ(Refreshes(), refreshes + 1) << "not renewed";
  }
}

TEST_F(SessionTest, RefusedRefreshGivesWayToThePasswordInTheSameCall) {
  struct Case {
    const char* name;
    // The second case is a success without an access token. Session treats it like a refusal and
    // does not save the refresh token "r" that came along.
    std::optional<Reply> refresh;  // none: the service's own refusal of a stale token
  };
  const Case cases[] = {
      {"refused", std::nullopt},
      {"answered without an access token", Reply::Json(200, R"({"refresh_token":"r"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearScripts();
    service_.ClearRequests();
    ResetHooks();
    if (c.refresh) service_.Script("POST", "/auth/refresh", *c.refresh);
    // The service never issued this token, so it refuses it by itself when no reply is scripted.
    SetSaved("stale-refresh");
    Session session(Config());
    ASSERT_TRUE(Call(session));

    ASSERT_EQ(Refreshes(), 1u);
    EXPECT_EQ(service_.Requests("POST", "/auth/refresh")[0].body,
              R"({"refresh_token":"stale-refresh"})");
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(PasswordCalls(), 1);
    const auto saves = Saves();
    // First the deletion of the refused token, then the save of the one from the password sign-in.
    // The order matters: reversed, the new token would be lost.
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0], "");
    EXPECT_TRUE(service_.RefreshTokenValid(saves[1]));
  }
}

// Four ways for a refresh to fail without a verdict on the token. Each has to fail the call as
// Unreachable and leave the saved token and the password untouched.
TEST_F(SessionTest, RefreshThatCannotBeMadeKeepsTheToken) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"unavailable", Reply::Json(503, R"({"code":"unavailable","title":"Down for a moment"})")},
      {"dropped connection", Reply{.drop = true}},
      {"500 without a code", Reply::Text(500, "oops")},
      {"200 that is not JSON", Reply::Text(200, "<html>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearScripts();
    service_.ClearRequests();
    ResetHooks();
    // Issued by the service itself, so that it is still good for the second call.
    const std::string saved = service_.IssueTokens(kEmail).refresh_token;
    SetSaved(saved);
    // Scripted for one request: the next refresh gets the service's real answer.
    service_.Script("POST", "/auth/refresh", c.reply, 1);
    Session session(Config());

    base::Status st = Call(session);
    ASSERT_FALSE(st);
    EXPECT_NE(base::As<Unreachable>(st.error()), nullptr) << st.error().Text();
    EXPECT_EQ(PasswordCalls(), 0);
    EXPECT_EQ(Logins(), 0u);
    EXPECT_TRUE(Saves().empty());
    // Without a token, Do returns before it sends the call itself.
    EXPECT_EQ(Bearers("GET", "/me").size(), 0u);

    // Once the service is back, the same refresh token serves.
    ASSERT_TRUE(Call(session));
    const auto refreshes = service_.Requests("POST", "/auth/refresh");
    // The failed attempt and the one that worked, both made with the same token.
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[1].body, R"({"refresh_token":")" + saved + R"("})");
    EXPECT_EQ(Logins(), 0u);
    ASSERT_EQ(Saves().size(), 1u);
    // The service hands out a new refresh token with the renewal, and that one replaces the old.
    EXPECT_NE(Saves()[0], saved);
  }
}

TEST_F(SessionTest, UnavailableRefreshSaysSo) {
  SetSaved(service_.IssueTokens(kEmail).refresh_token);
  service_.Script("POST", "/auth/refresh",
                  Reply::Json(503, R"({"code":"unavailable","title":"Down for a moment"})"));
  Session session(Config());
  base::Status st = Call(session);
  ASSERT_FALSE(st);
  // The code can still be found although the error is an Unreachable, because the Problem is kept
  // as its cause. The title of that Problem ends up in the brackets of the sentence below.
  EXPECT_TRUE(IsCode(st.error(), "unavailable"));
  EXPECT_EQ(st.error().Text(),
            "Zumro's account service can't be reached right now (Down for a moment). You can "
            "also do this on the Zumro dashboard: " +
                HomePage());
}

TEST_F(SessionTest, RefreshWithoutANewRefreshTokenKeepsTheOldOne) {
  // The refresh answers now carry no new refresh token, so Store keeps the held one and calls no
  // save hook.
  service_.SetRotateRefresh(false);
  const std::string saved = service_.IssueTokens(kEmail).refresh_token;
  SetSaved(saved);
  Session session(Config());
  ASSERT_TRUE(Call(session));
  // An hour outlasts the access token, which forces the second refresh.
  clock_.Advance(1h);
  ASSERT_TRUE(Call(session));

  const auto refreshes = service_.Requests("POST", "/auth/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  for (const auto& r : refreshes) EXPECT_EQ(r.body, R"({"refresh_token":")" + saved + R"("})");
  EXPECT_TRUE(Saves().empty());
  EXPECT_EQ(Logins(), 0u);
}

// Prompting happens with the session's mutex held, so ten calls at once lead to one question, one
// code sent and one session at the service.
TEST_F(SessionTest, TwoStepCodeIsAskedOnce) {
  service_.AddAccount("two@example.com", "pw-2", "135790");
  password_ = "pw-2";
  service_.Delay("POST", "/auth/mfa", 50ms);
  SessionConfig config = Config();
  config.email = "two@example.com";
  std::atomic<int> asked{0};
  config.mfa_code = [&](const base::Context&) -> base::Result<base::Secret> {
    ++asked;
    // The space and line break around the code stand for typed input. Session trims them, and the
    // request body checked below must end with the bare digits.
    return base::Secret(" 135790 \n");
  };
  Session session(std::move(config));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        if (Call(session)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Logins(), 1u);
  const auto mfa = service_.Requests("POST", "/auth/mfa");
  ASSERT_EQ(mfa.size(), 1u);
  EXPECT_TRUE(mfa[0].body.ends_with(R"(,"code":"135790"})")) << mfa[0].body;
  // A second completed sign-in would leave another session open at the service.
  EXPECT_EQ(service_.ActiveSessions("two@example.com"), 1u);
}

// Each failure ends the sign-in before tokens are stored. Nothing is saved, so each case starts
// again at the password.
TEST_F(SessionTest, TwoStepFailures) {
  service_.AddAccount("two@example.com", "pw-2", "135790");
  password_ = "pw-2";
  const base::Error prompt_failed("read code: end of input");
  struct Case {
    const char* name;
    std::function<base::Result<base::Secret>(const base::Context&)> prompt;
    std::function<bool(const base::Error&)> check;
    size_t mfa_requests;
  };
  // The first two cases fail before a code exists, so no request goes to /auth/mfa. The wrong code
  // is sent once, and the service's refusal comes back with its own text and is not asked for
  // again.
  const Case cases[] = {
      {"nobody to ask", nullptr,
       [](const base::Error& e) { return base::Is(e, kErrTwoStepNeedsTerminal); }, 0},
      {"the prompt fails",
       [&](const base::Context&) -> base::Result<base::Secret> {
         return base::Fail(prompt_failed);
       },
       [&](const base::Error& e) { return e.SameAs(prompt_failed); }, 0},
      {"a wrong code", [](const base::Context&) { return base::Result<base::Secret>("000000"); },
       [](const base::Error& e) {
         return IsCode(e, "mfa_invalid") && e.Text() == "That code isn't right";
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    SessionConfig config = Config();
    config.email = "two@example.com";
    config.mfa_code = c.prompt;
    Session session(std::move(config));
    base::Status st = Call(session);
    ASSERT_FALSE(st);
    EXPECT_TRUE(c.check(st.error())) << st.error().Text();
    EXPECT_EQ(service_.Count("POST", "/auth/mfa"), c.mfa_requests);
  }
}

// Session replaces the service's refusal with a Problem of its own that names the account and the
// command to run.
TEST_F(SessionTest, RefusedSavedPassword) {
  password_ = "an-old-password";
  Session session(Config());
  base::Status st = Call(session);
  ASSERT_FALSE(st);
  // Text() joins the title and the action with a full stop and a space, which is why the title has
  // none of its own.
  EXPECT_EQ(st.error().Text(),
            "Zumro did not accept the saved password for ann@example.com. Sign in again with "
            "`roverevodo login`.");
  const Problem* p = base::As<Problem>(st.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, (Problem{.status = 401,
                         .code = "invalid_credentials",
                         .title = "Zumro did not accept the saved password for ann@example.com",
                         .action = "Sign in again with `roverevodo login`."}));
}

// No refresh token is saved here, so a config with an account goes straight on to the password
// hook. Each failure must arrive before any request is sent.
TEST_F(SessionTest, NotSignedIn) {
  const base::Error locked("the keyring is locked");
  struct Case {
    const char* name;
    std::function<void(SessionConfig&)> change;
    const base::Error* want;
  };
  // A default Result holds an empty secret: the hook succeeded and there is no password. That
  // differs from a hook that fails, whose own error is returned.
  const Case cases[] = {
      {"no account", [](SessionConfig& c) { c.email.clear(); }, &kErrAPINotSignedIn},
      {"no password hook", [](SessionConfig& c) { c.password = nullptr; }, &kErrAPINotSignedIn},
      {"empty password",
       [](SessionConfig& c) { c.password = [] { return base::Result<base::Secret>(); }; },
       &kErrAPINotSignedIn},
      {"password hook fails",
       [&](SessionConfig& c) {
         c.password = [&]() -> base::Result<base::Secret> { return base::Fail(locked); };
       },
       &locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config = Config();
    c.change(config);
    Session session(std::move(config));
    base::Status st = Call(session);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(*c.want)) << st.error().Text();
    EXPECT_EQ(service_.Requests().size(), 0u);
  }
}

// The sign-in succeeds and asks for no code, yet brings no access token. Such an answer is treated
// as a service that could not be used, and the call is not sent with an empty bearer token.
TEST_F(SessionTest, SignInWithoutAnAccessToken) {
  service_.Script("POST", "/auth/login", Reply::Json(200, R"({"mfa_required":false})"));
  Session session(Config());
  base::Status st = Call(session);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Zumro's account service can't be reached right now (sign-in returned no access "
            "token). You can also do this on the Zumro dashboard: " +
                HomePage());
  EXPECT_EQ(Bearers("GET", "/me").size(), 0u);
}

// Goes through what Logout may find: a valid token, an expired one, a refresh token alone, or
// nothing. Whatever the service answers, both the held and the saved tokens have to be gone
// afterwards.
TEST_F(SessionTest, Logout) {
  struct Case {
    const char* name;
    bool signed_in;        // a call first, so that an access token is held
    base::Duration after;  // then the clock moves on by this much
    const char* saved;     // the saved refresh token: "" none, "issued" a good one
    const char* path;      // a route scripted with reply, or nullptr
    Reply reply;
    bool ok;
    size_t refreshes, logouts;
  };
  const Reply unavailable = Reply::Json(503, R"({"code":"unavailable"})");
  // With the access token an hour old, Logout refreshes once and ends the session with the renewed
  // token. A refused refresh token leaves no session to end, so that is a success without a logout
  // request. An unavailable refresh is a failure, since the session may still be open.
  const Case cases[] = {
      {"access token", true, 0s, "", nullptr, {}, true, 0, 1},
      {"logout answered 401", true, 0s, "", "/auth/logout", Refusal(401, "token_invalid"), true, 0,
       1},
      {"logout out of reach", true, 0s, "", "/auth/logout", Reply::Text(502, "Bad gateway"), false,
       0, 1},
      {"expired access token", true, 1h, "", nullptr, {}, true, 1, 1},
      {"a good refresh token", false, 0s, "issued", nullptr, {}, true, 1, 1},
      {"a refused refresh token", false, 0s, "stale", nullptr, {}, true, 1, 0},
      {"refresh unavailable", false, 0s, "issued", "/auth/refresh", unavailable, false, 1, 0},
      {"nothing held", false, 0s, "", nullptr, {}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearScripts();
    ResetHooks();
    // "issued" is swapped for a token the service knows; other texts are saved as they stand, so
    // "stale" is one it refuses.
    const std::string saved = std::string_view(c.saved) == "issued"
                                  ? service_.IssueTokens(kEmail).refresh_token
                                  : c.saved;
    SetSaved(saved);
    Session session(Config());
    std::string access;
    if (c.signed_in) {
      ASSERT_TRUE(Call(session));
      access = Bearers("GET", "/me").back();
    }
    clock_.Advance(c.after);
    if (c.path != nullptr) service_.Script("POST", c.path, c.reply);
    // Removes the sign-in above from the record, so that the counts cover Logout alone.
    service_.ClearRequests();
    // A case that signed in has already saved a refresh token; only saves after this point belong
    // to Logout.
    const size_t saves_before = Saves().size();

    base::Status st = session.Logout(ctx_);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "ok" : st.error().Text());
    if (!st) {
      EXPECT_NE(base::As<Unreachable>(st.error()), nullptr) << st.error().Text();
    }
    EXPECT_EQ(Refreshes(), c.refreshes);
    const auto logouts = Bearers("POST", "/auth/logout");
    ASSERT_EQ(logouts.size(), c.logouts);
    // After a refresh the logout carries the renewed token, which the test has not seen, so the
    // comparison is made only without one.
    if (c.logouts == 1 && c.refreshes == 0) {
      EXPECT_EQ(logouts[0], access);
    }
    // Left out where a reply is scripted, because then the service answers without ending the
    // session.
    if (c.path == nullptr && c.logouts == 1) {
      EXPECT_FALSE(service_.AccessTokenValid(logouts[0]));
    }
    // Whatever happened, the saved refresh token is deleted, and the renewed
    // one of a refresh is not saved.
    const auto saves = Saves();
    // Exactly one entry, the deletion. A renewed refresh token saved on the way would add a
    // second.
    EXPECT_EQ(std::vector<std::string>(saves.begin() + saves_before, saves.end()),
              std::vector<std::string>{""});

    // The session holds nothing, and signs in again when used.
    service_.ClearScripts();
    service_.ClearRequests();
    ASSERT_TRUE(Call(session));
    // A login and no refresh proves that neither memory nor the store kept a refresh token.
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(Refreshes(), 0u);
  }
}

// Records the order of the hooks. The saved token must be read and written between taking and
// releasing the lock, or two processes could use the same refresh token.
TEST_F(SessionTest, LockIsHeldAcrossTokenDecisions) {
  std::vector<std::string> events;
  // Lets go of mu_ before the wrapped hook runs, which takes the same mutex; holding it across
  // both would deadlock.
  auto note = [&](std::string e) {
    std::lock_guard lock(mu_);
    events.push_back(std::move(e));
  };
  SessionConfig config = Config();
  config.lock = [&](const base::Context&) -> base::Result<std::function<void()>> {
    note("lock");
    return [&] { note("release"); };
  };
  // The capture copies the old hook before the new one is assigned, so load() reaches the
  // fixture's hook and not this one again. The save hook below does the same.
  config.load_refresh = [&, load = config.load_refresh] {
    note("load");
    return load();
  };
  config.save_refresh = [&, save = config.save_refresh](const base::Secret& t) {
    note(t.Empty() ? "delete" : "save");
    save(t);
  };
  SetSaved(service_.IssueTokens(kEmail).refresh_token);
  Session session(std::move(config));
  ASSERT_TRUE(Call(session));
  EXPECT_EQ(events, (std::vector<std::string>{"lock", "load", "save", "release"}));

  // Another process renewed the saved token meanwhile: once the lock is
  // held, the saved one counts, not the one in memory.
  const std::string elsewhere = service_.IssueTokens(kEmail).refresh_token;
  SetSaved(elsewhere);
  // Makes the access token expire, as a valid one would be returned without taking the lock.
  clock_.Advance(1h);
  events.clear();
  ASSERT_TRUE(Call(session));
  EXPECT_EQ(service_.Requests("POST", "/auth/refresh").back().body,
            R"({"refresh_token":")" + elsewhere + R"("})");
  EXPECT_EQ(events, (std::vector<std::string>{"lock", "load", "save", "release"}));

  // Logout deletes the saved token before it lets the lock go.
  events.clear();
  ASSERT_TRUE(session.Logout(ctx_));
  // The access token is still valid, so Logout needs no refresh and no "save" appears. The saved
  // token is read all the same, because that comes with taking the lock.
  EXPECT_EQ(events, (std::vector<std::string>{"lock", "load", "delete", "release"}));
}

// Both a call and a logout need the lock before they touch tokens, so both return its error
// unchanged.
TEST_F(SessionTest, LockThatCannotBeTaken) {
  const base::Error busy("another sign-in is running");
  SessionConfig config = Config();
  config.lock = [&](const base::Context&) -> base::Result<std::function<void()>> {
    return base::Fail(busy);
  };
  SetSaved("saved-refresh");
  Session session(std::move(config));
  base::Status st = Call(session);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(busy));
  st = session.Logout(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(busy));
  // No request and no save: the failed logout has not deleted the saved token either.
  EXPECT_EQ(service_.Requests().size(), 0u);
  EXPECT_TRUE(Saves().empty());
}

}  // namespace
}  // namespace zumro::apiv2
