// The keyring store against real session buses. keyring_env.sh runs this
// program once per bus, naming the bus in ZUMRO_KEYRING_BED and choosing the
// suite of that bus with --gtest_filter:
//   keyring  RealKeyringTest: gnome-keyring, its "login" collection unlocked
//   prompt   LockedKeyringTest: the same behind an X server, where an unlock
//            prompt waits for an answer that never comes
//   empty    NoCollectionTest: gnome-keyring without any keyring of the user's
//   none     NoSecretServiceTest: a bus on which no keyring can be started
//   silent   SilentKeyringTest: a Secret Service that never replies
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"
#include "creds/file_store.h"
#include "creds/keyring.h"
#include "creds/store.h"

// POSIX leaves the declaration of environ to the program; SecretTool copies the array for its
// child process.
extern char** environ;

namespace zumro::creds {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// D-Bus object path of the collection that LockLogin locks and that the item paths are checked
// against.
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";

// A fixture for the cases of one bus; they fail outright anywhere else.
class BedTest : public ::testing::Test {
 protected:
  explicit BedTest(std::string bed) : bed_(std::move(bed)) {}
  // A fatal failure in SetUp keeps gtest from running the test body, so a case started on the
  // wrong bus never touches the keyring there. The null check has to come first, since a null
  // pointer cannot be compared with a std::string.
  void SetUp() override {
    const char* bed = std::getenv("ZUMRO_KEYRING_BED");
    ASSERT_TRUE(bed != nullptr && bed == bed_)
        << "run through keyring_env.sh (this case needs the bus \"" << bed_ << "\")";
  }
  // Lies in this fixture's own directory. gtest builds a new fixture for each case, so stores
  // opened within one case share the file and other cases do not see it.
  std::string CredentialsPath() const { return dir_.Join("credentials.json"); }

  const std::string bed_;
  base::testing::TempDir dir_{"zumro-keyring-"};
};

// Seconds since start, for the messages of time checks.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// False for a stored value and also for any other failure, so a timeout or bus error does not pass
// as an absent key.
bool IsNoSavedPassword(const base::Result<base::Secret>& r) {
  return !r && base::Is(r.error(), kErrNoSavedPassword);
}

// --- Other programs -----------------------------------------------------------

// Runs secret-tool with this process's environment (and so its bus); the
// value, when given, goes to its standard input.
base::Result<base::RunOutput> SecretTool(const std::vector<std::string>& args,
                                         const std::string& input = "") {
  // Both a missing secret-tool and a failure to run it come back in the Result; nothing is
  // recorded with gtest here, so the callers have to check.
  const char* path = std::getenv("PATH");
  base::Result<std::string> tool = base::LookPath("secret-tool", path != nullptr ? path : "");
  if (!tool) return base::Fail(tool.error());
  // The shell sees values only as quoted positional parameters, so spaces and quotes in them stay
  // intact. $0 is "sh", $1 the input, $2 the tool, and the arguments start at $3: the six of a
  // "store" call become $3 to $8. printf %s adds no newline, so the stored secret is exactly the
  // input. The pipeline's exit status is that of its last command, secret-tool.
  std::string command = "printf %s \"$1\" | \"$2\"";
  for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 3) + "\"";
  std::vector<std::string> argv{"/bin/sh", "-c", command, "sh", input, *tool};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  return base::Run(ctx, argv, env);
}

// What libsecret itself finds of one key's items, in every collection.
struct FoundItem {
  std::string path;
  std::string label;
  // Stays empty when the item carries no loaded secret, so this looks the same as a stored empty
  // value.
  std::string secret;
  std::map<std::string, std::string> attributes;
};

