// The client of the account service's JSON REST API (version 2): the one
// road to the service for everything that is not file storage.
//
// A Client holds the API's base URL and an HTTP client. Send is the single
// exchange every account call goes through; it turns each outcome into
// success or one of the errors of errors.h:
//
//   2xx                      success; the body is decoded into `out` when
//                            one is given (not for 204); a body that does
//                            not decode: Unreachable("unexpected answer
//                            from <base>")
//   other, JSON with a code  the Problem, its status the reply's; the code
//                            "unavailable" gives Unreachable around it
//   other, anything else     Unreachable("HTTP <status> from <base>")
//   no exchange              Unreachable with the transport failure (an
//                            ended context stays in its chain)
//
// Every exchange has a limit of its own (30 s: connecting, sending,
// following redirects, reading the reply) and reads at most 1 MiB of reply;
// what lies beyond is not read, so a longer JSON reply fails to decode.
//
//   apiv2::Client client = apiv2::New(apiv2::BaseURL(settings.api_url));
//   LoginResult result;
//   auto st = client.Do(ctx, "POST", "/auth/login", body, apiv2::Into(result),
//                       apiv2::HomePage());
//
// The calls of the API are free functions beside the records they use
// (auth.h: Login, CompleteMFA, RefreshTokens); calls of a signed-in account
// go through Session::Do (session.h).
//
// Thread-safe: a Client is never changed after New; copies share the HTTP
// client and its kept connections, and any number of threads may call Send
// at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "paths/dirs.h"

namespace zumro::apiv2 {

// The limit of one whole exchange, and the most reply bytes read.
inline constexpr base::Duration kExchangeLimit = std::chrono::seconds(30);
inline constexpr size_t kMaxReply = 1 << 20;

// The account API's base URL: the first of $RIDIZAZ_API_URL and configured
// (the api_url setting) that is not blank, trimmed of white space and of
// every trailing "/"; when both are blank, the built-in base
// (version::DefaultAPIURL()).
std::string BaseURL(std::string_view configured);
std::string BaseURL(std::string_view configured, const paths::Getenv& getenv);

// The dashboard pages that failures name as the place to do the same by
// hand: its home page (version::DashboardURL()), the sign-up page
// ("/register") and the password-recovery page ("/recovery/").
std::string HomePage();
std::string SignupPage();
std::string RecoveryPage();

// Fills a record from the JSON value of a reply; a failure makes the answer
// unusable.
using Out = std::function<base::Status(const base::Json&)>;

// An Out that decodes into record with DecodeJson (the records' own, found
// by argument-dependent lookup, or base's for plain values).
template <class T>
Out Into(T& record) {
  return [&record](const base::Json& v) {
    using base::DecodeJson;
    return DecodeJson(v, record);
  };
}

// A JsonReader::ReadWith function that fills an optional from a member that
// is present and not null, decoding as Into does.
template <class T>
std::function<base::Status(const base::Json&)> IntoOptional(std::optional<T>& out) {
  return [&out](const base::Json& v) -> base::Status {
    using base::DecodeJson;
    T value{};
    if (auto st = DecodeJson(v, value); !st) return st;
    out = std::move(value);
    return {};
  };
}

struct ClientOptions {
  // The limit of one whole exchange; tests shorten it.
  base::Duration timeout = kExchangeLimit;
};

class Client {
 public:
  // Use New.
  Client(std::string base_url, ClientOptions options);

  // The API's base URL, without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  const base::HttpClient& http() const { return http_; }

  // One exchange: method and base_url() + path (which starts with "/" and
  // may carry a query), body sent as compact JSON when given, reply decoded
  // into out when given, fallback named by every Unreachable, and the bearer
  // token when not empty. Sends "Accept: application/json", the User-Agent
  // of platform.h, "Authorization: Bearer <token>" with a token and
  // "Content-Type: application/json" with a body. A body that cannot be
  // encoded is the encoder's error, and nothing is sent.
  base::Status Send(const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, const Out& out,
                    std::string_view fallback, const base::Secret& token) const;

  // Send without a token, for the calls that need no sign-in.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const std::optional<base::Json>& body, const Out& out,
                  std::string_view fallback) const;

 private:
  std::string base_url_;
  base::HttpClient http_;
};

// A client of base (every trailing "/" removed, white space kept); an empty
// base stands for BaseURL(""). Builders pass BaseURL(settings.api_url).
Client New(std::string base, ClientOptions options = {});

}  // namespace zumro::apiv2
