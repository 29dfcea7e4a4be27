#include "testbed/swift_bed.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/url.h"

#ifndef ZUMRO_TESTBED_DIR
#error "ZUMRO_TESTBED_DIR must name the folder of swiftbed.py"
#endif

namespace zumro::testbed {
namespace {

using base::Fail;
using base::Json;
using std::chrono::steady_clock;

constexpr char kPython[] = "/usr/bin/python3";
// Generous: two runs at once on a loaded machine start in well under this.
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kStopTimeout = std::chrono::seconds(30);
// Limits a single HTTP request, both in the client's options and in the context that Call makes.
constexpr auto kCallTimeout = std::chrono::seconds(30);

// Built from nothing: just PATH and TMPDIR come from the caller's environment, and an empty value
// counts as unset, so other settings of the developer's shell do not reach the servers.
std::vector<std::string> LauncherEnv() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") +
                (path != nullptr && *path != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    env.push_back(std::string("TMPDIR=") + tmp);
  }
  env.push_back("LANG=C.UTF-8");
  // Nothing of Debian's Python or Swift gets rewritten by a test run.
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  return env;
}

// One line from fd (without its "\n"), waiting until the deadline.
base::Result<std::string> ReadLine(int fd, steady_clock::time_point deadline) {
  std::string data;
  char buf[4096];
  for (;;) {
    // Whatever was read behind the newline is dropped, which suits a launcher that says a single
    // line.
    if (auto nl = data.find('\n'); nl != std::string::npos) return data.substr(0, nl);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return Fail("no answer from the launcher in time");
    pollfd p{fd, POLLIN, 0};
    // The cast rounds down, so 1.9 ms counts as 1. The added millisecond lets poll last past the
    // deadline instead of waking just before it.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) return Fail(base::SysErr("poll", errno));
    // A timeout or an interrupting signal goes round again, where the deadline is checked.
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(base::SysErr("read", errno));
    }
    if (n == 0) return Fail("the launcher ended without a word");
    data.append(buf, static_cast<size_t>(n));
  }
}

// The start time (clock ticks after boot) of pid while it runs, nothing once
// it has ended (a zombie has ended).
std::optional<uint64_t> StartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ... starttime": comm may hold anything, so count
  // the fields behind its last ")"; starttime is the 22nd field.
  auto close = stat.rfind(')');
  // A process that is gone has no stat file; the string is then empty and ends here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  char state = 0;
  rest >> state;
  if (state == 'Z' || state == 0) return std::nullopt;
  // The state just read is field 3. The loop skips fields 4 to 21, so the next number is field 22.
  for (int i = 4; i < 22; ++i) rest >> field;
  uint64_t ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  return ticks;
}

// Puts ", " between the parts: "12" and "34" give "12, 34".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Turns a response into a Status: a failed request keeps its error with `what` in front, and a
// status outside ok becomes an error that quotes the body, where servers tend to explain
// themselves.
base::Status Expect(const base::Result<base::HttpResponse>& resp, std::string_view what,
                    std::initializer_list<int> ok) {
  if (!resp) return Fail(base::Wrap(resp.error(), what));
  for (int s : ok) {
    if (resp->status == s) return {};
  }
  return Fail(std::string(what) + ": HTTP " + std::to_string(resp->status) + ": " + resp->body);
}

}  // namespace

SwiftBed::SwiftBed(base::Process launcher, std::vector<BedUser> users)
    : users_(std::move(users)),
      http_(base::HttpClient::Options{.timeout = kCallTimeout}),
      launcher_(std::move(launcher)) {}