// Asks libsecret directly instead of going through Keyring, which makes it an independent check of
// what Keyring stored. The search needs the two attributes to match but does not exclude items
// that have more, so an unwanted extra attribute shows up in the result. A failed connection or
// search is recorded as a test failure; the empty vector returned then cannot let a "nothing left"
// check pass unnoticed.
std::vector<FoundItem> FindItems(const std::string& key) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  EXPECT_NE(service, nullptr) << (err ? err->message : "");
  if (service == nullptr) return {};
  // The table has no destroy functions and only borrows its strings, so key must outlive it. The
  // search is synchronous, and the table can go as soon as it returns.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("Zumro Drive"));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(key.c_str()));
  // SECRET_SEARCH_ALL asks for every match instead of just the first; without it a duplicate item
  // would escape the checks for exactly one. SECRET_SEARCH_LOAD_SECRETS is what gives
  // secret_item_get_secret something to return below.
  GList* items = secret_service_search_sync(
      service, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  g_hash_table_unref(attrs);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  std::vector<FoundItem> found;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    FoundItem f;
    f.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    gchar* label = secret_item_get_label(item);
    f.label = label;
    g_free(label);
    // Null when no secret was loaded; otherwise a reference that has to be released here.
    if (SecretValue* v = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* data = secret_value_get(v, &n);
      // Copied by length, so the bytes do not depend on a terminator.
      f.secret.assign(data, n);
      secret_value_unref(v);
    }
    // The table is ours to release, and its strings go with it, so they are copied into the map
    // first.
    GHashTable* a = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      f.attributes[static_cast<char*>(k)] = static_cast<char*>(v);
    }
    g_hash_table_unref(a);
    found.push_back(std::move(f));
  }
  // Frees the list and drops the reference held on each item.
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return found;
}

// --- A real keyring --------------------------------------------------------------

class RealKeyringTest : public BedTest {
 protected:
  RealKeyringTest() : BedTest("keyring") {}
};

// Every Set in the loop after the first overwrites the previous value, so the loop covers
// replacement as well as the round trip. The empty string is included because a stored empty value
// must be read back as a success, not as kErrNoSavedPassword.
TEST_F(RealKeyringTest, SetGetDelete) {
  Keyring keyring;
  EXPECT_EQ(keyring.Kind(), "keyring");
  const std::string email = "set-get@example.com";
  EXPECT_TRUE(IsNoSavedPassword(keyring.Get(email)));

  for (const std::string value : {"first", "ünïcødé €", "line\nbreak and \"quotes\"", ""}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(keyring.Set(email, base::Secret(value)));
    auto got = keyring.Get(email);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Reveal(), value);
  }
  // This key contains the whole e-mail address behind a prefix, so it would be lost if Delete
  // matched anything looser than the exact key.
  ASSERT_TRUE(keyring.Set(RefreshTokenKey(email), base::Secret("token")));

  ASSERT_TRUE(keyring.Delete(email));
  EXPECT_TRUE(IsNoSavedPassword(keyring.Get(email)));
  // The other key is untouched, and deleting again is no failure.
  EXPECT_EQ(keyring.Get(RefreshTokenKey(email))->Reveal(), "token");
  ASSERT_TRUE(keyring.Delete(email));
  ASSERT_TRUE(keyring.Delete(RefreshTokenKey(email)));
  EXPECT_TRUE(FindItems(email).empty());
}

TEST_F(RealKeyringTest, ItemHasExactlyTheTwoAttributesInTheLoginCollection) {
  const std::string email = "scheme@example.com";
  ASSERT_TRUE(Keyring().Set(email, base::Secret("pw")));
  std::vector<FoundItem> items = FindItems(email);
  ASSERT_EQ(items.size(), 1u);
  // The added slash demands an item inside the collection; a path under a sibling such as
  // ".../login2/1" would not match.
  EXPECT_THAT(items[0].path, StartsWith(std::string(kLogin) + "/"));
  EXPECT_EQ(items[0].label, "Password for 'scheme@example.com' on 'Zumro Drive'");
  // (gnome-keyring keeps no content type of its own: it answers "text/plain"
  // whatever was stored, so the one sent cannot be seen here.)
  EXPECT_EQ(items[0].secret, "pw");
  // gnome-keyring reports the generic item type as "xdg:schema" once it has
  // read the collection back from its file; a schema of our own would show
  // under its own name.
  std::map<std::string, std::string> attributes = items[0].attributes;
  // Only the generic value is dropped. Any other schema name stays in the map and makes the
  // comparison below fail.
  if (auto it = attributes.find("xdg:schema");
      it != attributes.end() && it->second == "org.freedesktop.Secret.Generic") {
    attributes.erase(it);
  }
  EXPECT_EQ(attributes,
            (std::map<std::string, std::string>{{"service", "Zumro Drive"}, {"username", email}}));
  ASSERT_TRUE(Keyring().Delete(email));
}

