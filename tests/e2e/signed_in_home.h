// What the end-to-end tests of the account commands share: a home in which
// the built program is signed in to the account service's stand-in, and the
// program's environment with a test's own entries.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/testing.h"
#include "config/settings.h"
#include "paths/dirs.h"

namespace zumro::e2e {

// Makes the roots of home and saves a login there: the settings name the
// account, the service's base, the credentials file as the store and the
// mount folder (when given); the credentials file (mode 0600) holds the
// password. Fails the test when a file cannot be written.
inline void SaveFileLogin(const std::string& home, const std::string& email,
                          const std::string& password, const std::string& api_url,
                          const std::string& mount_point = "") {
  const paths::Dirs dirs = paths::Under(home);
  ASSERT_TRUE(dirs.Ensure());
  config::Settings s = config::Defaults();
  s.email = email;
  s.api_url = api_url;
  s.credential_store = "file";
  s.mount_point = mount_point;
  ASSERT_TRUE(config::Save(dirs.SettingsFile(), s));
  base::testing::WriteFileOrDie(dirs.CredentialsFile(),
                                std::string(R"({")") + email + R"(":")" + password + R"("})");
  ::chmod(dirs.CredentialsFile().c_str(), 0600);
}

// env with the entries of extra ("K=V"), each replacing one of the same name.
inline std::vector<std::string> WithEntries(std::vector<std::string> env,
                                            std::vector<std::string> extra) {
  for (auto& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(std::move(e));
  }
  return env;
}

}  // namespace zumro::e2e
