/*
 * Runs SavePassword over a table of store outcomes, with fakes standing in for the keyring and the
 * file, and checks the kind returned, the refusals reported and the value that ended up stored.
 */
#include "creds/save.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "creds/fake_store.h"

namespace zumro::creds {
namespace {

TEST(SavePasswordTest, FallsBackToTheFileOnlyFromTheAutomaticKeyring) {
  struct Case {
    std::string name;
    std::string chosen;
    bool keyring_fails;
    bool file_fails;
    std::string want_kind;  // empty: the save fails
    bool want_refusal;
  };
  const std::vector<Case> cases = {
      {"keyring takes it", "", false, false, "keyring", false},
      {"keyring refuses: the file", "", true, false, "file", true},
      {"both refuse", "", true, true, "", true},
      {"keyring chosen", "keyring", true, false, "", false},
      {"file chosen", "file", true, false, "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stores = std::make_shared<FakeStores>();
    stores->keyring_fails = c.keyring_fails;
    stores->file_fails = c.file_fails;
    int refusals = 0;
    auto kind = SavePassword(stores->Opener(), c.chosen, "/nowhere/credentials.json", "a@x",
                             base::Secret("pw"), [&](const base::Error&) { ++refusals; });
    // Checked before the branch on want_kind, so that failing saves are covered too: "both refuse"
    // must report the keyring's refusal once, while an explicitly chosen keyring that fails
    // reports none.
    EXPECT_EQ(refusals, c.want_refusal ? 1 : 0);
    if (c.want_kind.empty()) {
      EXPECT_FALSE(kind);
      continue;
    }
    ASSERT_TRUE(kind) << kind.error().Text();
    EXPECT_EQ(*kind, c.want_kind);
    EXPECT_EQ(stores->Values(c.want_kind).at("a@x"), "pw");
  }
}

}  // namespace
}  // namespace zumro::creds