// Set must find the foreign item by its two attributes alone, since its label differs from the one
// Keyring writes. A single item afterwards shows that it was replaced and not joined by a second
// one, and the secret-tool lookup shows that the other program can still read it.
TEST_F(RealKeyringTest, ReplacesTheItemAnotherProgramMade) {
  const std::string email = "other-program@example.com";
  auto stored =
      SecretTool({"store", "--label=Made elsewhere", "service", "Zumro Drive", "username", email},
                 "old password");
  ASSERT_TRUE(stored && stored->status.Success())
      << base::testing::ResultText(stored) << (stored ? stored->stderr_data : "");

  Keyring keyring;
  auto got = keyring.Get(email);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Reveal(), "old password");

  ASSERT_TRUE(keyring.Set(email, base::Secret("new password")));
  std::vector<FoundItem> items = FindItems(email);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "new password");
  auto looked_up = SecretTool({"lookup", "service", "Zumro Drive", "username", email});
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->stdout_data, "new password");

  ASSERT_TRUE(keyring.Delete(email));
  EXPECT_TRUE(FindItems(email).empty());
}

TEST_F(RealKeyringTest, ProbesAnswerAndOpenChoosesTheKeyring) {
  EXPECT_TRUE(KeyringAvailable());
  EXPECT_TRUE(KeyringWritable());
  // The write probe leaves nothing behind.
  EXPECT_TRUE(FindItems(std::string(kProbeKey)).empty());

  // "keyring" is taken at its word, while "" and "anything" get the keyring only because the probe
  // succeeds on this bus.
  for (const char* kind : {"", "keyring", "anything"}) {
    EXPECT_EQ(Open(kind, CredentialsPath())->Kind(), "keyring") << kind;
  }
  EXPECT_EQ(Open("file", CredentialsPath())->Kind(), "file");
}

TEST_F(RealKeyringTest, CallsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own slot without a lock and no slot
  // moves. The threads leave text here instead of using ASSERT, which would only return from the
  // lambda.
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this block ends, so failures is complete before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, &failures] {
        const std::string key = "thread" + std::to_string(i) + "@example.com";
        const base::Secret value("pw" + std::to_string(i));
        Keyring keyring;
        // The chain stops at the first step that fails, so a slot names that step; a full pass
        // deletes the key again.
        if (auto st = keyring.Set(key, value); !st) {
          failures[i] = "set: " + st.error().Text();
        } else if (auto got = keyring.Get(key); !got || *got != value) {
          failures[i] = "get: " + base::testing::ResultText(got);
        } else if (auto del = keyring.Delete(key); !del) {
          failures[i] = "delete: " + del.error().Text();
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << i;
}

// --- A prompt nobody answers ------------------------------------------------------

class LockedKeyringTest : public BedTest {
 protected:
  LockedKeyringTest() : BedTest("prompt") {}
};

// Returns void because ASSERT macros can only be used in functions that return nothing.
void LockLogin() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* login = secret_collection_new_for_dbus_path_sync(
      service, kLogin, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr) << (err ? err->message : "");
  // A one-element list on the stack, which saves an allocation; it must not be passed to
  // g_list_free.
  GList objects{login, nullptr, nullptr};
  // Answers how many objects were locked, so 1 means that the login collection itself was.
  const gint n = secret_service_lock_sync(service, &objects, nullptr, nullptr, &err);
  EXPECT_EQ(n, 1) << (err ? err->message : "");
  g_object_unref(login);
  g_object_unref(service);
}