// Returns once the launcher has reported its servers. Everything after the spawn that goes wrong
// passes through the fail lambda, so no launcher stays behind.
base::Result<std::unique_ptr<SwiftBed>> SwiftBed::Start(const std::vector<BedUser>& users) {
  if (users.empty()) return Fail("start swift bed: no users");
  Json list = Json::array();
  for (const auto& u : users) list.push_back({{"user", u.email}, {"password", u.password}});
  auto users_json = base::EncodeJson(list);
  if (!users_json) return Fail(base::Wrap(users_json.error(), "start swift bed"));

  base::SpawnOptions opts;
  opts.argv = {kPython, std::string(ZUMRO_TESTBED_DIR) + "/swiftbed.py", "--users", *users_json};
  opts.env = LauncherEnv();
  // This pipe stays open while the bed lives; closing it is how Stop asks the launcher to end.
  opts.stdin_io = base::Stdio::Pipe();
  opts.stdout_io = base::Stdio::Pipe();
  opts.stderr_io = base::Stdio::Fd(STDERR_FILENO);
  // Its own group, so that a launcher that hangs can be killed with all it
  // started; SIGTERM when this program's starting thread ends lets it clean up.
  opts.new_process_group = true;
  opts.parent_death_signal = SIGTERM;
  auto proc = base::Spawn(opts);
  if (!proc) return Fail(base::Wrap(proc.error(), "start swift bed"));
  // From here on the bed owns the process, and destroying the bed stops it.
  std::unique_ptr<SwiftBed> bed(new SwiftBed(std::move(*proc), users));

  // Stops the launcher first, so that the error can also tell how it ended, for instance with
  // which exit status.
  auto fail = [&bed](const base::Error& err) -> base::Result<std::unique_ptr<SwiftBed>> {
    auto st = bed->Stop();
    std::string how = st ? "launcher " + st->String() : st.error().Text();
    return Fail(base::Wrap(err, "start swift bed (" + how + ")"));
  };
  auto line = ReadLine(bed->launcher_.StdoutPipe(), steady_clock::now() + kStartTimeout);
  if (!line) return fail(line.error());
  auto info = base::ParseJson(*line);
  if (!info) return fail(base::Wrap(info.error(), "launcher said " + *line));
  // The launcher reports a failure of its own as an object with an "error" member in place of the
  // URLs.
  if (info->contains("error")) return fail(base::Error(info->value("error", std::string())));

  base::JsonReader r(*info);
  r.Read("proxy_url", bed->proxy_url_)
      .Read("storage_url", bed->storage_url_)
      .Read("auth_url", bed->auth_url_)
      .Read("identity_url", bed->identity_url_)
      .Read("legacy_url", bed->legacy_url_)
      .Read("dir", bed->dir_)
      .ReadWith("pids", [&bed](const Json& v) -> base::Status {
        if (!v.is_object()) return Fail("pids: not an object");
        for (const auto& [name, pid] : v.items()) {
          if (!pid.is_number_integer()) return Fail("pids: " + name + " is not a number");
          bed->pids_[name] = pid.get<pid_t>();
          // The launcher is watched through launcher_ itself. For the others the start time is
          // kept beside the pid, so that Stop can recognise them; one that has already ended is
          // not recorded.
          if (name != "launcher") {
            if (auto t = StartTicks(pid.get<pid_t>())) bed->children_[pid.get<pid_t>()] = *t;
          }
        }
        return {};
      });
  if (!r.status()) return fail(base::Wrap(r.status().error(), "launcher said " + *line));
  if (bed->proxy_url_.empty() || bed->auth_url_.empty() || bed->legacy_url_.empty()) {
    return fail(base::Error("launcher said " + *line));
  }
  // Nothing more comes on stdout.
  bed->launcher_.CloseOutputPipes();
  return bed;
}

// After an explicit Stop this returns the stored result and does nothing more.
SwiftBed::~SwiftBed() { Stop(); }

// The mutex is held to the end, so a second caller waits and then gets the same stored result.
// Closing stdin is the one request to end that the launcher gets before the deadline; SIGKILL to
// its group follows after that.
base::Result<base::ExitStatus> SwiftBed::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return *stopped_;
  launcher_.CloseStdin();
  auto deadline = steady_clock::now() + kStopTimeout;
  base::Result<base::ExitStatus> status = Fail("not stopped");
  for (;;) {
    auto st = launcher_.TryWait();
    if (!st) {
      status = Fail(st.error());
      break;
    }
    // TryWait has three outcomes: an error, no status yet while the launcher runs, or its exit
    // status.
    if (*st) {
      status = **st;
      break;
    }
    if (steady_clock::now() > deadline) {
      launcher_.SignalGroup(SIGKILL);
      // Reaps the killed launcher. The result is an error even when the kill worked, since a bed
      // that hangs should not pass unnoticed.
      auto killed = launcher_.Wait();
      status =
          Fail("swift bed launcher did not stop within " + std::to_string(kStopTimeout.count()) +
               " s" + (killed ? " and was killed" : ""));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The launcher waits for everything it starts; a server still running is a
  // fault of the bed, reported and then ended. (The Swift servers leave the
  // launcher's process group: the group does not reach them.)
  std::vector<std::string> left;
  for (const auto& [pid, ticks] : children_) {
    // Pids are reused, so a matching pid alone proves nothing: a newer process has another start
    // time, and an ended one yields nothing. Either way the comparison fails and no unrelated
    // process is killed.
    if (StartTicks(pid) == ticks) {
      ::kill(pid, SIGKILL);
      left.push_back(std::to_string(pid));
    }
  }
  // An earlier error, such as the launcher's timeout, is kept rather than replaced by this one.
  if (!left.empty() && status) status = Fail("swift bed left processes running: " + Join(left));
  stopped_ = status;
  return status;
}

base::Status SwiftBed::SignalLauncher(int sig) {
  // Shares Stop's mutex, so a signal sent during Stop waits until that has finished.
  std::lock_guard lock(mu_);
  return launcher_.Signal(sig);
}

// Gives back whatever HTTP status arrives; callers that want particular ones pass the response to
// Expect.
base::Result<base::HttpResponse> SwiftBed::Call(base::HttpRequest req) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallTimeout);
  auto resp = http_.Do(ctx, req);
  cancel();
  return resp;
}

