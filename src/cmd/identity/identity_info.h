// What the settings page is shown of a signing identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/identity/signing_identity.h"

namespace torvane {

struct IdentityInfo {
  std::string name;
  std::optional<std::string> organisation;
  std::optional<std::string> email;
  std::string fingerprint;
  std::optional<std::string> issuer;
  std::string key_type;  // "RSA" or "ECDSA P-256", from the key
  std::uint64_t expires_at = 0;
  std::string cert_pem;
  std::string cert;

  friend bool operator==(const IdentityInfo&, const IdentityInfo&) = default;
};

IdentityInfo identity_info_value(const SigningIdentity& identity);
// The nine members in their fixed order, compact.
std::string serialize_identity_info(const IdentityInfo& info);

// "-----BEGIN CERTIFICATE-----", the Base64 in lines of 64, "-----END CERTIFICATE-----",
// each line ending in a line feed.
std::string certificate_pem(std::string_view der);

}  // namespace torvane
