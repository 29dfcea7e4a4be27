/*
 * Checks how the account client picks its address and names its platform, and how the outcome of a
 * call reaches the caller. The request tests run a client against a local AccountService: a test
 * scripts a reply for a method and path, makes the call, then checks the decoded record, the error
 * or the request the service recorded. A refusal with a code ends as a Problem, an unusable or
 * missing answer as an Unreachable, and an "unavailable" reply as both at once. gtest builds a new
 * fixture for each test, so scripts and recorded requests don't carry over from one test to the
 * next.
 */
#include "apiv2/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "apiv2/errors.h"
#include "apiv2/platform.h"
#include "base/testing.h"
#include "testbed/account_service.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::apiv2 {
namespace {

using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;

TEST(BaseURLTest, Precedence) {
  struct Case {
    const char* env;  // $RIDIZAZ_API_URL
    const char* configured;
    std::string want;
  };
  const std::string built_in = version::DefaultAPIURL();
  const Case cases[] = {
      {"  https://env.example/v2// ", "https://set.example/v2", "https://env.example/v2"},
      {"", " https://set.example/v2/ ", "https://set.example/v2"},
      {" \t\n", "https://set.example/v2", "https://set.example/v2"},
      {"", "", built_in},
      {" ", "\t", built_in},
  };
  for (const Case& c : cases) {
    // The lookup is passed in, so the cases don't depend on the environment of the test process.
    // Every other name answers empty, so a lookup under a different name would fail the first
    // case.
    paths::Getenv getenv = [&c](std::string_view name) {
      return name == "RIDIZAZ_API_URL" ? std::string(c.env) : std::string();
    };
    EXPECT_EQ(BaseURL(c.configured, getenv), c.want) << "env '" << c.env << "'";
  }
  // The built-in address depends on the build, so only its shape is checked. It must end in "/v2"
  // with no slash after it, because request paths such as "/things" start with their own.
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_TRUE(built_in.ends_with("/v2")) << built_in;
}

// Unlike BaseURL, New leaves outer blanks alone and cuts only slashes at the very end. An empty
// address means the default choice; comparing with BaseURL("") rather than a literal keeps the
// check true whichever address that yields.
TEST(ClientTest, NewKeepsTheBaseButItsTrailingSlashes) {
  EXPECT_EQ(New("http://h/v2//").base_url(), "http://h/v2");
  EXPECT_EQ(New(" http://h/v2 ").base_url(), " http://h/v2 ");
  EXPECT_EQ(New("").base_url(), BaseURL(""));
}

// Several machine names map to one architecture name and upper case is accepted, as "X86_64"
// shows. Names with no shorter form, such as "riscv64", come back unchanged.
TEST(PlatformTest, ArchName) {
  const std::map<std::string, std::string> cases = {
      {"x86_64", "amd64"},    {"X86_64", "amd64"},    {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"i686", "386"},        {"i386", "386"},        {"armv7l", "arm"},    {"armv6l", "arm"},
      {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
  };
  for (const auto& [machine, want] : cases) EXPECT_EQ(ArchName(machine), want) << machine;
}

TEST(PlatformTest, UserAgent) {
  EXPECT_EQ(UserAgent(), version::UserAgent() + " (linux; " + BuildArch() + ")");
#if defined(__x86_64__)
  // The check above builds its expectation from BuildArch(), so it would also pass with a wrong
  // architecture name. This one spells out "amd64", which is known only when compiling for x86-64.
  EXPECT_EQ(UserAgent(), "RoverEvodo/" + std::string(version::Version()) + " (linux; amd64)");
#endif
}

// A record for the replies below.
struct Thing {
  std::string name;
  int64_t size = 0;
};
// Members absent from the JSON are no error, so {"name":"new"} decodes, and unknown ones such as
// "more" are skipped. A member of the wrong type does fail, which the "wrong type" case in
// Outcomes relies on.
base::Status DecodeJson(const base::Json& v, Thing& out) {
  base::JsonReader r(v);
  return r.Read("name", out.name).Read("size", out.size).status();
}

constexpr std::string_view kFallback = "https://dashboard.example/help";

class SendTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a service
  // that isn't listening.
  void SetUp() override { ASSERT_TRUE(service_.Listen()); }

  // A null out becomes an empty Out(), which tells the client not to decode the body. That is why
  // a reply of plain text can still count as success.
  base::Status Get(const Client& client, Thing* out, const base::Context& ctx) {
    return client.Do(ctx, "GET", "/things", std::nullopt, out != nullptr ? Into(*out) : Out(),
                     kFallback);
  }
  base::Status Get(Thing* out) {
    return Get(New(service_.BaseURL()), out, base::Context::Background());
  }
  // The Unreachable sentence around a cause.
  static std::string Around(const std::string& cause) {
    // Has to match the sentence UnreachableError builds word for word, since the tests compare
    // whole error texts.
    return "Zumro's account service can't be reached right now (" + cause +
           "). You can also do this on the Zumro dashboard: " + std::string(kFallback);
  }

  AccountService service_;
};

// A JSON object of exactly `size` bytes.
std::string JsonOfSize(size_t size, std::string_view key = "name") {
  // With the key "name" the head takes 9 bytes and the closing quote and brace 2, so the value is
  // size - 11 letters long. The size must be at least head plus 2, or the unsigned subtraction
  // wraps round to a huge length.
  std::string head = "{\"" + std::string(key) + "\":\"";
  std::string s = head + std::string(size - head.size() - 2, 'a') + "\"}";
  return s;
}

// Maps replies to outcomes. Among successes, the body matters only when there is something to
// decode into, and a 204 is accepted even then. Among failures, only a body that decodes and has a
// code makes a Problem: a title alone, a "status" of the wrong type or null gives "HTTP <status>".
// The size limit is inclusive, so exactly kMaxReply bytes pass and one more does not. The
// oversized 500 uses the key "code", so it would make a Problem if the limit were not applied to
// errors too.
TEST_F(SendTest, Outcomes) {
  enum Kind { kOk, kProblem, kUnreachable };
  struct Case {
    const char* name;
    Reply reply;
    bool with_out;
    Kind kind;
    std::string text;  // error text, or the decoded name
  };
  // This local doesn't hide the namespace in base::Status below: a name before :: is looked up
  // only among namespaces, types and templates that give types.
  const std::string base = service_.BaseURL();
  const std::string unexpected = Around("unexpected answer from " + base);
  const Case cases[] = {
      {"200 into out", Reply::Json(200, R"({"name":"a.txt","size":3,"more":[1]})"), true, kOk,
       "a.txt"},
      {"201 into out", Reply::Json(201, R"({"name":"new"})"), true, kOk, "new"},
      {"200 not JSON, no out", Reply::Text(200, "hello"), false, kOk, ""},
      {"200 not JSON into out", Reply::Text(200, "hello"), true, kUnreachable, unexpected},
      {"200 empty into out", Reply::Json(200, ""), true, kUnreachable, unexpected},
      {"200 wrong type into out", Reply::Json(200, R"({"size":"big"})"), true, kUnreachable,
       unexpected},
      {"200 array into out", Reply::Json(200, "[]"), true, kUnreachable, unexpected},
      {"204 with out", Reply{.status = 204}, true, kOk, ""},
      {"404 not_found", Reply::Json(404, R"({"status":500,"code":"not_found","title":"No file"})"),
       true, kProblem, "No file"},
      {"418 code only", Reply::Json(418, R"({"code":"teapot"})"), true, kProblem,
       "Zumro answered 418 (teapot)"},
      {"409 detail and action",
       Reply::Json(409, R"({"code":"conflict","detail":"Changed...","action":"Reload."})"), false,
       kProblem, "Changed. Reload."},
      {"503 unavailable",
       Reply::Json(503, R"({"code":"unavailable","title":"Down","action":"Try later."})"), true,
       kUnreachable, Around("Down. Try later.")},
      {"500 HTML",
       Reply{.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = "<p>oops</p>"},
       true, kUnreachable, Around("HTTP 500 from " + base)},
      {"400 title without code", Reply::Json(400, R"({"title":"Bad request"})"), true, kUnreachable,
       Around("HTTP 400 from " + base)},
      {"401 status of the wrong type", Reply::Json(401, R"({"code":"x","status":"401"})"), true,
       kUnreachable, Around("HTTP 401 from " + base)},
      {"502 null", Reply::Json(502, "null"), false, kUnreachable, Around("HTTP 502 from " + base)},
      {"200 of exactly 1 MiB", Reply::Json(200, JsonOfSize(kMaxReply)), true, kOk,
       std::string(kMaxReply - 11, 'a')},
      {"200 over 1 MiB", Reply::Json(200, JsonOfSize(kMaxReply + 1)), true, kUnreachable,
       unexpected},
      {"200 over 1 MiB, no out", Reply::Json(200, JsonOfSize(2 * kMaxReply)), false, kOk, ""},
      {"500 over 1 MiB", Reply::Json(500, JsonOfSize(kMaxReply + 1, "code")), true, kUnreachable,
       Around("HTTP 500 from " + base)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's reply, as every case scripts the same method and path.
    service_.ClearScripts();
    service_.Script("GET", "/things", c.reply);
    Thing thing;
    base::Status st = Get(c.with_out ? &thing : nullptr);
    switch (c.kind) {
      case kOk:
        // A failed ASSERT leaves the whole test, not just this case, so the cases after it don't
        // run.
        ASSERT_TRUE(st) << st.error().Text();
        // Without an out, thing is never filled, so those cases expect an empty name.
        EXPECT_EQ(thing.name, c.text);
        break;
      case kProblem: {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.text);
        // A refusal must not look like an outage, or callers would send the user to the dashboard
        // for something the service did answer.
        EXPECT_EQ(base::As<Unreachable>(st.error()), nullptr);
        const Problem* p = base::As<Problem>(st.error());
        ASSERT_NE(p, nullptr);
        // The HTTP status wins over the one in the body: the 404 case says "status":500 inside and
        // must still report 404.
        EXPECT_EQ(p->status, c.reply.status);
        break;
      }
      case kUnreachable: {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.text);
        const Unreachable* u = base::As<Unreachable>(st.error());
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->fallback, kFallback);
        break;
      }
    }
  }
}