// keyring_env.sh also checks that the program ends promptly after this case,
// with the abandoned calls still waiting on their prompts.
TEST_F(LockedKeyringTest, UnansweredUnlockPromptTimesOut) {
  const std::string email = "locked@example.com";
  // Has to run while the collection is still unlocked. After LockLogin the read needs an unlock,
  // and so waits on the prompt.
  ASSERT_TRUE(Keyring().Set(email, base::Secret("pw")));
  LockLogin();

  auto start = Clock::now();
  auto got = Keyring().Get(email);
  const double took = Since(start);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrKeyringTimeout)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "the OS keyring did not answer");
  // The default call limit is 10 s; the bound sits slightly below it to allow for rounding.
  EXPECT_GE(took, 9.9);
  EXPECT_LT(took, 30.0) << "gave up at its limit, not on the prompt's";

  start = Clock::now();
  EXPECT_FALSE(KeyringAvailable());
  // The probe has its own 3 s limit, so it must end well before the 10 s of an ordinary call.
  EXPECT_LT(Since(start), 4.0);
}

// --- gnome-keyring without a keyring of the user's ----------------------------------

class NoCollectionTest : public BedTest {
 protected:
  NoCollectionTest() : BedTest("empty") {}
};

TEST_F(NoCollectionTest, DefaultAliasToNowhereIsNoKeyring) {
  // The clock spans three probes, two direct and one inside Open, yet the total must stay below
  // the 3 s limit of a single one. The keyring therefore has to be refused by an answer and not by
  // a timeout.
  auto start = Clock::now();
  EXPECT_FALSE(KeyringAvailable());
  EXPECT_FALSE(KeyringWritable());
  std::unique_ptr<Store> store = Open("", CredentialsPath());
  EXPECT_EQ(store->Kind(), "file");
  EXPECT_LT(Since(start), 3.0);

  auto got = Keyring().Get("a@example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the OS keyring has no default collection");
  EXPECT_FALSE(Keyring().Set("a@example.com", base::Secret("pw")));
}

// --- No Secret Service at all ------------------------------------------------------

class NoSecretServiceTest : public BedTest {
 protected:
  NoSecretServiceTest() : BedTest("none") {}
};

TEST_F(NoSecretServiceTest, FileStoreWithinThreeSeconds) {
  auto start = Clock::now();
  std::unique_ptr<Store> store = Open("", CredentialsPath());
  EXPECT_LT(Since(start), 3.0);
  ASSERT_EQ(store->Kind(), "file");
  // The cast to a reference throws on a wrong type, which is why Kind() is asserted first.
  EXPECT_EQ(dynamic_cast<File&>(*store).Path(), CredentialsPath());
  ASSERT_TRUE(store->Set("a@example.com", base::Secret("pw")));
  // Compares the whole file, so the format is pinned down to the absence of a trailing newline.
  EXPECT_EQ(base::testing::ReadFileOrEmpty(CredentialsPath()), R"({"a@example.com":"pw"})");

  EXPECT_FALSE(KeyringAvailable());
  EXPECT_FALSE(KeyringWritable());
}

// Open does not probe for an explicit "keyring", so the missing service first shows in the calls.
// The error must differ from kErrNoSavedPassword, or a caller would take a broken bus for a
// password never saved. Delete fails as well: an absent key is no failure only when a keyring is
// there to say so.
TEST_F(NoSecretServiceTest, ExplicitKeyringFailsWithTheBusError) {
  std::unique_ptr<Store> store = Open("keyring", CredentialsPath());
  ASSERT_EQ(store->Kind(), "keyring");
  auto got = store->Get("a@example.com");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("org.freedesktop.secrets"));
  EXPECT_FALSE(base::Is(got.error(), kErrNoSavedPassword));
  EXPECT_FALSE(store->Set("a@example.com", base::Secret("pw")));
  EXPECT_FALSE(store->Delete("a@example.com"));
}

// The bus daemon's own process id.
pid_t BusDaemonPid() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  EXPECT_NE(bus, nullptr) << (err ? err->message : "");
  if (bus == nullptr) return 0;
  // The daemon itself owns the name org.freedesktop.DBus, so asking for the process behind that
  // name yields the daemon's id.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.DBus"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  EXPECT_NE(reply, nullptr) << (err ? err->message : "");
  // Remains 0 when the call failed, which the caller must reject before using it.
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return static_cast<pid_t>(pid);
}

