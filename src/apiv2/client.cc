/*
 * Finds the account service's address and carries out single exchanges with it. BaseURL and New
 * settle the address, and Send joins a path to it, adds headers and body, and sorts the outcome
 * into success, a Problem or an Unreachable that names the fallback page. Do is Send with an empty
 * token. Nothing here retries; that is left to callers.
 */
#include "apiv2/client.h"

#include <fmt/format.h>

#include <utility>

#include "apiv2/errors.h"
#include "apiv2/platform.h"
#include "base/text.h"
#include "version/endpoints.h"

namespace zumro::apiv2 {
namespace {

// Removes the whole run, so "host/api//" becomes "host/api".
std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Go's net/http client keeps two idle connections per host by default; the
// account service is one host.
constexpr size_t kIdleConnections = 2;

}  // namespace

std::string BaseURL(std::string_view configured) {
  return BaseURL(configured, paths::ProcessEnv());
}

// The environment comes before the setting, and a blank value falls through to the next. env has
// to be a named string, because the candidate is only a view into it.
std::string BaseURL(std::string_view configured, const paths::Getenv& getenv) {
  const std::string env = getenv("RIDIZAZ_API_URL");
  for (std::string_view candidate : {std::string_view(env), configured}) {
    std::string_view trimmed = base::TrimSpace(candidate);
    if (!trimmed.empty()) return WithoutTrailingSlashes(std::string(trimmed));
  }
  return WithoutTrailingSlashes(version::DefaultAPIURL());
}

std::string HomePage() { return version::DashboardURL(); }
std::string SignupPage() { return version::DashboardURL() + "/register"; }
std::string RecoveryPage() { return version::DashboardURL() + "/recovery/"; }

// Keeps base_url as given; New has already stripped it, so that Send can append a path starting
// with "/" without doubling the slash.
Client::Client(std::string base_url, ClientOptions options)
    : base_url_(std::move(base_url)),
      http_(base::HttpClient::Options{.timeout = options.timeout,
                                      .max_idle_connections = kIdleConnections}) {}

Client New(std::string base, ClientOptions options) {
  if (base.empty()) base = BaseURL("");
  return Client(WithoutTrailingSlashes(std::move(base)), options);
}

base::Status Client::Send(const base::Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<base::Json>& body, const Out& out,
                          std::string_view fallback, const base::Secret& token) const {
  base::HttpRequest req;
  if (body) {
    auto encoded = base::EncodeJson(*body);
    if (!encoded) return base::Fail(encoded.error());
    req.body = std::move(*encoded);
  }
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.headers.Add("Accept", "application/json");
  req.user_agent = UserAgent();
  if (!token.Empty()) req.headers.Add("Authorization", "Bearer " + token.Reveal());
  if (body) req.headers.Add("Content-Type", "application/json");
  req.max_body = kMaxReply;
  req.follow_redirects = true;

  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(UnreachableError(resp.error(), std::string(fallback)));

  if (resp->status >= 200 && resp->status <= 299) {
    // A 204 has no body, and parsing an empty one would turn success into a failure.
    if (!out || resp->status == 204) return {};
    // Bad JSON and a record that does not fit end in the same message; the decoder's own error is
    // dropped.
    base::Status decoded = [&]() -> base::Status {
      auto value = base::ParseJson(resp->body);
      if (!value) return base::Fail(value.error());
      return out(*value);
    }();
    if (!decoded) {
      return base::Fail(UnreachableError(
          base::Error(fmt::format("unexpected answer from {}", base_url_)), std::string(fallback)));
    }
    return {};
  }

  if (auto value = base::ParseJson(resp->body); value) {
    Problem problem;
    base::JsonReader r(*value, {.fold_case = true});
    r.Read("status", problem.status)
        .Read("code", problem.code)
        .Read("title", problem.title)
        .Read("detail", problem.detail)
        .Read("action", problem.action);
    // Without a code, or with a member of the wrong type, the body is no Problem and the plain
    // HTTP status is reported below.
    if (r.status() && !problem.code.empty()) {
      // The status of the reply itself wins: a body saying 400 in a 503 reply gives 503.
      problem.status = resp->status;
      // Read before problem is moved into the error.
      const bool unavailable = problem.code == "unavailable";
      base::Error err = ProblemError(std::move(problem));
      if (unavailable) return base::Fail(UnreachableError(err, std::string(fallback)));
      return base::Fail(err);
    }
  }
  // Reached, for example, by a 502 with an HTML page.
  return base::Fail(UnreachableError(
      base::Error(fmt::format("HTTP {} from {}", resp->status, base_url_)), std::string(fallback)));
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<base::Json>& body, const Out& out,
                        std::string_view fallback) const {
  return Send(ctx, method, path, body, out, fallback, base::Secret());
}

}  // namespace zumro::apiv2