// Both payloads must be found in one error: the Unreachable outside and the Problem behind it as
// its cause. The body claims status 200, so the 503 can only come from the HTTP reply.
TEST_F(SendTest, UnavailableHoldsItsProblem) {
  service_.Script("GET", "/things",
                  Reply::Json(503, R"({"status":200,"code":"unavailable","title":"Down"})"));
  base::Status st = Get(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCode(st.error(), "unavailable"));
  ASSERT_NE(base::As<Unreachable>(st.error()), nullptr);
  const Problem* p = base::As<Problem>(st.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(p->title, "Down");
}

// Exchanges that bring no answer at all. Each must end as an Unreachable whose cause stays
// reachable, so callers can still tell a time-out from a cancellation or a transport error.
TEST_F(SendTest, ExchangeFailures) {
  const std::string address = "Get \"" + service_.BaseURL() + "/things\": ";
  {
    SCOPED_TRACE("dropped connection");
    service_.Script("GET", "/things", Reply{.drop = true});
    base::Status st = Get(nullptr);
    ASSERT_FALSE(st);
    // The reason for a dropped connection isn't pinned down, so only the start and the end of the
    // sentence are compared.
    EXPECT_TRUE(st.error().Text().starts_with(
        "Zumro's account service can't be reached right now (" + address))
        << st.error().Text();
    EXPECT_TRUE(st.error().Text().ends_with(kFallback)) << st.error().Text();
    EXPECT_NE(base::As<base::HttpTransportError>(st.error()), nullptr);
  }
  {
    SCOPED_TRACE("slow past the limit");
    service_.ClearScripts();
    service_.Script("GET", "/things", Reply{.status = 200, .body = "{}", .delay = 5s});
    const auto start = std::chrono::steady_clock::now();
    base::Status st =
        Get(New(service_.BaseURL(), {.timeout = 100ms}), nullptr, base::Context::Background());
    // The reply is held back for 5 s and the limit is 100 ms, so finishing within 3 s shows that
    // the client gave up by itself, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), Around(address + "context deadline exceeded"));
    EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded));
    ASSERT_NE(base::As<Unreachable>(st.error()), nullptr);
  }
  {
    SCOPED_TRACE("cancelled");
    service_.ClearScripts();
    service_.Script("GET", "/things", Reply{.stall = true});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Earlier blocks already left requests in the record, so the canceller waits for one more than
    // this count. It must be read before the call starts, or the new request could be counted in.
    const size_t before = service_.Requests().size();
    std::jthread canceller([&, cancel = cancel] {
      // Cancelling only once the request has arrived makes sure an exchange in progress is
      // interrupted, not one that has yet to start. The 10 s bound keeps the thread from waiting
      // forever if no request comes.
      if (service_.WaitForRequests(before + 1, 10s)) cancel();
    });
    base::Status st = Get(New(service_.BaseURL()), nullptr, ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), Around(address + "context canceled"));
    EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
    ASSERT_NE(base::As<Unreachable>(st.error()), nullptr);
    // Comes after Get has returned, so it is the cancellation and not a reply that ends the call.
    service_.Release();
  }
  {
    // A failure before any connection is made must still carry the fallback page.
    SCOPED_TRACE("an address that does not parse");
    base::Status st =
        New("no address")
            .Do(base::Context::Background(), "GET", "/things", std::nullopt, Out(), kFallback);
    ASSERT_FALSE(st);
    const Unreachable* u = base::As<Unreachable>(st.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->fallback, kFallback);
  }
}

