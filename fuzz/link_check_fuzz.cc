// Issuer links: for any signature bytes, the link check answers exactly as a plain signature
// check does for every candidate key (P-256 keys, the same key twice, RSA). After a first byte
// of 0 the input is the signature itself; after any other first byte it is XORed over a valid
// P-256 signature (and what goes past its end is appended).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "lib/x509/certificate.h"
#include "cmd/trust/link_check.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr std::string_view kMessage = "what an issuer signs";

struct Candidates {
  std::vector<torvane::Certificate> certificates;
  std::string valid_signature;  // by the key of certificates[1] over kMessage

  Candidates() {
    std::vector<EVP_PKEY*> keys = {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                   EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                   EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}),
                                   EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    keys.push_back(keys[1]);  // a second certificate with the signing key
    for (EVP_PKEY* key : keys) certificates.push_back(self_signed(key));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(kMessage.data());
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, keys[1]);
    EVP_DigestSign(context, nullptr, &length, data, kMessage.size());
    valid_signature.resize(length);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(valid_signature.data()), &length, data,
                   kMessage.size());
    valid_signature.resize(length);
    EVP_MD_CTX_free(context);
    keys.pop_back();  // the second use of keys[1]
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);  // the certificates hold what they need
  }

  static torvane::Certificate self_signed(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    ASN1_TIME_set_string(X509_getm_notBefore(x), "200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "300101000000Z");
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(x);
    return torvane::decode_certificate_der(bytes).value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Candidates candidates;
  const std::string_view input = fuzz_bytes(data, size);
  std::string signature;
  if (!input.empty() && input[0] == '\0') {
    signature = input.substr(1);
  } else {
    const std::string_view overlay = input.empty() ? input : input.substr(1);
    signature = candidates.valid_signature;
    for (std::size_t i = 0; i < overlay.size() && i < signature.size(); ++i) signature[i] ^= overlay[i];
    if (overlay.size() > signature.size()) signature += overlay.substr(signature.size());
  }
  torvane::LinkCheck link(kMessage, signature);
  for (const torvane::Certificate& candidate : candidates.certificates) {
    FUZZ_ASSERT(link.verifies_with(candidate) ==
                torvane::verify_with_certificate(candidate, kMessage, signature));
  }
  return 0;
}
