#include "testbed/swift_bed.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/url.h"

namespace zumro::testbed {
namespace {

using base::Json;
using base::testing::ProcessRunning;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

// Waits up to `limit` for every process of the bed to end; the ones left.
std::vector<std::string> StillRunning(const std::map<std::string, pid_t>& pids,
                                      std::chrono::seconds limit) {
  // The deadline is fixed once for the whole set of processes, so the wait does not grow with
  // their number. Each round starts with an empty list, and a process that ended since the last
  // round drops out of the answer.
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> left;
    for (const auto& [name, pid] : pids) {
      if (ProcessRunning(pid)) left.push_back(name + " " + std::to_string(pid));
    }
    // The deadline is looked at after a full pass over the processes. A limit of 0 therefore still
    // gives one real check and returns what that pass found.
    if (left.empty() || steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Builds the password sign-in body, {"auth": {"passwordCredentials": {...}, "tenantName": ...}}.
// The tenant is a Json value rather than a string so that a caller can pass nullptr, which leaves
// "tenantName" out instead of sending it as null.
Json PasswordForm(const std::string& user, const std::string& password,
                  const Json& tenant = "storage") {
  Json auth = {{"passwordCredentials", {{"username", user}, {"password", password}}}};
  if (!tenant.is_null()) auth["tenantName"] = tenant;
  return {{"auth", auth}};
}

// The first catalog entry of exactly this type, or nullptr.
const Json* CatalogEntry(const Json& reply, const std::string& type) {
  // The pointer handed back points into the reply, so the reply must outlive its use. Types are
  // compared with their case, which the "wrong_type_case" check relies on: "Object-Store" is not
  // found as "object-store".
  for (const auto& e : reply["access"]["serviceCatalog"]) {
    if (e.value("type", "") == type) return &e;
  }
  return nullptr;
}

// The first object-store entry's first publicURL, or a text saying there is none.
std::string StoreUrl(const Json& reply) {
  const Json* store = CatalogEntry(reply, "object-store");
  // The order matters: the pointer is tested before it is followed, and "endpoints" is known to be
  // a non-empty array before element 0 is read below.
  if (store == nullptr || !(*store)["endpoints"].is_array() || (*store)["endpoints"].empty()) {
    return "<no object-store endpoint>";
  }
  // An endpoint whose publicURL is present but empty gives "", while one without the key gives the
  // text. The "empty_public_url" case needs the two to differ.
  return (*store)["endpoints"][0].value("publicURL", "<no publicURL>");
}

class SwiftBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bed = SharedSwiftBed();
    ASSERT_TRUE(bed) << bed.error().Text();
    bed_ = *bed;
    // Settings are merged into the current ones and logs grow across tests, so anything left by an
    // earlier test would change this one's answers and shift its log entries.
    ASSERT_TRUE(bed_->ResetStandIns());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp. The pointer is still null when
    // the shared bed did not start.
    if (bed_ != nullptr) {
      EXPECT_TRUE(bed_->ResetStandIns());
    }
  }

  // Sends one request with a limit of 30 seconds. Any HTTP status counts as an answer, so refusals
  // come back to the caller for checking; a request that got no answer is recorded as a failure
  // with its method and URL.
  base::HttpResponse Do(base::HttpRequest req) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto resp = http_.Do(ctx, req);
    EXPECT_TRUE(resp) << req.method << " " << req.url << ": " << resp.error().Text();
    return resp ? *resp : base::HttpResponse{};
  }

  // The body goes out as given, without being parsed, so that the refusal cases can send text that
  // is not JSON. The two headers are among those the log check looks for.
  base::HttpResponse PostJson(const std::string& url, const std::string& body) {
    base::HttpRequest req{.method = "POST", .url = url, .body = body};
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Accept", "application/json");
    return Do(req);
  }

  base::HttpResponse SignInAtIdentity(const Json& form) {
    return PostJson(bed_->AuthUrl() + "/tokens", form.dump());
  }

  SwiftSession Session(const BedUser& user) {
    auto s = bed_->SignIn(user);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : SwiftSession{};
  }

