// The account-service stand-in (account_service.h) as a program of its own,
// for local demos of the whole program:
//
//   zumro-account-service --account ann@example.com:pw-1 [--quota BYTES]
//                         [--seed FILE]
//
// Serves on a loopback port of its own, prints one JSON line on standard
// output once it listens,
//
//   {"base_url": "http://127.0.0.1:<port>/v2"}
//
// and runs until SIGTERM, SIGINT or SIGHUP. Each --account adds an account
// (its password is everything after the first ":"); --quota sets the storage
// quota that every account reports (0 used); --seed reads the state the
// accounts start with (terms to accept, activity, other devices, badges)
// from a JSON file (account_seed.h).
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testbed/account_seed.h"
#include "testbed/account_service.h"

namespace {

int Usage(std::string_view why) {
  std::fprintf(stderr,
               "zumro-account-service: %.*s\n"
               "usage: zumro-account-service --account EMAIL:PASSWORD... [--quota BYTES]\n"
               "                             [--seed FILE]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> accounts;
  int64_t quota = 0;
  std::string seed_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--account") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return Usage("bad account " + value);
      accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (arg == "--quota") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), quota);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Usage("bad quota " + value);
      }
    } else if (arg == "--seed") {
      seed_file = value;
    } else {
      return Usage("unknown flag " + std::string(arg));
    }
  }
  if (accounts.empty()) return Usage("no account");

  // The signals that end it are taken by sigwait below, on every thread.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zumro::base::IgnoreSigpipe();

  zumro::testbed::AccountService service;
  for (const auto& [email, password] : accounts) {
    service.AddAccount(email, password);
    if (quota > 0) service.SetUsage(email, quota, 0);
  }
  if (!seed_file.empty()) {
    std::vector<std::string> emails;
    for (const auto& a : accounts) emails.push_back(a.first);
    const zumro::base::Status st = [&]() -> zumro::base::Status {
      auto text = zumro::base::ReadFile(seed_file);
      if (!text) return zumro::base::Fail(text.error());
      auto seed = zumro::base::ParseJson(*text);
      if (!seed) return zumro::base::Fail(seed.error());
      return zumro::testbed::SeedAccountService(service, *seed, emails);
    }();
    if (!st) {
      std::fprintf(stderr, "zumro-account-service: %s: %s\n", seed_file.c_str(),
                   st.error().Text().c_str());
      return 1;
    }
  }
  if (auto st = service.Listen(); !st) {
    std::fprintf(stderr, "zumro-account-service: %s\n", st.error().Text().c_str());
    return 1;
  }
  const std::string line =
      *zumro::base::EncodeJson(zumro::base::Json{{"base_url", service.BaseURL()}});
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  service.Stop();
  return 0;
}