// Swift's v1 sign-in takes the user as "account:user", here with the account "storage", and
// answers in headers rather than in the body. The session's token and URL belong together and go
// into the later requests.
base::Result<SwiftSession> SwiftBed::SignIn(const BedUser& user) const {
  base::HttpRequest req{.method = "GET", .url = proxy_url_ + "/auth/v1.0"};
  req.headers.Add("X-Auth-User", "storage:" + user.email);
  req.headers.Add("X-Auth-Key", user.password);
  auto resp = Call(req);
  std::string what = "tempauth sign-in of " + user.email;
  if (auto st = Expect(resp, what, {200}); !st) return Fail(st.error());
  SwiftSession s{resp->Header("X-Auth-Token"), resp->Header("X-Storage-Url")};
  if (s.token.empty() || s.storage_url.empty()) return Fail(what + ": no token or storage URL");
  return s;
}

base::Result<base::HttpResponse> SwiftBed::SwiftRequest(const SwiftSession& session,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        base::HttpHeaders headers,
                                                        std::string body) const {
  base::HttpRequest req{.method = std::string(method), .url = session.storage_url};
  // An empty path addresses the account itself; otherwise path must already be escaped, as it is
  // appended unchanged.
  if (!path.empty()) req.url += "/" + std::string(path);
  req.headers = std::move(headers);
  // Added after the caller's headers, because the assignment above would have overwritten it.
  req.headers.Set("X-Auth-Token", session.token);
  req.body = std::move(body);
  return Call(std::move(req));
}

// Swift answers 201 for a new container and 202 for one that exists, so creating it twice
// succeeds. Without quota_bytes no quota header is sent.
base::Status SwiftBed::CreateContainer(const SwiftSession& session, std::string_view container,
                                       std::optional<int64_t> quota_bytes) const {
  base::HttpHeaders headers;
  if (quota_bytes) headers.Add("X-Container-Meta-Quota-Bytes", std::to_string(*quota_bytes));
  return Expect(SwiftRequest(session, "PUT", base::EscapePathSegment(container), headers),
                "create container " + std::string(container), {201, 202});
}

base::Result<base::HttpResponse> SwiftBed::PutObject(const SwiftSession& session,
                                                     std::string_view container,
                                                     std::string_view object,
                                                     std::string body) const {
  // The response comes back unjudged, so a test can look at a refusal, such as one over the quota,
  // as well as at success.
  return SwiftRequest(session, "PUT",
                      base::EscapePathSegment(container) + "/" + base::EscapePath(object), {},
                      std::move(body));
}

base::Result<base::HttpResponse> SwiftBed::HeadContainer(const SwiftSession& session,
                                                         std::string_view container) const {
  // A HEAD answer has no body; Swift puts the container's object count and bytes used in its
  // headers.
  return SwiftRequest(session, "HEAD", base::EscapePathSegment(container));
}