  SwiftBed* bed_ = nullptr;
  base::HttpClient http_;
};

TEST_F(SwiftBedTest, IdentitySignInGivesASwiftTokenAndTheStorageUrl) {
  for (const BedUser& user : {kAlice, kUnderscore}) {
    SCOPED_TRACE(user.email);
    auto resp = SignInAtIdentity(PasswordForm(user.email, user.password));
    ASSERT_EQ(resp.status, 200) << resp.body;
    auto reply = base::ParseJson(resp.body);
    ASSERT_TRUE(reply) << resp.body;
    std::string token = (*reply)["access"]["token"].value("id", "");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(StoreUrl(*reply), bed_->StorageUrl());

    // The token is Swift's own.
    auto account = bed_->SwiftRequest({token, bed_->StorageUrl()}, "HEAD", "");
    ASSERT_TRUE(account) << account.error().Text();
    EXPECT_EQ(account->status / 100, 2);
  }

  auto log = bed_->IdentityLog();
  ASSERT_TRUE(log) << log.error().Text();
  // One entry for each of the two users. The HEAD requests went to the Swift proxy and so do not
  // appear here.
  ASSERT_EQ(log->size(), 2u);
  const Json& first = (*log)[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/v2.0/tokens");
  EXPECT_EQ(first["headers"]["content-type"], "application/json");
  EXPECT_EQ(first["headers"]["accept"], "application/json");
  EXPECT_EQ(first["body"], PasswordForm(kAlice.email, kAlice.password).dump());
}

TEST_F(SwiftBedTest, IdentityRefusesEveryOtherFormAndEveryWrongPassword) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The wrong values are varied one at a time: a password, a user or a tenant differs while the
  // rest stays valid. The last three bodies are not password forms at all. All of them must give
  // the same 401.
  const std::vector<Case> cases = {
      {"wrong password", PasswordForm(kAlice.email, "wrong").dump()},
      {"another user's password", PasswordForm(kAlice.email, kUnderscore.password).dump()},
      {"unknown user", PasswordForm("nobody@example.com", kAlice.password).dump()},
      {"other tenant", PasswordForm(kAlice.email, kAlice.password, "other").dump()},
      {"no tenant", PasswordForm(kAlice.email, kAlice.password, nullptr).dump()},
      {"token form", R"({"auth":{"token":{"id":"x"},"tenantName":"storage"}})"},
      {"API key form", Json{{"auth",
                             {{"RAX-KSKEY:apiKeyCredentials",
                               {{"username", kAlice.email}, {"apiKey", kAlice.password}}}}}}
                           .dump()},
      {"not JSON", "auth=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PostJson(bed_->AuthUrl() + "/tokens", c.body).status, 401) << c.name;
  }
  // Only the exact address answers: a client that keeps a trailing "/" of
  // the auth URL misses it.
  const std::string good = PasswordForm(kAlice.email, kAlice.password).dump();
  EXPECT_EQ(PostJson(bed_->AuthUrl() + "//tokens", good).status, 404);
  // This leaves out the "/v2.0" that AuthUrl ends with. The form is valid here, so the 404 comes
  // from the address and not from the credentials.
  EXPECT_EQ(PostJson(bed_->IdentityUrl() + "/tokens", good).status, 404);
  EXPECT_EQ(Do({.method = "GET", .url = bed_->AuthUrl() + "/tokens"}).status, 404);
}

TEST_F(SwiftBedTest, IdentityFaultSettingsShapeTheAnswer) {
  const Json form = PasswordForm(kAlice.email, kAlice.password);
  struct Case {
    Json settings;
    int status;
    // Checks on the parsed reply; empty for replies that are not JSON.
    std::function<void(const Json&)> check;
    // The exact body expected, or empty when the body is not compared as text.
    std::string body = "";
  };
  // This address is only compared as text in the catalog; the test does not connect to it.
  const std::string throttle = "http://127.0.0.1:9/v1/AUTH_storage";
  const std::vector<Case> cases = {
      {{{"status", 503}}, 503, {}},
      {{{"status", 403}, {"body", "go away"}}, 403, {}, "go away"},
      {{{"body", R"({"access":)"}}, 200, {}, R"({"access":)"},
      {{{"catalog", "wrong_type_case"}},
       200,
       [](const Json& r) {
         EXPECT_EQ(CatalogEntry(r, "object-store"), nullptr);
         EXPECT_NE(CatalogEntry(r, "Object-Store"), nullptr);
       }},
      {{{"catalog", "empty_endpoints_first"}},
       200,
       [this](const Json& r) {
         std::vector<Json> stores;
         for (const auto& e : r["access"]["serviceCatalog"]) {
           if (e["type"] == "object-store") stores.push_back(e);
         }
         // Both entries have the type "object-store", and the one without endpoints comes first. A
         // client that takes the first match by type alone finds no URL, although the second entry
         // has one.
         ASSERT_EQ(stores.size(), 2u);
         EXPECT_TRUE(stores[0]["endpoints"].empty());
         EXPECT_EQ(stores[1]["endpoints"][0]["publicURL"], bed_->StorageUrl());
       }},
      {{{"catalog", "empty_token"}},
       200,
       [this](const Json& r) {
         EXPECT_EQ(r["access"]["token"]["id"], "");
         EXPECT_EQ(StoreUrl(r), bed_->StorageUrl());
       }},
      {{{"catalog", "empty_public_url"}},
       200,
       [](const Json& r) {
         EXPECT_EQ(StoreUrl(r), "");
         EXPECT_NE(r["access"]["token"]["id"], "");
       }},
      {{{"storage_url", throttle}},
       200,
       [&throttle](const Json& r) { EXPECT_EQ(StoreUrl(r), throttle); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Without this reset the cases would add up: the 503 of the first would still be set in the
    // third, which gives a body but no status and expects 200.
    ASSERT_TRUE(bed_->ResetStandIns());
    ASSERT_TRUE(bed_->SetIdentity(c.settings));
    auto resp = SignInAtIdentity(form);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body);
    }
    // An empty std::function tests as false. The check also decides whether the body is parsed at
    // all, since the cut-off JSON and the plain text could not be.
    if (c.check) {
      auto reply = base::ParseJson(resp.body);
      ASSERT_TRUE(reply) << resp.body;
      c.check(*reply);
    }
  }

  // A delay holds the answer back; a reset lifts it and empties the log.
  ASSERT_TRUE(bed_->SetIdentity({{"delay_ms", 400}}));
  // The clock starts after the setting has been made, so the measured time covers the sign-in
  // alone.
  auto start = steady_clock::now();
  EXPECT_EQ(SignInAtIdentity(form).status, 200);
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(400));
  ASSERT_TRUE(bed_->ResetStandIns());
  auto log = bed_->IdentityLog();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty());

