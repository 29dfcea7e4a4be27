/*
 * Checks the spelling of the refresh-token key and how Open picks a credential store when no
 * session bus answers. The fixture points the bus address into its own temporary folder, so the
 * cases do not reach the keyring of whoever runs them. An automatic choice must then end at the
 * file, while an explicit request for the keyring still yields a keyring store, whose calls fail.
 */
#include "creds/store.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "creds/file_store.h"
#include "creds/keyring.h"

namespace zumro::creds {
namespace {

using std::chrono_literals::operator""s;

TEST(RefreshTokenKeyTest, PrefixesTheAddress) {
  EXPECT_EQ(RefreshTokenKey("a@example.com"), "api-refresh-token:a@example.com");
}

// Without a session bus (an ssh session, a server) no keyring answers, and
// the automatic choice is the file. The keyring cases proper run on buses of
// their own (keyring_bed/).
class NoSessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.Join("no-bus")).c_str(), 1);
  }

  base::testing::TempDir dir_{"zumro-creds-"};
};

TEST_F(NoSessionBusTest, OpenChoosesByKindAndProbe) {
  const std::string path = dir_.Join("credentials.json");
  struct Case {
    std::string kind;
    std::string want;
  };
  // The empty and the unknown kind both take the automatic path; "keyring" is honoured even though
  // no bus answers.
  const Case cases[] = {
      {"file", "file"}, {"keyring", "keyring"}, {"", "file"}, {"somethingelse", "file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Store> store = Open(c.kind, path);
    // A dead bus must be noticed at once, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Kind(), c.want);
    if (auto* file = dynamic_cast<File*>(store.get())) {
      EXPECT_EQ(file->Path(), path);
    }
  }
}

TEST_F(NoSessionBusTest, KeyringCallsFailWithTheBusError) {
  EXPECT_FALSE(KeyringAvailable());
  EXPECT_FALSE(KeyringWritable());
  std::unique_ptr<Store> store = Open("keyring", dir_.Join("credentials.json"));
  auto got = store->Get("a@example.com");
  ASSERT_FALSE(got);
  // Neither a missing password nor a timeout may be reported here, since the bus itself failed.
  EXPECT_FALSE(base::Is(got.error(), kErrNoSavedPassword)) << got.error().Text();
  EXPECT_FALSE(base::Is(got.error(), kErrKeyringTimeout)) << got.error().Text();
  EXPECT_FALSE(store->Set("a@example.com", base::Secret("pw")));
  EXPECT_FALSE(store->Delete("a@example.com"));
}

}  // namespace
}  // namespace zumro::creds
