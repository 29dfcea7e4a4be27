// Helpers for the tests of this module only: a signed-in session against the
// account-service stand-in, and a scoped TZ for the texts that show local
// dates. Nothing outside a test program includes this file.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/errors.h"
#include "apiv2/session.h"
#include "base/fake_clock.h"
#include "base/timefmt.h"
#include "testbed/account_service.h"

namespace zumro::apiv2::testing {

inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kPassword[] = "pw-ann";

// The stand-in on a fake clock, with one account (kEmail, kPassword) that the
// sessions of Config sign in to with its password.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
  }

  // A session that signs in with password; no two-step code hook.
  SessionConfig Config(std::string password = kPassword) {
    return SessionConfig{
        .client = New(service_.BaseURL()),
        .email = kEmail,
        .password = [password]() -> base::Result<base::Secret> { return base::Secret(password); },
        .clock = &clock_,
    };
  }

  // The requests of one route, path relative to the base.
  std::vector<testbed::Request> Sent(std::string_view method, std::string_view path) const {
    return service_.Requests(method, path);
  }

  const base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  testbed::AccountService service_{clock_};
};

// The instant of an RFC 3339 text (a test failure when it does not read).
inline base::Time T(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// s n times over.
inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The sentence of an InvalidInput failure, "" for success, and a note for
// any other error.
template <class T>
std::string Sentence(const base::Result<T>& r) {
  if (r) return "";
  const auto* in = base::As<InvalidInput>(r.error());
  return in != nullptr ? in->sentence : "not an InvalidInput: " + r.error().Text();
}

// Sets TZ for one scope and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(std::string_view tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", std::string(tz).c_str(), 1);
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
  ~ScopedTZ() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace zumro::apiv2::testing