// Last in its run: the bus is gone afterwards.
TEST_F(NoSecretServiceTest, BusGoingAwayOnlyFailsTheCalls) {
  // Uses the bus once while it is still up, so that the later call meets a bus that was lost and
  // not one that was never there.
  ASSERT_FALSE(Keyring().Get("a@example.com"));
  const pid_t bus = BusDaemonPid();
  // Guards the kill: a pid of 0 would send the signal to this program's whole process group.
  ASSERT_GT(bus, 0);
  // Shared GDBus connections usually have exit-on-close set, which ends the process when the bus
  // disconnects. Surviving the wait below is therefore part of what is tested.
  ASSERT_EQ(::kill(bus, SIGTERM), 0);
  // Still here to see the next call fail.
  std::this_thread::sleep_for(500ms);
  auto got = Keyring().Get("a@example.com");
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), kErrNoSavedPassword));
}

// --- A Secret Service that never replies ----------------------------------------------

class SilentKeyringTest : public BedTest {
 protected:
  SilentKeyringTest() : BedTest("silent") {}
};

// Each probe is timed on its own clock. The lower bound of 2.9 s shows that it really waited for
// the silent service, the upper one that it stopped at the 3 s limit. KeyringWritable fits the
// same bounds because its clean-up delete, which has the longer call limit, follows only a
// successful write.
TEST_F(SilentKeyringTest, ProbesGiveUpAfterThreeSeconds) {
  auto start = Clock::now();
  EXPECT_FALSE(KeyringAvailable());
  EXPECT_GE(Since(start), 2.9);
  EXPECT_LT(Since(start), 4.0);

  start = Clock::now();
  EXPECT_EQ(Open("", CredentialsPath())->Kind(), "file");
  EXPECT_GE(Since(start), 2.9);
  EXPECT_LT(Since(start), 4.0);

  start = Clock::now();
  EXPECT_FALSE(KeyringWritable());
  EXPECT_GE(Since(start), 2.9);
  EXPECT_LT(Since(start), 4.0);
}

TEST_F(SilentKeyringTest, FileKindNeverAsksTheKeyring) {
  const auto start = Clock::now();
  EXPECT_EQ(Open("file", CredentialsPath())->Kind(), "file");
  // Far below the 3 s that a probe would cost on this bus.
  EXPECT_LT(Since(start), 0.5);
}

TEST_F(SilentKeyringTest, EveryCallEndsAtItsLimit) {
  // The two limits differ so that the checks can tell them apart: 0.29 s as the lower bound is out
  // of reach for a call that wrongly used the 100 ms probe limit.
  const KeyringLimits limits{.call = 300ms, .probe = 100ms};
  const auto start = Clock::now();
  std::unique_ptr<Store> store = Open("keyring", CredentialsPath(), limits);
  ASSERT_EQ(store->Kind(), "keyring");
  // A probe would take at least its 100 ms here, so this shows that Open made the store without
  // one.
  EXPECT_LT(Since(start), 0.1);

  auto check = [](const base::Error& err, Clock::time_point began) {
    EXPECT_TRUE(base::Is(err, kErrKeyringTimeout)) << err.Text();
    EXPECT_GE(Since(began), 0.29);
    EXPECT_LT(Since(began), 1.0);
  };
  auto began = Clock::now();
  auto got = store->Get("a@example.com");
  ASSERT_FALSE(got);
  check(got.error(), began);
  began = Clock::now();
  auto set = store->Set("a@example.com", base::Secret("pw"));
  ASSERT_FALSE(set);
  check(set.error(), began);
  began = Clock::now();
  auto del = store->Delete("a@example.com");
  ASSERT_FALSE(del);
  check(del.error(), began);

  began = Clock::now();
  EXPECT_FALSE(KeyringAvailable(limits));
  // With the default limits the probe would take 3 s, so this also shows that the limits passed in
  // are used.
  EXPECT_LT(Since(began), 0.5);
}

}  // namespace
}  // namespace zumro::creds
