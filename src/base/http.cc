#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/curl_url.h"
#include "base/scope_guard.h"
#include "base/text.h"

namespace zumro::base {

// ---------------------------------------------------------------------------
// HttpGlobalInit

Status HttpGlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return Fail(fmt::format("initialise libcurl: {}", curl_easy_strerror(code)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// HttpHeaders

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return HeaderNameEqual(f.name, name); });
  if (it == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  std::string_view kept = it->name;
  auto first_after = it + 1;
  fields_.erase(std::remove_if(first_after, fields_.end(),
                               [&](const Field& f) { return HeaderNameEqual(f.name, kept); }),
                fields_.end());
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return HeaderNameEqual(f.name, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v == nullptr ? std::string() : *v;
}

const std::string* HttpHeaders::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (HeaderNameEqual(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (HeaderNameEqual(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The exchange

namespace {

// "Get", "Post", "Delete": how an error names the method.
std::string MethodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method.substr(0, 1));
  for (char c : method.substr(1)) out += LowerAscii(c);
  return out;
}

// RFC 9110 token characters, which names and methods are made of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A value may hold anything but line breaks and NUL, which would end the
// field early and smuggle in another.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One request of a chain of redirects: what changes from one to the next.
struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::optional<HttpBasicAuth> basic_auth;
};

// The statuses whose Location is followed (others with one are final).
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a reply is a redirect the request goes on from: asked for, of a
// redirect status, and saying where to. A redirect without a Location is the
// final reply.
bool FollowsRedirect(const HttpRequest& req, int status,
                     const std::vector<HttpHeaders::Field>& fields) {
  if (!req.follow_redirects || !IsRedirectStatus(status)) return false;
  return std::any_of(fields.begin(), fields.end(), [](const HttpHeaders::Field& f) {
    return HeaderNameEqual(f.name, "Location") && !f.value.empty();
  });
}

// Most bytes of a followed redirect's body read (and dropped) so that its
// connection can be used again; a longer one ends the exchange instead.
constexpr size_t kRedirectBodyDrain = 2 << 10;

// Everything the callbacks of one transfer share.
struct Transfer {
  const HttpRequest& req;
  HttpResponse resp{};
  int status = 0;                            // of the reply being read
  std::vector<HttpHeaders::Field> fields{};  // of the reply being read
  size_t kept = 0;                           // body bytes kept or given to the sink
  bool body_started = false;                 // later header lines are trailers
  bool redirect_body = false;                // the body is a followed redirect's
  size_t drained = 0;                        // bytes of that body dropped
  bool drain_stopped = false;                // that body was too long to read
  std::optional<Error> sink_error{};         // the sink's, returned as it is
  std::optional<Error> callback_error{};     // a callback's own failure
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * nmemb;
  if (len == 0) return 0;
  if (!t.body_started) {
    t.body_started = true;
    t.redirect_body = FollowsRedirect(t.req, t.status, t.fields);
  }
  if (t.redirect_body) {
    // Not the caller's: neither the sink nor max_body sees it.
    t.drained += len;
    if (t.drained > kRedirectBodyDrain) {
      t.drain_stopped = true;
      return 0;
    }
    return len;
  }
  std::string_view chunk(data, len);
  bool over = false;
  if (t.req.max_body) {
    size_t room = *t.req.max_body - t.kept;
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      over = true;
    }
  }
  try {
    if (!chunk.empty()) {
      if (t.req.sink) {
        if (Status st = t.req.sink(chunk); !st) {
          t.sink_error = st.error();
          return 0;
        }
      } else {
        t.resp.body.append(chunk);
      }
      t.kept += chunk.size();
    }
  } catch (const std::exception& e) {
    t.callback_error = Error(fmt::format("reading reply body: {}", e.what()));
    return 0;
  }
  if (over) {
    // Returning short makes curl stop with CURLE_WRITE_ERROR; `cut` tells
    // this stop from a failure.
    t.resp.cut = true;
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * nmemb;
  std::string_view line(data, len);
  try {
    if (line.starts_with("HTTP/")) {
      // A new reply begins (after a 1xx, or a proxy's answer to CONNECT):
      // "HTTP/1.1 302 Found".
      t.fields.clear();
      t.status = 0;
      if (size_t sp = line.find(' '); sp != std::string_view::npos) {
        std::from_chars(line.data() + sp + 1, line.data() + line.size(), t.status);
      }
      return len;
    }
    if (t.body_started) return len;  // trailers are not reply headers
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // An obsolete folded continuation of the previous field.
      std::string_view more = TrimOws(line);
      if (!t.fields.empty() && !more.empty()) {
        t.fields.back().value += ' ';
        t.fields.back().value += more;
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;  // the blank line, or junk
    t.fields.push_back(
        {std::string(line.substr(0, colon)), std::string(TrimOws(line.substr(colon + 1)))});
  } catch (const std::exception& e) {
    t.callback_error = Error(fmt::format("reading reply headers: {}", e.what()));
    return 0;
  }
  return len;
}

// curl opens its sockets without close-on-exec; ours are all close-on-exec.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Loopback addresses never go through a proxy, whatever the environment says.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env == nullptr ? "" : env;
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One transfer of an easy handle in a multi handle. On leaving it takes the
// handle out of the multi handle (once added) and resets it: a handle at rest
// points into no finished call's memory, and the next transfer starts from no
// option of this one.
class TransferScope {
 public:
  TransferScope(CURLM* m, CURL* h) : m_(m), h_(h) {}
  ~TransferScope() {
    if (attached_) curl_multi_remove_handle(m_, h_);
    curl_easy_reset(h_);
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

  CURLMcode Attach() {
    CURLMcode mc = curl_multi_add_handle(m_, h_);
    attached_ = mc == CURLM_OK;
    return mc;
  }

 private:
  CURLM* m_;
  CURL* h_;
  bool attached_ = false;
};

long Millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<decltype(ms)>(ms, 1, 1L << 30));
}

bool Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// The parts of a URL that tell where it goes; curl gives the scheme in lower
// case, and the port even when the URL leaves it to the scheme. Host and port
// are empty for a URL without them ("file:///x").
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> OriginOf(std::string_view url) {
  CurlUrl u = NewCurlUrl();
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                         CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return Origin{.scheme = UrlPart(u.get(), CURLUPART_SCHEME),
                .host = UrlPart(u.get(), CURLUPART_HOST),
                .port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// ref resolved against base as curl does for a Location, or nullopt.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CurlUrl u = NewCurlUrl();
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string full = UrlPart(u.get(), CURLUPART_URL);
  if (full.empty()) return std::nullopt;
  return full;
}

// Schemes and host names compare without case.
bool SameOrigin(const Origin& a, const Origin& b) {
  return HeaderNameEqual(a.scheme, b.scheme) && HeaderNameEqual(a.host, b.host) && a.port == b.port;
}

// The address a failed TCP connect went to: "127.0.0.1:80", "[::1]:443",
// "example.com:443" (curl does not tell the address it last tried).
std::string DialAddress(std::string_view url) {
  std::optional<Origin> o = OriginOf(url);
  return o && !o->host.empty() ? fmt::format("{}:{}", o->host, o->port) : "";
}

// The failure of a finished transfer, in Go's words where Go has them.
Error TransportError(CURL* h, const HttpRequest& req, const Hop& hop, CURLcode code,
                     const char* errbuf) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  HttpTransportError payload{
      .curl_code = static_cast<int>(code),
      .os_errno = static_cast<int>(os_errno),
      .connect_failed = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                        code == CURLE_COULDNT_RESOLVE_PROXY ||
                        // No timeout but the connect timeout is given to curl.
                        code == CURLE_OPERATION_TIMEDOUT,
  };
  if (code == CURLE_COULDNT_CONNECT && os_errno != 0) {
    Error sys = SysErr("connect", static_cast<int>(os_errno));
    std::string dial;
    if (!req.unix_socket.empty()) {
      dial = "dial unix " + req.unix_socket;
    } else if (std::string addr = DialAddress(hop.url); !addr.empty()) {
      dial = "dial tcp " + addr;
    }
    if (!dial.empty()) {
      return Error::WithPayload(fmt::format("{}: {}", dial, sys.Text()), payload, sys);
    }
  }
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  return Error::WithPayload(std::move(text), payload);
}

// Headers that carry credentials: they go to no host but the one the request
// was made for.
constexpr std::string_view kCredentialHeaders[] = {
    "Authorization", "Proxy-Authorization", "Cookie", "X-Auth-Token", "Token",
};

// Headers that describe a request body, dropped with it.
constexpr std::string_view kBodyHeaders[] = {
    "Content-Type",
    "Content-Length",
    "Content-Encoding",
    "Transfer-Encoding",
};

// One exchange of a chain, by h over m (which keeps the connection for the
// next). On success t holds the reply, and next the address a followed
// redirect points to, or "" when the reply is the final one. Errors come as
// Do returns them.
Status Exchange(const Context& ctx, CURLM* m, CURL* h, const HttpRequest& req, const Hop& hop,
                const std::string& op, Transfer& t, std::string& next) {
  auto fail = [&](const Error& cause) { return Fail(Wrap(cause, op)); };

  // Everything curl points into outlives the handle, declared below.
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = NoProxyList();
  const std::string& method = hop.method;

  // The header list: the caller's fields, and empty ones that keep curl from
  // adding its own Accept, Expect and (for bodies) Content-Type.
  SlistPtr headers;
  bool list_ok = true;
  for (const auto& f : hop.headers) {
    // "Name;" is curl's way of sending a field with an empty value.
    list_ok &= Append(headers, f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  const bool send_body =
      !hop.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (std::string_view(name) == "Content-Type" && !send_body) continue;
    if (!hop.headers.Has(name)) list_ok &= Append(headers, std::string(name) + ":");
  }
  if (!list_ok) return fail(Error("libcurl: out of memory"));

  TransferScope scope(m, h);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Do follows redirects itself: curl would send every header to whatever
  // host a redirect names.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
  if (!req.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  }
  if (hop.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, hop.basic_auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, hop.basic_auth->password.c_str());
  }
  if (req.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(*req.connect_timeout));
  }
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (CURLMcode mc = scope.Attach(); mc != CURLM_OK) {
    return fail(Error(fmt::format("libcurl: {}", curl_multi_strerror(mc))));
  }
  // Disarmed before the multi handle goes on to another transfer, or goes.
  Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return fail(Error(fmt::format("libcurl: {}", curl_multi_strerror(mc))));
    bool finished = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) break;
    if (auto err = ctx.Err()) return fail(*err);
    // curl shortens the wait to its own next timer; the wake-up above
    // cuts it short when ctx ends.
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return fail(Error(fmt::format("libcurl: {}", curl_multi_strerror(mc))));
  }

  if (t.sink_error) return Fail(*t.sink_error);
  if (t.callback_error) return fail(*t.callback_error);
  // A short write stops curl with CURLE_WRITE_ERROR on purpose when the body
  // is cut, or when a redirect's body is not worth reading to its end.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && (t.resp.cut || t.drain_stopped))) {
    if (auto err = ctx.Err()) return fail(*err);
    return fail(TransportError(h, req, hop, result, errbuf));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  if (FollowsRedirect(req, t.resp.status, t.fields)) {
    // curl resolves the Location against the request's URL without going,
    // but only for a transfer that ran to its end: not when a redirect's body
    // was left unread. Then the same URL API resolves it here.
    char* url = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &url);
    if (url != nullptr && *url != '\0') {
      next = url;
    } else {
      std::string loc;
      for (const auto& f : t.fields) {
        if (loc.empty() && HeaderNameEqual(f.name, "Location")) loc = f.value;
      }
      std::optional<std::string> resolved;
      if (t.drain_stopped) resolved = ResolveReference(hop.url, loc);
      if (!resolved) {
        return fail(Error::WithPayload(fmt::format("failed to parse Location header \"{}\"", loc),
                                       HttpTransportError{.curl_code = CURLE_URL_MALFORMAT}));
      }
      next = std::move(*resolved);
    }
  }
  for (auto& f : t.fields) t.resp.headers.Add(std::move(f.name), std::move(f.value));
  return {};
}