// Send adds a bearer token and Do sends none; everything else about the two requests follows the
// same rules. The script is keyed by "/things" alone, while the recorded target also shows the
// "/v2" of the base address and the query.
TEST_F(SendTest, Headers) {
  service_.Script("POST", "/things", Reply{.status = 204});
  service_.Script("GET", "/things", Reply{.status = 204});
  const Client client = New(service_.BaseURL());
  const base::Context ctx = base::Context::Background();

  base::Json body = base::Json::object();
  body["b"] = "<x>";
  body["a"] = 1;
  ASSERT_TRUE(
      client.Send(ctx, "POST", "/things?q=1", body, Out(), kFallback, base::Secret("tok-1")));
  ASSERT_TRUE(client.Do(ctx, "GET", "/things", std::nullopt, Out(), kFallback));

  const auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v2/things?q=1");
  EXPECT_EQ(reqs[0].body, R"({"b":"\u003cx\u003e","a":1})");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), UserAgent());
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].Header("User-Agent"), UserAgent());
  // Has() tells an absent header from one sent with an empty value.
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_FALSE(reqs[1].headers.Has("Content-Type"));
}

// Content-Type follows the body, not the method: a POST without a body must go out without it,
// while the token is still sent.
TEST_F(SendTest, PostWithoutBodySendsNoContentType) {
  service_.Script("POST", "/things", Reply{.status = 204});
  ASSERT_TRUE(New(service_.BaseURL())
                  .Send(base::Context::Background(), "POST", "/things", std::nullopt, Out(),
                        kFallback, base::Secret("t")));
  const auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
}

// JSON has no form for NaN, so encoding fails before anything is sent. The error is the encoder's
// own and not an Unreachable, since the fault lies in the input and the service had no part in it.
TEST_F(SendTest, BodyThatCannotBeEncodedIsNotSent) {
  base::Json body = base::Json::object();
  body["ratio"] = std::nan("");
  base::Status st = New(service_.BaseURL())
                        .Do(base::Context::Background(), "POST", "/things", body, Out(), kFallback);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<Unreachable>(st.error()), nullptr) << st.error().Text();
  EXPECT_EQ(st.error().Text(), base::EncodeJson(body).error().Text());
  EXPECT_EQ(service_.Requests().size(), 0u);
}

}  // namespace
}  // namespace zumro::apiv2
