// A new signing identity in one step: a fresh P-256 key and a self-signed version 3 end-entity
// certificate for signing (digitalSignature and contentCommitment, not a CA), valid ten years.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/identity/signing_identity.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::uint64_t kCreatedCertificateLifetime = 315360000;  // 3650 days

// Validates the trimmed inputs, makes the key and certificate and runs the key test; stores
// nothing. `now` is the certificate's notBefore in seconds since the Unix epoch.
Result<SigningIdentity> identity_create_body(std::string_view name, std::string_view organisation,
                                             std::string_view email);
Result<SigningIdentity> identity_create_body_at(std::string_view name,
                                                std::string_view organisation,
                                                std::string_view email, std::int64_t now);

// "YYYYMMDDHHMMSSZ"; years outside 1970..9999 are refused.
Result<std::string> generalized_time(std::int64_t seconds);

}  // namespace torvane
