// ECDSA on P-256 with SHA-256 and the deterministic nonce of RFC 6979 (HMAC-DRBG over the key
// and the message digest). OpenSSL 3.0 offers no deterministic nonces, and reproducible
// signatures let tests pin certificates and signatures byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

// A P-256 private scalar, big-endian. Holders wipe it.
using P256Scalar = std::array<std::uint8_t, 32>;

// True when 1 <= d < n, the order of the base point.
bool p256_scalar_valid(const P256Scalar& d);

// The uncompressed point d·G: 0x04, X and Y (65 bytes).
Result<std::string> p256_public_point(const P256Scalar& d);

// The DER ECDSA-Sig-Value (SEQUENCE of INTEGER r and s) over SHA-256 of `message`.
Result<std::string> ecdsa_p256_sign_deterministic(const P256Scalar& d, std::string_view message);

}  // namespace torvane
