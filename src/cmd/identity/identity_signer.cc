/*
 * Signs with the device's identity; a signer shares ownership of the one it was made with, so
 * chain and signatures still match after the cached identity is replaced.
 */
#include "cmd/identity/identity_signer.h"

namespace torvane {

Result<std::vector<std::string>> IdentitySigner::chain_der() const {
  std::vector<std::string> out;
  out.reserve(identity_->chain.size());
  // Keeps the identity's order, the signing key's own certificate first.
  for (const Certificate& certificate : identity_->chain) out.push_back(certificate.der());
  return out;
}

Result<std::string> IdentitySigner::sign(std::string_view payload) const {
  auto signature = sign_with_identity(*identity_, payload);
  if (!signature) {
    return fail("Could not sign the document's commands: " + signature.error().message);
  }
  return signature;
}

Result<std::unique_ptr<CommandsSigner>> require_identity_signer(IdentityState& state) {
  // A missing identity returns its error here, so identity_ is never null in a signer made below.
  auto identity = TV_TRY(require_signing_identity(state));
  return std::make_unique<IdentitySigner>(std::move(identity));
}

}  // namespace torvane
