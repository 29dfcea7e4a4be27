// Uninstall with its data on the credential stores themselves: the owner-only
// file and the desktop keyring of a private session bus (desktop_session.sh
// --keyring runs this program on one), with the account-service stand-in whose device
// session the uninstall ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/fake_backend.h"
#include "base/testing.h"
#include "creds/store.h"
#include "logging/memory_writer.h"
#include "testbed/account_service.h"

namespace zumro::agent {
namespace {

using ::testing::ElementsAre;

constexpr char kEmail[] = "ann@x.example";

// Plays one scenario for each kind of store: sign in, put a refresh token beside the password,
// mount, uninstall with the data. Afterwards it looks at the store and at the account service
// directly, not only at what Uninstall reports.
TEST(UninstallKeyringTest, RemoveDataEmptiesEitherStoreAndEndsTheDeviceSession) {
  const char* session = std::getenv("ZUMRO_DESKTOP_SESSION");
  // The null check comes first because a string_view must not be built from a null pointer. A run
  // without the keyring session fails here instead of passing unnoticed.
  ASSERT_TRUE(session != nullptr && std::string_view(session).find("keyring") != std::string::npos)
      << "run through desktop_session.sh --keyring (it needs a session bus with a keyring)";
  for (std::string_view kind : {creds::kKindFile, creds::kKindKeyring}) {
    SCOPED_TRACE(std::string(kind));
    base::testing::TempDir home("agent-keyring-");
    const paths::Dirs dirs = paths::Under(home.path());
    testbed::AccountService service;
    ASSERT_TRUE(service.Listen());
    service.AddAccount(kEmail, "api-pw");
    const testbed::AccountService::Issued issued = service.IssueTokens(kEmail);

    auto log = std::make_shared<logging::MemoryWriter>();
    auto backend = std::make_shared<FakeBackend>();
    Deps deps;
    deps.auth_url = "http://identity.test/v2.0";
    // Answers for whatever account it is given with fixed numbers, so the login needs no real
    // storage.
    deps.probe = [](const base::Context&, const std::string&, const zumro::Account&) {
      return base::Result<zumro::Info>(zumro::Info{1, 2, 3});
    };
    deps.credential_store = std::string(kind);
    deps.drive_backend = backend->Factory();
    auto made = Agent::New(dirs, logging::Logger(log, logging::Level::kDebug), deps);
    ASSERT_TRUE(made) << made.error().Text();
    Agent& a = **made;
    const base::Context ctx = base::Context::Background();
    ASSERT_TRUE(a.SaveLogin(ctx, kEmail, base::Secret("pw"), ""));
    // Had the agent settled on another store, the checks at the end would look into one that never
    // held the password.
    ASSERT_EQ(a.Settings().credential_store, kind);
    ASSERT_TRUE(a.UpdateSettings([&](config::Settings& s) { s.api_url = service.BaseURL(); }));
    auto store = creds::Open(kind, dirs.CredentialsFile());
    // The token is written straight into the store under the key for this address, in place of a
    // real sign-in at the service.
    ASSERT_TRUE(store->Set(creds::RefreshTokenKey(kEmail), base::Secret(issued.refresh_token)));
    // The report checked below begins with the drive being disconnected, so it has to be mounted
    // first.
    ASSERT_TRUE(a.Mount(ctx));

    auto [lines, st] = a.Uninstall(ctx, {.remove_data = true});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_THAT(lines, ElementsAre("Disconnected the drive", "Removed start at login",
                                   "Removed \"Copy Zumro link\" from the file manager",
                                   "Removed the saved password for " + std::string(kEmail)));
    // Asked of the service, since a token gone from the store says nothing about the session
    // there.
    EXPECT_EQ(service.ActiveSessions(kEmail), 0u);
    for (const std::string& key : {std::string(kEmail), creds::RefreshTokenKey(kEmail)}) {
      // The store is opened anew for each key, and the error must be kErrNoSavedPassword: a store
      // that merely fails to answer does not count as emptied.
      auto got = creds::Open(kind, dirs.CredentialsFile())->Get(key);
      ASSERT_FALSE(got) << key;
      EXPECT_TRUE(base::Is(got.error(), creds::kErrNoSavedPassword)) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace zumro::agent
