// A real OpenStack Swift on loopback for end-to-end tests, together with
// stand-ins for the identity service (API v2.0) and the older account API.
//
// SwiftBed::Start runs tests/testbed/swiftbed.py with Debian's
// /usr/bin/python3. The launcher makes a temporary folder, writes Swift's
// configuration and rings there, starts memcached and the proxy, account,
// container and object servers on loopback ports that no other run can get,
// starts the two stand-ins, and answers once a tempauth sign-in works (about
// two seconds). Every user is a tempauth user of the one account "storage"
// (AUTH_storage). Destroying the bed (or Stop) closes the launcher's stdin;
// the launcher then stops every server and removes its folder, and Stop
// waits for it. The servers die with the launcher, and the launcher ends when
// the test program does, however it ends.
//
// Swift takes seconds to start, so a test program starts it once:
// SharedSwiftBed() starts it on first use and stops it when the program
// exits. Such a program is registered with ctest as one test (zumro_bed_test
// in tests/testbed/CMakeLists.txt), not case by case: gtest_discover_tests
// would run each case in a process of its own and start Swift for each.
// Tests share the account, so each uses containers of its own names, and a
// test that changes a stand-in's settings resets them (ResetStandIns).
// SignInToSharedBed is a test's usual start in one call: the bed, the
// stand-ins reset, kAlice signed in, and the test's own container made fresh.
//
//   auto bed = testbed::SharedSwiftBed();
//   ASSERT_TRUE(bed) << bed.error().Text();
//   auto session = (*bed)->SignIn(testbed::kAlice);
//   ASSERT_TRUE(session) << session.error().Text();
//   ASSERT_TRUE((*bed)->CreateContainer(*session, "box", 1000));
//   auto put = (*bed)->PutObject(*session, "box", "a.txt", "hello!");
//   ... rclone with AUTH=(*bed)->AuthUrl() ...
//   (*bed)->SetIdentity({{"status", 503}});
//
// The stand-ins' settings (JSON objects merged into the current ones; JSON
// null clears one):
//   identity: "status" (fixed status of every sign-in), "body" (fixed body,
//     status 200 unless "status" says otherwise), "delay_ms", "catalog"
//     ("normal", "wrong_type_case", "empty_endpoints_first", "empty_token",
//     "empty_public_url"), "storage_url" (put in the catalog instead of the
//     proxy's, e.g. that of a throttling proxy in front of Swift).
//   older account API: "quota_raw" (the raw JSON text of "quota", "\"20 GB\""
//     by default; null leaves "quota" out), "token_status", "token_body",
//     "usage_status", "usage_body" (fixed answers of one call), "delay_ms".
// Their request logs are JSON arrays of {"method", "path" (with the query),
// "headers" (an object, names in lower case), "body"}.
//
// Thread-safe: every call may come from any thread; the stand-ins' settings
// are shared by every test of the program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"

namespace zumro::testbed {

struct BedUser {
  std::string email;
  std::string password;
};

// The users of SharedSwiftBed. The second has a "_" and a "+" in its name
// and form-reserved characters in its password.
inline const BedUser kAlice{"alice@example.com", "alice-pw-1"};
inline const BedUser kUnderscore{"under_score+tag@example.com", "p%w&d=1+2"};

// A tempauth token and the storage URL it is good for.
struct SwiftSession {
  std::string token;
  std::string storage_url;
};

class SwiftBed {
 public:
  // Starts a bed with these users (at least one). Passwords cannot hold white
  // space nor "%(" (limits of tempauth's configuration). Start from a thread
  // that lives as long as the bed, such as the test's main thread: the
  // launcher gets SIGTERM when the thread that started it ends.
  static base::Result<std::unique_ptr<SwiftBed>> Start(const std::vector<BedUser>& users);

  // Stops the bed and waits for the launcher (Stop).
  ~SwiftBed();
  SwiftBed(const SwiftBed&) = delete;
  SwiftBed& operator=(const SwiftBed&) = delete;

  // Closes the launcher's stdin and waits until it has stopped every server
  // and removed its folder. A launcher still running after 30 s, and any
  // server still running after the launcher, is killed and reported as an
  // error. Later calls return the same status.
  base::Result<base::ExitStatus> Stop();

  // Sends sig to the launcher alone, for tests of what happens when it dies.
  base::Status SignalLauncher(int sig);