  // A misspelt setting is refused rather than ignored.
  auto bad = bed_->SetIdentity({{"stauts", 500}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("unknown settings: stauts"));
  // Values are checked as well as names: "normal" is a known catalog, "Normal" is not.
  EXPECT_FALSE(bed_->SetIdentity({{"catalog", "Normal"}}));
}

TEST_F(SwiftBedTest, ContainerUsageAndAQuotaThatRefusesUploads) {
  const SwiftSession s = Session(kAlice);
  const std::string box = "quota-box";
  // Removing any leftover container first makes the object and byte counts below start from zero.
  ASSERT_TRUE(bed_->DeleteContainer(s, box));
  ASSERT_TRUE(bed_->CreateContainer(s, box, 1000));

  auto put = bed_->PutObject(s, box, "six.txt", "123456");
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(put->status, 201);
  auto head = bed_->HeadContainer(s, box);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ(head->Header("X-Container-Object-Count"), "1");
  EXPECT_EQ(head->Header("X-Container-Bytes-Used"), "6");
  EXPECT_EQ(head->Header("X-Container-Meta-Quota-Bytes"), "1000");

  // 6 + 995 bytes would pass the quota.
  put = bed_->PutObject(s, box, "over.bin", std::string(995, 'x'));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 413);
  EXPECT_EQ(put->body, "Upload exceeds quota.");

