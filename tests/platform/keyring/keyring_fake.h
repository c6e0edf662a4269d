// A credential store for tests: an in-memory backend that can be told to hang, fail or hand back
// bytes that are not text, and a store over it with a short deadline and a switch-off flag of
// its own. Also points APPDATA at a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "core/data_folder.h"
#include "platform/keyring/credential_store.h"
#include "support/freed_blocks.h"
#include "support/temp_dir.h"

namespace torvane::testing {

class FakeBackend final : public CredentialBackend {
 public:
  // RefuseWrites: a write's worker ends without an answer (the store stays on), reads and
  // deletes work.
  enum class Mode { Normal, Hang, StoreError, BadEncoding, Throw, RefuseWrites };

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // Lets every hanging call go on (it then answers into the void).
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::map<std::string, std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    entries_[account] = secret;
  }
  bool has(const std::string& account) const { return entries().contains(account); }
  std::string at(const std::string& account) const { return entries().at(account); }

  BackendReply get(const std::string& service, const std::string& account, std::stop_token stop) override {
    return run(service, stop, [&]() -> BackendReply {
      auto it = entries_.find(account);
      if (it == entries_.end()) return {BackendStatus::NotFound, {}, {}};
      return {BackendStatus::Ok, it->second, {}};
    });
  }
  BackendReply set(const std::string& service, const std::string& account, const std::string& secret,
                   std::stop_token stop) override {
    return run(service, stop, [&]() -> BackendReply {
      if (mode_ == Mode::RefuseWrites) throw std::runtime_error("write refused");
      entries_[account] = secret;
      return {BackendStatus::Ok, {}, {}};
    });
  }
  BackendReply del(const std::string& service, const std::string& account, std::stop_token stop) override {
    return run(service, stop, [&]() -> BackendReply {
      if (entries_.erase(account) == 0) return {BackendStatus::NotFound, {}, {}};
      return {BackendStatus::Ok, {}, {}};
    });
  }

 private:
  template <class F>
  BackendReply run(const std::string& service, std::stop_token stop, F operation) {
    std::unique_lock lock(mutex_);
    ++calls_;
    EXPECT_EQ(service, "torvane");
    switch (mode_) {
      case Mode::Normal:
      case Mode::RefuseWrites:
        return operation();
      case Mode::Hang:
        // Hangs as a store that never answers, until released or the store goes.
        if (!wake_.wait(lock, stop, [&] { return released_; })) return {BackendStatus::StoreError, {}, "stopped"};
        return {BackendStatus::Ok, "late secret", {}};
      case Mode::StoreError:
        return {BackendStatus::StoreError, {}, "the collection is locked"};
      case Mode::BadEncoding:
        return {BackendStatus::BadEncoding, {}, "not UTF-8"};
      case Mode::Throw:
        throw std::runtime_error("worker died");
    }
    return {};
  }

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  Mode mode_ = Mode::Normal;
  bool released_ = false;
  int calls_ = 0;
  std::map<std::string, std::string> entries_;
};

// Switches a store off the way a store failure does; the backend then works again, but the
// store no longer asks it.
inline void switch_off(CredentialStore& store, FakeBackend& backend) {
  backend.set_mode(FakeBackend::Mode::StoreError);
  store.get("etapi-token");
  backend.set_mode(FakeBackend::Mode::Normal);
  ASSERT_TRUE(store.disabled());
}

// A fresh fake store for one test and a scratch APPDATA; puts the environment back after.
class KeyringTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds short_deadline{100};

  void SetUp() override {
    ::unsetenv("TORVANE_NO_KEYRING");
    ::setenv("APPDATA", appdata.path().c_str(), 1);
  }
  void TearDown() override {
    backend->release();
    ::unsetenv("TORVANE_NO_KEYRING");
    ::unsetenv("APPDATA");
  }

  // Runs `act` on a store over a fresh fake that holds `secret` under `account` (switched off
  // when `store_off`) while the freed blocks are watched for `secret`, and expects none held it.
  // The fake, whose own copy outlives the watch, is handed back for the checks after.
  std::shared_ptr<FakeBackend> expect_no_freed_copy(const std::string& secret, const std::string& account,
                                                    bool store_off,
                                                    const std::function<void(CredentialStore&)>& act) {
    auto fake = std::make_shared<FakeBackend>();
    fake->put(account, secret);
    CredentialStore store(fake, short_deadline);
    if (store_off) switch_off(store, *fake);
    FreedBlocksWatch watch(secret);
    act(store);
    EXPECT_EQ(watch.found(), 0u);
    return fake;
  }

  // The data folder that APPDATA names, and as the states take it.
  std::filesystem::path data_dir() const { return appdata.path() / "torvane"; }
  DataFolder data_folder() const { return DataFolder(data_dir()); }
  // Another store over the same backend, for an application the test builds; it has its own
  // switch-off flag.
  std::unique_ptr<CredentialStore> fake_store() const {
    return std::make_unique<CredentialStore>(backend, short_deadline);
  }

  TempDir appdata;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  CredentialStore keyring{backend, short_deadline};
};

// A credential store of the test's own, in memory, with the application's deadline. The
// session's keyring is one for every test that runs at once: an application over it that saves
// its settings (or deletes their token) would change what another test reads there. Only the
// tests of the Secret Service itself go to it (make_secret_service_store()).
inline std::unique_ptr<CredentialStore> private_credential_store() {
  return std::make_unique<CredentialStore>(std::make_shared<FakeBackend>(), kKeyringDeadline);
}

}  // namespace torvane::testing
