// Whether a certificate's signature verifies under the key of a candidate issuer, asked for one
// signed certificate and many candidates. A chain may carry many certificates with the same
// name, and trying each one's key in turn costs a full signature check per candidate; here a
// key is checked at most once, and for an ECDSA signature the few P-256 keys that could have
// made it are recovered once, so every other P-256 candidate is ruled out without a check.
// The answers are exactly those of verify_with_certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/x509/certificate.h"

namespace torvane {

class LinkCheck {
 public:
  // `message` and `signature` are borrowed and must outlive the check.
  LinkCheck(std::string_view message, std::string_view signature);

  // verify_with_certificate(candidate, message, signature).
  bool verifies_with(const Certificate& candidate);

 private:
  // The uncompressed P-256 points whose ECDSA verification of the signature could succeed;
  // none when the signature is no ECDSA signature to recover from (every key is then tried).
  const std::optional<std::vector<std::string>>& recovered_points();

  std::string_view message_;
  std::string_view signature_;
  std::unordered_map<std::string, bool> verdict_by_key_;  // by subjectPublicKeyInfo
  std::size_t p256_keys_tried_ = 0;
  bool recovered_ = false;
  std::optional<std::vector<std::string>> points_;
};

}  // namespace torvane
