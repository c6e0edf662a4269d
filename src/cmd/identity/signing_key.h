// The private key of a signing identity, read from unencrypted PKCS#8: RSA (signing with
// PKCS#1 v1.5 and SHA-256) or ECDSA on P-256 (SHA-256, deterministic nonces). The key's own
// algorithm fields are checked here byte for byte before OpenSSL sees them, because OpenSSL
// also takes short EC keys, explicit curves and other forms that must be refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/identity/ecdsa_deterministic.h"
#include "util/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace torvane {

inline constexpr std::string_view kUnsupportedKeyText =
    "Unsupported key type: only RSA and ECDSA P-256 certificates can sign.";

// Bytes that hold key material: overwritten before their memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }

 private:
  void wipe();
  std::string bytes_;
};

enum class SigningKeyKind { Rsa, EcdsaP256 };

class SigningKey {
 public:
  SigningKeyKind kind() const { return kind_; }
  evp_pkey_st* pkey() const { return pkey_.get(); }

  // RSA: the PKCS#1 v1.5 signature over SHA-256 of the message (modulus length); ECDSA: the DER
  // SEQUENCE of r and s. Fails only for keys that cannot carry a SHA-256 DigestInfo.
  Result<std::string> sign(std::string_view message) const;

 private:
  friend Result<SigningKey> parse_signing_key(std::string_view pkcs8_der);
  SigningKey() = default;

  struct ScalarHolder {
    P256Scalar d{};
    ~ScalarHolder();
  };

  SigningKeyKind kind_ = SigningKeyKind::Rsa;
  std::shared_ptr<evp_pkey_st> pkey_;        // freed with EVP_PKEY_free, which clears its numbers
  std::shared_ptr<const ScalarHolder> scalar_;  // the P-256 d, wiped on release
};

// Anything but RSA with NULL parameters or an ECPrivateKey (version 1, 32-byte d with
// 1 <= d < n) on the named curve prime256v1 fails with kUnsupportedKeyText.
Result<SigningKey> parse_signing_key(std::string_view pkcs8_der);

}  // namespace torvane