// Swift deletes empty containers only, so this lists the objects, deletes them and lists again
// until nothing is left. A listing holds a limited number of names, so a large container takes
// several rounds; the bound of 100 keeps a container that refills from holding up the test
// forever.
base::Status SwiftBed::DeleteContainer(const SwiftSession& session,
                                       std::string_view container) const {
  const std::string c = base::EscapePathSegment(container);
  const std::string what = "delete container " + std::string(container);
  for (int round = 0; round < 100; ++round) {
    auto list = SwiftRequest(session, "GET", c + "?format=json");
    if (auto st = Expect(list, what, {200, 204, 404}); !st) return st;
    // A container that does not exist counts as deleted, so callers need not check first.
    if (list->status == 404) return {};
    // 204 means no content, so there is no body to parse and the listing is taken as empty.
    auto names =
        list->status == 204 ? base::Result<Json>(Json::array()) : base::ParseJson(list->body);
    if (!names || !names->is_array()) return Fail(what + ": unreadable listing: " + list->body);
    if (names->empty()) {
      auto del = SwiftRequest(session, "DELETE", c);
      if (auto st = Expect(del, what, {204, 404, 409}); !st) return st;
      // 204 and 404 both mean that it is gone; 409 means that Swift still sees objects in it.
      if (del->status != 409) return {};
      continue;  // an object arrived meanwhile
    }
    for (const auto& entry : *names) {
      std::string name = entry.value("name", std::string());
      auto del = SwiftRequest(session, "DELETE", c + "/" + base::EscapePath(name));
      // A listing can name an object that has already gone, so 404 is as good as 204 here.
      if (auto st = Expect(del, what + ": object " + name, {204, 404}); !st) return st;
    }
  }
  return Fail(what + ": still not empty");
}

// Sends settings as a JSON body, or no body at all when the pointer is null, and accepts status
// 200 alone. The answer is parsed for POST requests too, although their callers look just at
// whether it worked.
base::Result<Json> SwiftBed::Control(std::string_view method, std::string url,
                                     const Json* settings) const {
  base::HttpRequest req{.method = std::string(method), .url = url};
  if (settings != nullptr) {
    auto body = base::EncodeJson(*settings);
    if (!body) return Fail(body.error());
    req.body = *body;
    req.headers.Add("Content-Type", "application/json");
  }
  auto resp = Call(req);
  if (auto st = Expect(resp, std::string(method) + " " + url, {200}); !st) return Fail(st.error());
  return base::ParseJson(resp->body);
}

base::Status SwiftBed::SetIdentity(const Json& settings) const {
  auto r = Control("POST", identity_url_ + "/_control/identity", &settings);
  if (!r) return Fail(r.error());
  return {};
}

base::Status SwiftBed::SetLegacy(const Json& settings) const {
  auto r = Control("POST", legacy_url_ + "/_control/legacy", &settings);
  if (!r) return Fail(r.error());
  return {};
}

// Reads with GET and sends no settings, unlike the reset, which is a request of its own.
base::Result<Json> SwiftBed::IdentityLog() const {
  return Control("GET", identity_url_ + "/_control/identity/log", nullptr);
}

base::Result<Json> SwiftBed::LegacyLog() const {
  return Control("GET", legacy_url_ + "/_control/legacy/log", nullptr);
}

base::Status SwiftBed::ResetStandIns() const {
  if (auto r = Control("POST", identity_url_ + "/_control/identity/reset", nullptr); !r) {
    return Fail(r.error());
  }
  if (auto r = Control("POST", legacy_url_ + "/_control/legacy/reset", nullptr); !r) {
    return Fail(r.error());
  }
  return {};
}

// The static is initialised once, on the first call, even with several threads calling. A failed
// start is kept as well: later calls return the same error without trying again. The pointer is
// borrowed and must not be deleted.
base::Result<SwiftBed*> SharedSwiftBed() {
  // Stopped by its destructor when the program exits.
  static base::Result<std::unique_ptr<SwiftBed>> bed = SwiftBed::Start({kAlice, kUnderscore});
  if (!bed) return Fail(bed.error());
  return bed->get();
}

base::Result<SharedBedSession> SignInToSharedBed(std::string_view container, FreshContainer fresh) {
  auto bed = SharedSwiftBed();
  if (!bed) return Fail(bed.error());
  if (auto st = (*bed)->ResetStandIns(); !st) {
    return Fail(base::Wrap(st.error(), "reset the stand-ins"));
  }
  auto session = (*bed)->SignIn(kAlice);
  if (!session) return Fail(base::Wrap(session.error(), "sign in as " + kAlice.email));
  if (!container.empty()) {
    const std::string name(container);
    // Deleted for either value of fresh; without kCreated the test starts with the container
    // absent.
    if (auto st = (*bed)->DeleteContainer(*session, name); !st) {
      return Fail(base::Wrap(st.error(), "delete container " + name));
    }
    if (fresh == FreshContainer::kCreated) {
      if (auto st = (*bed)->CreateContainer(*session, name); !st) {
        return Fail(base::Wrap(st.error(), "create container " + name));
      }
    }
  }
  // The session moves into the result, while the bed stays with the static in SharedSwiftBed.
  return SharedBedSession{*bed, *std::move(session)};
}

}  // namespace zumro::testbed
