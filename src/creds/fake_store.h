// An in-memory credential store for tests, with failures on request.
//
// Stores made by one FakeStores share one map per kind, so a test can see what
// the code under test stored and hand it Open-like factories:
//
//   auto stores = std::make_shared<creds::FakeStores>();
//   deps.open_store = stores->Opener();
//   stores->keyring_fails = true;        // the keyring refuses every Set
//   EXPECT_EQ(stores->Values(creds::kKindFile).at("a@x"), "pw");
//
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "creds/store.h"

namespace zumro::creds {

class FakeStores : public std::enable_shared_from_this<FakeStores> {
 public:
  // Which kind "" opens (the automatic choice).
  std::string automatic_kind{kKindKeyring};
  // Set and Get of a kind fail (with an error of their own) when listed here.
  bool keyring_fails = false;
  bool file_fails = false;
  // When not empty, Delete of every kind fails with this text.
  std::string delete_error;

  // A factory with the signature of creds::Open; every kind it is asked for
  // (the empty one included) is remembered in Opened().
  std::function<std::unique_ptr<Store>(std::string_view, std::string_view)> Opener();

  std::map<std::string, std::string> Values(std::string_view kind) const;
  void Put(std::string_view kind, const std::string& key, const std::string& value);
  std::vector<std::string> Opened() const;

 private:
  friend class FakeStore;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> values_;
  std::vector<std::string> opened_;
};

}  // namespace zumro::creds
