// libcurl's URL parser, held and read the way every caller here needs it.
//
//   base::CurlUrl u = base::NewCurlUrl();
//   if (!u) return base::Fail("libcurl: cannot make a URL handle");
//   if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
//     return base::Fail(base::UrlParseError(url, rc));
//   std::string host = base::UrlPart(u.get(), CURLUPART_HOST);
//
// Part of the engine (it needs libcurl), not of the light program.
//
// Thread-compatible: one handle per caller at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::base {

// An owned URL handle; null when libcurl could not make one.
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
CurlUrl NewCurlUrl();

// One part of the handle's URL, read with libcurl's flags; "" when the URL has
// no such part.
std::string UrlPart(CURLU* u, CURLUPart which, unsigned flags = 0);

// "parse \"<url>\": <libcurl's reason>".
Error UrlParseError(std::string_view url, CURLUcode code);

}  // namespace zumro::base
