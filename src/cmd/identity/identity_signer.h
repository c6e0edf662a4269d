// The device's signing identity as the signer of document signature blocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/identity/signing_identity.h"
#include "cmd/trust/signed_commands.h"
#include "util/error.h"

namespace torvane {

class IdentitySigner final : public CommandsSigner {
 public:
  explicit IdentitySigner(SharedIdentity identity) : identity_(std::move(identity)) {}

  Result<std::vector<std::string>> chain_der() const override;
  // A key that is loaded but fails to sign gives a text of its own rather than a bad block.
  Result<std::string> sign(std::string_view payload) const override;

 private:
  SharedIdentity identity_;
};

// The signer over require_signing_identity(); without a usable identity, kNoIdentityText.
Result<std::unique_ptr<CommandsSigner>> require_identity_signer(IdentityState& state);

}  // namespace torvane