  // Exactly full is allowed; after that not one byte more.
  put = bed_->PutObject(s, box, "fill.bin", std::string(994, 'x'));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201);
  head = bed_->HeadContainer(s, box);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("X-Container-Object-Count"), "2");
  EXPECT_EQ(head->Header("X-Container-Bytes-Used"), "1000");
  put = bed_->PutObject(s, box, "one.bin", "x");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 413);

  // Without a quota the header is absent; a missing container is 404, a bad
  // token 401.
  const std::string plain = "plain-box";
  ASSERT_TRUE(bed_->CreateContainer(s, plain));
  head = bed_->HeadContainer(s, plain);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 204);
  // Asks whether the header is there instead of comparing its value, so that an empty header would
  // not pass for an absent one.
  EXPECT_FALSE(head->headers.Has("X-Container-Meta-Quota-Bytes"));
  EXPECT_EQ(head->Header("X-Container-Object-Count"), "0");
  ASSERT_TRUE(bed_->DeleteContainer(s, plain));
  head = bed_->HeadContainer(s, plain);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  // The quota container still exists at this point, so the 401 is owed to the token and not to a
  // missing container.
  head = bed_->HeadContainer({"AUTH_tknotatoken", s.storage_url}, box);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 401);

  EXPECT_TRUE(bed_->DeleteContainer(s, box));
}

TEST_F(SwiftBedTest, LegacyApiGivesATokenAndTheConfiguredQuota) {
  const BedUser& u = kUnderscore;
  // Takes the address from the user and the password separately; the user's own password field is
  // not read. That lets a case pair a real address with a wrong password.
  auto token_call = [&](const BedUser& who, const std::string& password) {
    return Do({.method = "POST",
               .url = bed_->LegacyUrl() + "/users/tokens?" +
                      base::FormEncode({{"email", who.email}, {"password", password}})});
  };
  auto usage_call = [&](const std::string& email, const std::string& token) {
    // No method is set here, and the log check further down expects these requests to arrive as
    // GET.
    base::HttpRequest req{.url =
                              bed_->LegacyUrl() + "/users/usage/" + base::EscapePathSegment(email)};
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Token", token);
    return Do(req);
  };

  auto resp = token_call(u, u.password);
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto reply = base::ParseJson(resp.body);
  ASSERT_TRUE(reply);
  const std::string token = reply->value("token", "");
  ASSERT_FALSE(token.empty());

  // The quota is handed out as raw JSON text, or left out.
  struct QuotaCase {
    // Null means that the loop sends no setting at all. Sending null would remove the quota from
    // the reply, which is checked on its own after the loop.
    Json raw;  // quota_raw setting
    std::string tail;
  };
  const std::vector<QuotaCase> quotas = {
      {nullptr, R"("quota": "20 GB"})"},  // the default, after a reset
      {"1000000", R"("quota": 1000000})"},        {"1e3", R"("quota": 1e3})"},
      {R"(" 1.5 TB")", R"("quota": " 1.5 TB"})"}, {"null", R"("quota": null})"},
  };
  // There is no reset between cases, so the default case has to come first; each later one
  // replaces the quota_raw before it.
  for (const auto& q : quotas) {
    SCOPED_TRACE(q.raw.dump());
    if (!q.raw.is_null()) {
      ASSERT_TRUE(bed_->SetLegacy({{"quota_raw", q.raw}}));
    }
    resp = usage_call(u.email, token);
    EXPECT_EQ(resp.status, 200);
    // The raw end of the body is compared because parsing would hide the point: 1e3 must arrive as
    // written, not as 1000 or 1000.0.
    EXPECT_THAT(resp.body, ::testing::EndsWith(q.tail));
  }
  // JSON null clears the setting and "quota" disappears from the reply. The string "null" in the
  // table above is different: it gives a "quota" whose value is null.
  ASSERT_TRUE(bed_->SetLegacy({{"quota_raw", nullptr}}));
  resp = usage_call(u.email, token);
  EXPECT_EQ(resp.status, 200);
  EXPECT_THAT(resp.body, ::testing::Not(HasSubstr("quota")));

  // Refusals: wrong password, someone else's token, no token.
  EXPECT_EQ(token_call(u, "wrong").status, 401);
  EXPECT_EQ(token_call(BedUser{u.email + ".x", u.password}, u.password).status, 401);
  // The token is a valid one, but it was given to the other user.
  EXPECT_EQ(usage_call(kAlice.email, token).status, 401);
  EXPECT_EQ(usage_call(u.email, "legacy-forged").status, 401);

  // Fixed answers of each call, and a delay.
  ASSERT_TRUE(bed_->SetLegacy({{"token_status", 201}, {"usage_body", R"({"quota": {}})"}}));
  EXPECT_EQ(token_call(u, u.password).status, 201);
  resp = usage_call(u.email, "anything");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"quota": {}})");
  // These merge with the settings above. Clearing token_status takes back the 201, so the fixed
  // token body comes with 200, while usage_body stays set and usage_status now turns that call's
  // answer into a 500.
  ASSERT_TRUE(bed_->SetLegacy({{"token_body", R"({"token": ""})"},
                               {"token_status", nullptr},
                               {"usage_status", 500},
                               {"delay_ms", 300}}));
  auto start = steady_clock::now();
  resp = token_call(u, "whatever");
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"token": ""})");
  EXPECT_EQ(usage_call(u.email, token).status, 500);

  // The log holds every request as it came.
  auto log = bed_->LegacyLog();
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_FALSE(log->empty());
  // The first two entries are the opening token call and the usage call of the default quota case,
  // since SetUp emptied the log.
  const Json& first = (*log)[0];
  EXPECT_EQ(first["method"], "POST");
  // In the query "+" becomes %2B, because a plain "+" in a form means a space; "%", "&" and "="
  // are escaped too, so p%w&d=1+2 arrives as p%25w%26d%3D1%2B2. In the path of the second entry
  // "+" and "@" stand for themselves and stay as they are.
  EXPECT_EQ(first["path"],
            "/users/tokens?email=under_score%2Btag%40example.com"
            "&password=p%25w%26d%3D1%2B2");
  EXPECT_EQ(first["body"], "");
  const Json& second = (*log)[1];
  EXPECT_EQ(second["method"], "GET");
  EXPECT_EQ(second["path"], "/users/usage/under_score+tag@example.com");
  EXPECT_EQ(second["headers"]["token"], token);
}

