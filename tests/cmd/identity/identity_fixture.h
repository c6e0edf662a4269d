// A scratch data folder, a fake credential store and a fresh identity cache for each test.
#pragma once

#include <gtest/gtest.h>

#include "cmd/identity/signing_identity.h"
#include "platform/keyring/keyring_fake.h"

namespace torvane::testing {

class IdentityTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    forget_signing_identity(identity);
  }
  void TearDown() override {
    forget_signing_identity(identity);
    KeyringTest::TearDown();
  }
  std::filesystem::path identity_file() const { return data_dir() / "signing_identity.json"; }

  IdentityState identity{data_folder(), keyring};
};

}  // namespace torvane::testing
