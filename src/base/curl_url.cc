/*
 * Small helpers that tie libcurl's URL handles and strings to their release functions.
 */
#include "base/curl_url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zumro::base {

CurlUrl NewCurlUrl() { return CurlUrl(curl_url(), &curl_url_cleanup); }

std::string UrlPart(CURLU* u, CURLUPart which, unsigned flags) {
  char* v = nullptr;
  std::string s;
  if (curl_url_get(u, which, &v, flags) == CURLUE_OK && v != nullptr) s = v;
  // The text has been copied by now; curl_free accepts the null left when the part is missing.
  curl_free(v);
  return s;
}

Error UrlParseError(std::string_view url, CURLUcode code) {
  return Error(fmt::format("parse {}: {}", Quote(url), curl_url_strerror(code)));
}

}  // namespace zumro::base