  // "http://127.0.0.1:<port>" of the Swift proxy.
  const std::string& ProxyUrl() const { return proxy_url_; }
  // The account's storage URL, ProxyUrl() + "/v1/AUTH_storage".
  const std::string& StorageUrl() const { return storage_url_; }
  // The identity stand-in's auth URL, "http://127.0.0.1:<port>/v2.0".
  const std::string& AuthUrl() const { return auth_url_; }
  // The identity stand-in itself, "http://127.0.0.1:<port>".
  const std::string& IdentityUrl() const { return identity_url_; }
  // The older account API stand-in's base URL, "http://127.0.0.1:<port>".
  const std::string& LegacyUrl() const { return legacy_url_; }
  // The run's temporary folder (configuration, data, logs/).
  const std::string& Dir() const { return dir_; }
  const std::vector<BedUser>& Users() const { return users_; }
  // Process ids by name: "launcher", "memcached", "proxy", "account",
  // "container", "object".
  const std::map<std::string, pid_t>& Pids() const { return pids_; }

  // --- Swift, directly --------------------------------------------------

  // A tempauth sign-in at the proxy (GET /auth/v1.0).
  base::Result<SwiftSession> SignIn(const BedUser& user) const;

  // One request to session.storage_url + "/" + path (already escaped; empty
  // for the account) with the session's token. Any status is a result.
  base::Result<base::HttpResponse> SwiftRequest(const SwiftSession& session,
                                                std::string_view method, std::string_view path,
                                                base::HttpHeaders headers = {},
                                                std::string body = {}) const;

  // Creates the container (or updates it), with a byte quota when given.
  base::Status CreateContainer(const SwiftSession& session, std::string_view container,
                               std::optional<int64_t> quota_bytes = std::nullopt) const;
  // Uploads one object; the reply of any status (201, 413 over the quota).
  base::Result<base::HttpResponse> PutObject(const SwiftSession& session,
                                             std::string_view container, std::string_view object,
                                             std::string body) const;
  // The container's metadata reply (204 with X-Container-* headers, or 404).
  base::Result<base::HttpResponse> HeadContainer(const SwiftSession& session,
                                                 std::string_view container) const;
  // Deletes the container and every object in it; a missing one is fine.
  base::Status DeleteContainer(const SwiftSession& session, std::string_view container) const;

  // --- the stand-ins ----------------------------------------------------

  base::Status SetIdentity(const base::Json& settings) const;
  base::Status SetLegacy(const base::Json& settings) const;
  base::Result<base::Json> IdentityLog() const;
  base::Result<base::Json> LegacyLog() const;
  // Both stand-ins back to their defaults, their logs emptied.
  base::Status ResetStandIns() const;

 private:
  SwiftBed(base::Process launcher, std::vector<BedUser> users);
  base::Result<base::HttpResponse> Call(base::HttpRequest req) const;
  base::Result<base::Json> Control(std::string_view method, std::string url,
                                   const base::Json* settings) const;

  std::vector<BedUser> users_;
  std::string proxy_url_, storage_url_, auth_url_, identity_url_, legacy_url_, dir_;
  std::map<std::string, pid_t> pids_;
  // The launcher's children by pid, with their start times (so that a pid
  // taken over by another process later is never signalled).
  std::map<pid_t, uint64_t> children_;
  base::HttpClient http_;

  std::mutex mu_;
  base::Process launcher_;
  std::optional<base::Result<base::ExitStatus>> stopped_;
};

// The test program's one bed, with kAlice and kUnderscore, started on the
// first call and stopped when the program exits. A failed start is kept and
// given to every caller.
base::Result<SwiftBed*> SharedSwiftBed();

// The shared bed and a tempauth session on it.
struct SharedBedSession {
  SwiftBed* bed = nullptr;
  SwiftSession session;
};

// How SignInToSharedBed leaves the test's own container.
enum class FreshContainer {
  kDeleted,  // gone with all it held, for the test (or the program) to make
  kCreated,  // deleted and created again, empty
};

// SharedSwiftBed with both stand-ins back at their defaults and kAlice
// signed in; with a container name, that container as fresh says.
base::Result<SharedBedSession> SignInToSharedBed(std::string_view container = {},
                                                 FreshContainer fresh = FreshContainer::kCreated);

}  // namespace zumro::testbed