// Where a request to url connects, as idle connections are told apart: the
// unix socket, or the URL's scheme, host and port. Whether a kept connection
// really fits a request is curl's to decide; this only picks the handles
// whose connection most likely does.
std::string Destination(const HttpRequest& req, std::string_view url) {
  if (!req.unix_socket.empty()) return "unix " + req.unix_socket;
  std::optional<Origin> o = OriginOf(url);
  if (!o) return "";
  return fmt::format("{}://{}:{}", ToLower(o->scheme), ToLower(o->host), o->port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Idle connections

// The transfer handles of an HttpClient and its copies that no call uses now.
//
// Each is an easy handle with the multi handle it ran in: with the multi
// interface the connection cache belongs to the multi handle, so the pair is
// what keeps a connection open from one call to the next. A multi handle only
// ever talks to one place (a chain of redirects that goes elsewhere goes on
// with a new one) and caches at most one connection, so at most max_idle
// connections stay open while no call runs; those beyond are closed with
// their handles, the ones idle longest first.
//
// (A share handle with CURL_LOCK_DATA_CONNECT would let the handles of every
// call draw on one connection cache instead, but that cache wants lock
// callbacks around each use, bounds itself by curl's rules rather than by
// max_idle, and offers no way to take out the connection of a call that went
// wrong.)
class HttpClient::Pool {
 public:
  struct Handles {
    MultiPtr multi;
    EasyPtr easy;  // after multi, so that it is cleaned up first
    // Where the connection the multi handle keeps goes (see Destination).
    std::string destination;
  };

  // The handles of one call. They go back to the pool only once Keep is
  // called; otherwise they are closed with whatever connection they hold.
  class Lease {
   public:
    // Idle handles that went to destination, else new ones.
    Lease(std::shared_ptr<Pool> pool, std::string destination) : pool_(std::move(pool)) {
      if (pool_) {
        if (std::optional<Handles> idle = pool_->Take(destination)) {
          handles_ = std::move(*idle);
          return;
        }
      }
      handles_.multi = NewMulti();
      handles_.easy.reset(curl_easy_init());
      handles_.destination = std::move(destination);
    }
    ~Lease() {
      if (pool_ && keep_) pool_->Put(std::move(handles_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    bool ok() const { return handles_.multi && handles_.easy; }
    CURLM* multi() const { return handles_.multi.get(); }
    CURL* easy() const { return handles_.easy.get(); }

    // The chain goes on to destination. When that is another place, a new
    // multi handle takes over, and the old one closes the connection it
    // kept. False when there is no new one to be had.
    bool GoTo(std::string destination) {
      if (destination == handles_.destination) return true;
      handles_.multi = NewMulti();
      handles_.destination = std::move(destination);
      return handles_.multi != nullptr;
    }

    // The call ended well: its connection may serve another.
    void Keep() { keep_ = true; }

   private:
    static MultiPtr NewMulti() {
      MultiPtr m(curl_multi_init());
      if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, 1L);
      return m;
    }

    std::shared_ptr<Pool> pool_;  // null: nothing is kept
    Handles handles_;
    bool keep_ = false;
  };

  explicit Pool(size_t max_idle) : max_idle_(max_idle) {}

 private:
  // The handles that went to destination last, or none.
  std::optional<Handles> Take(std::string_view destination) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->destination == destination) {
        Handles h = std::move(*it);
        idle_.erase(std::next(it).base());
        return h;
      }
    }
    return std::nullopt;
  }

  // Keeps h, closing the handles idle longest when there are too many.
  void Put(Handles h) {
    std::vector<Handles> closed;  // closed once the lock is given up
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(h));
    while (idle_.size() > max_idle_) {
      closed.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  const size_t max_idle_;
  std::mutex mu_;
  std::deque<Handles> idle_;  // the most recently used last
};

HttpClient::HttpClient(Options options) : options_(options) {
  if (options_.max_idle_connections > 0) {
    pool_ = std::make_shared<Pool>(options_.max_idle_connections);
  }
}

Result<HttpResponse> HttpClient::Do(const Context& parent, const HttpRequest& req) const {
  // Errors name the method asked for and the address of the request at hand.
  const std::string method_word = MethodWord(req.method);
  auto op = [&](std::string_view url) { return fmt::format("{} \"{}\"", method_word, url); };
  auto fail = [&](const Error& cause) { return Fail(Wrap(cause, op(req.url))); };

  Context ctx = parent;
  CancelFunc cancel_timeout;
  if (options_.timeout) std::tie(ctx, cancel_timeout) = WithTimeout(parent, *options_.timeout);
  ScopeGuard cancel_on_exit([&cancel_timeout] { cancel_timeout(); });

  if (auto err = ctx.Err()) return fail(*err);

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return fail(Error(fmt::format("net/http: invalid method \"{}\"", method)));
  for (const auto& f : req.headers) {
    if (!IsToken(f.name)) {
      return fail(Error(fmt::format("net/http: invalid header field name \"{}\"", f.name)));
    }
    if (!IsFieldValue(f.value)) {
      return fail(Error(fmt::format("net/http: invalid header field value for \"{}\"", f.name)));
    }
  }
  if (!IsFieldValue(req.user_agent)) {
    return fail(Error("net/http: invalid header field value for \"User-Agent\""));
  }

  if (Status st = HttpGlobalInit(); !st) return fail(st.error());

  // One pair of handles for the whole chain, so that a redirect to the same
  // server goes over the same connection.
  Pool::Lease lease(pool_, Destination(req, req.url));
  if (!lease.ok()) return fail(Error("libcurl: cannot make a transfer handle"));

  Hop hop{
      .method = method,
      .url = req.url,
      .headers = req.headers,
      .body = req.body,
      .basic_auth = req.basic_auth,
  };
  // Where credentials may go. Over a unix socket every request goes to the
  // same peer, whatever host the URL names, so no redirect leaves it.
  const std::optional<Origin> origin = OriginOf(req.url);
  const bool on_socket = !req.unix_socket.empty();
  const int max_redirects = std::max(req.max_redirects, 0);
  for (int followed = 0;; ++followed) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, op(hop.url)));
    Transfer t{.req = req};
    std::string next;
    if (Status st = Exchange(ctx, lease.multi(), lease.easy(), req, hop, op(hop.url), t, next);
        !st) {
      return Fail(st.error());
    }
    if (next.empty()) {
      // A cut body was left unread: its connection is not fit for another
      // request.
      if (!t.resp.cut) lease.Keep();
      return std::move(t.resp);
    }

    if (followed == max_redirects) {
      return Fail(
          Wrap(Error::WithPayload(fmt::format("stopped after {} redirects", followed),
                                  HttpTransportError{.curl_code = CURLE_TOO_MANY_REDIRECTS}),
               op(next)));
    }
    std::optional<Origin> to = OriginOf(next);
    if (!to || !(HeaderNameEqual(to->scheme, "http") || HeaderNameEqual(to->scheme, "https"))) {
      return Fail(Wrap(Error::WithPayload(
                           fmt::format("unsupported protocol scheme \"{}\"", to ? to->scheme : ""),
                           HttpTransportError{.curl_code = CURLE_UNSUPPORTED_PROTOCOL}),
                       op(next)));
    }
    if (req.check_redirect) {
      if (Status st = req.check_redirect(next); !st) return Fail(st.error());
    }
    // 301, 302 and 303 go on as GET without the body (HEAD stays HEAD); 307
    // and 308 repeat the request as it was.
    if (int s = t.resp.status; s == 301 || s == 302 || s == 303) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      for (std::string_view name : kBodyHeaders) hop.headers.Remove(name);
    }
    // Once dropped, credentials stay dropped, even if the chain comes back.
    if (!on_socket && !(origin && SameOrigin(*origin, *to))) {
      for (std::string_view name : kCredentialHeaders) hop.headers.Remove(name);
      hop.basic_auth.reset();
    }
    if (!lease.GoTo(Destination(req, next))) {
      return Fail(Wrap(Error("libcurl: cannot make a multi handle"), op(next)));
    }
    hop.url = std::move(next);
  }
}

}  // namespace zumro::base
