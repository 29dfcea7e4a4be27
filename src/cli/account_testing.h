// Helpers of this module's tests of the account commands: the account
// service's stand-in with one account, a session signed in to it with its
// password, and local times shown in UTC.
//
// Thread-safe as the stand-in is; a fixture belongs to its test.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "testbed/account_service.h"

namespace zumro::cli::testing {

inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kPassword[] = "pw-ann";

class SignedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    session_ = Session();
  }

  // A session of kEmail that signs in with password; no two-step code hook.
  std::unique_ptr<apiv2::Session> Session(std::string password = kPassword) const {
    return std::make_unique<apiv2::Session>(apiv2::SessionConfig{
        .client = apiv2::New(service_.BaseURL()),
        .email = kEmail,
        .password = [password]() -> base::Result<base::Secret> { return base::Secret(password); },
    });
  }

  const base::Context ctx_ = base::Context::Background();
  testbed::AccountService service_;
  std::unique_ptr<apiv2::Session> session_;
};

}  // namespace zumro::cli::testing