TEST_F(SwiftBedTest, RcloneFromTheEnvironmentListsTheStoredObject) {
  const SwiftSession s = Session(kAlice);
  ASSERT_TRUE(bed_->DeleteContainer(s, kAlice.email));
  ASSERT_TRUE(bed_->CreateContainer(s, kAlice.email));
  auto put = bed_->PutObject(s, kAlice.email, "hello.txt", "hello!");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 201);

  const char* path_env = std::getenv("PATH");
  auto rclone = base::LookPath("rclone", path_env != nullptr ? path_env : "/usr/bin:/bin");
  ASSERT_TRUE(rclone) << rclone.error().Text();
  // An empty home and a configuration file that does not exist: nothing of
  // the machine's own rclone setup is read.
  base::testing::TempDir home_dir("rclone-home-");
  const std::string& home = home_dir.path();
  const std::vector<std::string> env = {
      std::string("PATH=") + (path_env != nullptr ? path_env : "/usr/bin:/bin"),
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "RCLONE_CONFIG=" + home + "/rclone.conf",
      "RCLONE_CONFIG_ZUMRO_TYPE=swift",
      "RCLONE_CONFIG_ZUMRO_USER=" + kAlice.email,
      "RCLONE_CONFIG_ZUMRO_KEY=" + kAlice.password,
      "RCLONE_CONFIG_ZUMRO_AUTH=" + bed_->AuthUrl(),
      "RCLONE_CONFIG_ZUMRO_TENANT=storage",
      "RCLONE_CONFIG_ZUMRO_AUTH_VERSION=2",
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto out = base::Run(ctx, {*rclone, "lsf", "zumro:" + kAlice.email}, env);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->status.Success()) << out->status.String() << "\n" << out->stderr_data;
  // lsf prints one name to a line, so the exact match also shows that the container holds nothing
  // else.
  EXPECT_EQ(out->stdout_data, "hello.txt\n");

  // rclone signed in through the stand-in with the password form.
  auto log = bed_->IdentityLog();
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  // The last entry is the one looked at, so earlier sign-in attempts by the client do not matter.
  const Json& sign_in = log->back();
  EXPECT_EQ(sign_in["path"], "/v2.0/tokens");
  // The log keeps a request's body as a string, so it has to be parsed a second time.
  auto body = base::ParseJson(sign_in["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["auth"]["passwordCredentials"]["username"], kAlice.email);
  EXPECT_EQ((*body)["auth"]["tenantName"], "storage");

  EXPECT_TRUE(bed_->DeleteContainer(s, kAlice.email));
}

// Beds of their own, beside the shared one.
TEST(SwiftBedLifetimeTest, StoppedBedLeavesNoProcessAndNoFolder) {
  // The shared bed must be running before the second one starts, so that the ports are compared
  // between two live beds and the end of the test can show that stopping one leaves the other
  // alone.
  auto shared = SharedSwiftBed();
  ASSERT_TRUE(shared) << shared.error().Text();
  auto bed = SwiftBed::Start({{"solo@example.com", "solo-pw"}});
  ASSERT_TRUE(bed) << bed.error().Text();

  // A second run gets ports of its own.
  for (const std::string* url :
       {&(*bed)->ProxyUrl(), &(*bed)->IdentityUrl(), &(*bed)->LegacyUrl()}) {
    for (const std::string* other :
         {&(*shared)->ProxyUrl(), &(*shared)->IdentityUrl(), &(*shared)->LegacyUrl()}) {
      EXPECT_NE(*url, *other);
    }
  }
  // A copy, kept for the check after Stop. The loop asks contains first because operator[] would
  // add a missing name with pid 0.
  auto pids = (*bed)->Pids();
  for (const char* name : {"launcher", "memcached", "proxy", "account", "container", "object"}) {
    ASSERT_TRUE(pids.contains(name)) << name;
    EXPECT_TRUE(ProcessRunning(pids[name])) << name;
  }
  const std::string dir = (*bed)->Dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  auto s = (*bed)->SignIn({"solo@example.com", "solo-pw"});
  ASSERT_TRUE(s) << s.error().Text();

  auto status = (*bed)->Stop();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->Success()) << status->String();
  // No waiting is allowed here: Stop promises to return after the servers are gone, so one pass
  // must already find nothing.
  EXPECT_THAT(StillRunning(pids, std::chrono::seconds(0)), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The shared bed runs on.
  EXPECT_TRUE((*shared)->SignIn(kAlice));
}

TEST(SwiftBedLifetimeTest, KilledLauncherTakesItsServersAlong) {
  auto bed = SwiftBed::Start({{"solo@example.com", "solo-pw"}});
  ASSERT_TRUE(bed) << bed.error().Text();
  auto pids = (*bed)->Pids();
  const std::string dir = (*bed)->Dir();

  // SIGKILL cannot be caught, so the launcher gets no chance to stop its servers itself.
  ASSERT_TRUE((*bed)->SignalLauncher(SIGKILL));
  // This has to come before Stop, which kills leftover servers and would hide one that outlived
  // the launcher. The servers end a little after the launcher, hence the wait of up to 10 seconds.
  EXPECT_THAT(StillRunning(pids, std::chrono::seconds(10)), ::testing::IsEmpty());
  auto status = (*bed)->Stop();
  // Nobody was left to clean up.
  std::filesystem::remove_all(dir);
  // Asserted after the folder is removed, because a failed assertion leaves the test at once and
  // the folder would stay. A launcher killed by a signal is still a result of Stop, not an error;
  // the signal is found in the exit status.
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace zumro::testbed
