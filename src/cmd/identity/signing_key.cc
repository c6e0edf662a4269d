/*
 * Turns unencrypted PKCS#8 bytes into a signing key and signs messages with it. parse_signing_key
 * splits the outer fields and picks RSA or P-256 by comparing the whole algorithm encoding. For
 * P-256 the inner key is checked as well, and only then does OpenSSL parse the same bytes. RSA
 * then signs through OpenSSL's key object, P-256 through the scalar kept in a shared holder. Each
 * refusal while parsing gives the same unsupported-key error.
 */
#include "cmd/identity/signing_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/x509/der.h"
#include "util/c_handle.h"
#include "util/secret_wipe.h"

namespace torvane {

namespace {

// Sized explicitly: the last byte is a NUL, which a plain literal's length would drop.
constexpr std::string_view kRsaAlgorithm{
    "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15};
constexpr std::string_view kP256Algorithm =
    "\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";
constexpr std::string_view kPrime256v1Oid = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";

std::unexpected<Error> unsupported() { return fail(std::string(kUnsupportedKeyText)); }

// Both members are views that own nothing, so the DER bytes they came from must outlive them.
struct Pkcs8Parts {
  std::string_view algorithm;    // the AlgorithmIdentifier's whole encoding
  std::string_view private_key;  // the OCTET STRING's contents
};

Result<Pkcs8Parts> split_pkcs8(std::string_view bytes) {
  if (!der::check_strict(bytes)) return unsupported();
  der::Reader outer(bytes);
  auto info = outer.read(der::kSequence);
  if (!info) return unsupported();
  der::Reader fields = der::Reader::inside(*info);
  auto version = fields.read(der::kInteger);
  // The size test comes first, so an empty INTEGER is refused before contents[0] is read.
  if (!version || version->contents.size() != 1 ||
      (version->contents[0] != 0 && version->contents[0] != 1)) {
    return unsupported();
  }
  auto algorithm = fields.read(der::kSequence);
  auto key = fields.read(der::kOctetString);
  if (!algorithm || !key) return unsupported();
  return Pkcs8Parts{algorithm->encoding, key->contents};
}

// The ECPrivateKey of RFC 5915: version 1, a 32-byte valid scalar, optional parameters that
// must then name prime256v1, an optional public key.
Result<P256Scalar> read_ec_private_key(std::string_view bytes) {
  der::Reader outer(bytes);
  auto key = outer.read(der::kSequence);
  if (!key || !outer.at_end()) return unsupported();
  der::Reader fields = der::Reader::inside(*key);
  auto version = fields.read(der::kInteger);
  if (!version || version->contents != std::string_view("\x01", 1)) return unsupported();
  auto scalar = fields.read(der::kOctetString);
  if (!scalar || scalar->contents.size() != 32) return unsupported();
  auto parameters = fields.read_optional(der::context_tag(0, true));
  if (!parameters) return unsupported();
  // A failed read was refused above; an empty optional means the parameters are absent, which is
  // accepted because the caller has already matched the curve in the outer algorithm.
  if (*parameters && (*parameters)->contents != kPrime256v1Oid) return unsupported();
  auto public_key = fields.read_optional(der::context_tag(1, true));
  if (!public_key || !fields.at_end()) return unsupported();
  P256Scalar d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(scalar->contents[i]);
  if (!p256_scalar_valid(d)) {
    // d is a plain copy of the secret, so a refusal must overwrite it too; on success the caller
    // wipes its copy.
    wipe_secret(d.data(), d.size());
    return unsupported();
  }
  return d;
}

std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // Emptied once the code is taken, so that a later failure does not report this one's reason.
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Wiped first, since assigning may free the old buffer or leave the tail of a longer value in
    // it. Without the self-check, the wipe would destroy the source as well.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}
SecretBytes::~SecretBytes() { wipe(); }
void SecretBytes::wipe() {
  // Copies rather than moves, so no buffer escapes unwiped through a short-string swap.
  wipe_secret(bytes_);
}

SigningKey::ScalarHolder::~ScalarHolder() { wipe_secret(d.data(), d.size()); }

Result<SigningKey> parse_signing_key(std::string_view pkcs8_der) {
  auto parts = TV_TRY(split_pkcs8(pkcs8_der));
  SigningKey key;
  if (parts.algorithm == kRsaAlgorithm) {
    key.kind_ = SigningKeyKind::Rsa;
  } else if (parts.algorithm == kP256Algorithm) {
    auto d = TV_TRY(read_ec_private_key(parts.private_key));
    auto holder = std::make_shared<SigningKey::ScalarHolder>();
    holder->d = d;
    // The holder has its own copy by now, so the local one is wiped at once.
    wipe_secret(d.data(), d.size());
    key.kind_ = SigningKeyKind::EcdsaP256;
    key.scalar_ = std::move(holder);
  } else {
    return unsupported();
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(pkcs8_der.data());
  CHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8_der.size())));
  CHandle<EVP_PKEY, EVP_PKEY_free> pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  // Drops what a failed parse left queued, which openssl_reason could otherwise report for a later
  // signature.
  ERR_clear_error();
  if (!pkey) return unsupported();
  const int id = EVP_PKEY_get_base_id(pkey.get());
  // Kind and OpenSSL type must agree both ways: kind Rsa with an EVP_PKEY_EC id gives true !=
  // false and is refused.
  if ((key.kind_ == SigningKeyKind::Rsa) != (id == EVP_PKEY_RSA) ||
      (key.kind_ == SigningKeyKind::EcdsaP256) != (id == EVP_PKEY_EC)) {
    return unsupported();
  }
  key.pkey_ = std::move(pkey);
  return key;
}

Result<std::string> SigningKey::sign(std::string_view message) const {
  if (kind_ == SigningKeyKind::EcdsaP256) return ecdsa_p256_sign_deterministic(scalar_->d, message);
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail("out of memory");
  EVP_PKEY_CTX* pctx = nullptr;
  std::string signature;
  size_t length = 0;
  // Each step runs only if the one before it succeeded. ctx owns pctx, so pctx is not freed here.
  // The call with a null buffer only asks how long the signature can be.
  bool ok = EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey_.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1;
    // The second call sets length to the bytes written, so the string is cut to that.
    signature.resize(length);
  }
  if (!ok) return fail("RSA signing failed: " + openssl_reason("unknown error"));
  return signature;
}

}  // namespace torvane
