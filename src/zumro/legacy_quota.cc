/*
 * Fetches an account's quota in two requests and turns it into a size text that rclone can read.
 * The first request trades email and password for a token, the second sends that token to get the
 * usage. Both go through DoJSON, which limits the reply and keeps the query out of error texts.
 * The first failure ends the sequence, and request errors are wrapped with the name of their step.
 */
#include "zumro/legacy_quota.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"
#include "base/url.h"
#include "version/version.h"

namespace zumro::zumro {
namespace {

constexpr size_t kMaxReply = 1 << 20;

// Go's net/http writes the method in this form in its errors.
std::string MethodWord(const std::string& method) {
  // An empty method is reported as "Get"; "POST" becomes "Post".
  if (method.empty()) return "Get";
  return method.substr(0, 1) + base::ToLower(std::string_view(method).substr(1));
}

}  // namespace

base::Result<base::Json> DoJSON(const base::Context& ctx, const base::HttpClient& http,
                                const base::HttpRequest& req) {
  // A copy, so that the size limit replaces whatever max_body the caller set.
  base::HttpRequest r = req;
  r.max_body = kMaxReply;
  auto resp = http.Do(ctx, r);
  if (!resp) {
    // The client's own text names the whole address, query and password
    // included: say it again without the query, over the client's cause.
    const base::Error& cause =
        resp.error().Cause() != nullptr ? *resp.error().Cause() : resp.error();
    std::string cause_text = cause.Text();
    // A "?" in the cause, when the address has a query, is taken as a sign that the cause repeats
    // the address.
    bool leaks =
        req.url.find('?') != std::string::npos && cause_text.find('?') != std::string::npos;
    std::string address = req.url.substr(0, req.url.find('?'));
    std::string text = fmt::format("{} \"{}\": {}", MethodWord(req.method), address,
                                   leaks ? "request failed" : cause_text);
    // A leaking cause is left out of the new error altogether; attached, its text could still be
    // reached through Cause().
    return base::Fail(leaks ? base::Error(std::move(text)) : base::Error(std::move(text), cause));
  }
  if (resp->status != 200) return base::Fail(fmt::format("HTTP {}", resp->status));
  if (resp->cut) return base::Fail(fmt::format("reply longer than {} bytes", kMaxReply));
  return base::ParseJson(resp->body);
}

base::Result<std::string> QuotaSuffix(const std::optional<base::Json>& value) {
  // nlohmann counts unsigned numbers as integers too. rclone refuses a
  // negative size, so a negative number is no quota either.
  if (value && value->is_number_unsigned()) {
    // A number above the int64_t maximum falls through and ends as an unexpected value below,
    // being neither string nor null.
    if (value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return value->dump();
    }
  } else if (value && value->is_number_integer() && value->get<int64_t>() >= 0) {
    return value->dump();
  }
  std::string s;
  if (value && value->is_string()) {
    s = value->get<std::string>();
  } else if (!value || !value->is_null()) {
    return base::Fail(fmt::format("unexpected quota value {}", value ? value->dump() : ""));
  }

  std::string cleaned;
  for (char c : s) {
    // "50 GB" becomes "50G", and "1.5 g" becomes "1.5G".
    if (c == ' ' || c == 'B') continue;
    cleaned += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (cleaned.empty()) return base::Fail("empty quota");
  // A number rclone can read: digits with at most one point and at least one
  // digit, then perhaps one unit letter. rclone refuses "1.2.3" or "." and
  // the mount would then fail.
  std::string_view number = cleaned;
  // The unit is cut only from the view being checked; cleaned keeps it for the result. A lone "K"
  // is not cut and fails as a non-digit.
  if (number.size() > 1 &&
      std::string_view("KMGTPE").find(number.back()) != std::string_view::npos) {
    number.remove_suffix(1);
  }
  int digits = 0, points = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      // Overrides digits already counted, so "12x4" is refused.
      digits = -1;
      break;
    }
  }
  if (digits <= 0 || points > 1) {
    return base::Fail(fmt::format("unexpected quota value {}", base::Quote(cleaned)));
  }
  return cleaned;
}

base::Result<std::string> LegacyQuota(const base::Context& ctx, const std::string& base_url,
                                      const std::string& email, const base::Secret& password,
                                      base::Duration limit) {
  base::HttpClient http(base::HttpClient::Options{.timeout = limit});
  const std::string user_agent = version::UserAgent();

  base::HttpRequest token_req;
  token_req.method = "POST";
  // The query carries the password, which is why DoJSON must not repeat it in an error.
  token_req.url = base_url + "/users/tokens?" +
                  base::FormEncode({{"email", email}, {"password", password.Reveal()}});
  token_req.user_agent = user_agent;
  auto token_reply = DoJSON(ctx, http, token_req);
  if (!token_reply) return base::Fail(base::Wrap(token_reply.error(), "Zumro API token"));
  std::string token;
  base::JsonReader tr(*token_reply);
  tr.Read("token", token);
  if (!tr.status()) return base::Fail(base::Wrap(tr.status().error(), "Zumro API token"));
  // Stops here, before a usage request goes out with an empty Token header.
  if (token.empty()) return base::Fail("Zumro API token: empty token");

  base::HttpRequest usage_req;
  usage_req.method = "GET";
  usage_req.url = base_url + "/users/usage/" + base::EscapePathSegment(email);
  usage_req.headers.Add("Content-Type", "application/json");
  usage_req.headers.Add("Token", token);
  usage_req.user_agent = user_agent;
  auto usage_reply = DoJSON(ctx, http, usage_req);
  if (!usage_reply) return base::Fail(base::Wrap(usage_reply.error(), "Zumro API usage"));

  std::optional<base::Json> quota;
  // A reply that is not an object, or has no "quota", leaves the optional empty, which QuotaSuffix
  // reports as an error.
  if (usage_reply->is_object()) {
    if (auto it = usage_reply->find("quota"); it != usage_reply->end()) quota = *it;
  }
  return QuotaSuffix(quota);
}

}  // namespace zumro::zumro
