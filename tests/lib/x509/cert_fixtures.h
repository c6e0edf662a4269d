// Keys and certificates made in the test with the OpenSSL API: names with chosen string types,
// raw extension values, and signatures with any digest or padding.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::testing {

// Frees the key when its Pkey goes out of scope, so a pointer taken with get() must not be used
// after that.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Throws instead of using a gtest assertion, because the fatal ones cannot be used in functions
// that return a value, as these fixtures do.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL fixture step failed: ") + what);
}

inline Pkey rsa_key(unsigned bits) {
  // The function is variadic and reads the RSA size as a size_t, so the cast is needed to pass an
  // argument of the right width.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  check(key != nullptr, "RSA key");
  return key;
}

// A key on the named curve ("P-256", "P-384").
inline Pkey ec_key(const char* curve = "P-256") {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  check(key != nullptr, "EC key");
  return key;
}

inline Pkey ed25519_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(key != nullptr, "Ed25519 key");
  return key;
}

// Makes a key whose algorithm is RSA-PSS itself, unlike rsa_key, where PSS is only a padding
// picked at signing time.
inline Pkey rsa_pss_key(unsigned bits) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
  EVP_PKEY* key = nullptr;
  // The chain stops at the first step that fails, so a null context is not passed on to the later
  // calls.
  check(context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) == 1 &&
            EVP_PKEY_generate(context, &key) == 1,
        "RSA-PSS key");
  EVP_PKEY_CTX_free(context);
  return Pkey(key);
}

inline Pkey key_from_pem(const char* pem) {
  // With -1 the BIO reads up to the terminating NUL. It reads the caller's text in place, so `pem`
  // must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(key != nullptr, "PEM key");
  return key;
}

// The 32-byte private scalar of a P-256 key.
inline std::string p256_scalar(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "private scalar");
  std::string out(32, '\0');
  // Pads with zeros on the left, so a scalar with leading zero bytes still fills all 32.
  BN_bn2binpad(d, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_clear_free(d);
  return out;
}

inline std::string public_key_der(EVP_PKEY* key) {
  // A null pointer tells i2d_PUBKEY to allocate the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  check(length > 0, "i2d_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

inline std::string public_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PUBKEY(bio, key) == 1, "PEM public key");
  char* data = nullptr;
  // The pointer goes into the BIO's own memory, so the text is copied before the BIO is freed.
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(length));
  BIO_free(bio);
  return out;
}

// Chosen in sign. PKCS#1 v1.5 is already OpenSSL's default for a plain RSA key, so only Pss takes
// an extra call there.
enum class Padding { Pkcs1, Pss };

// A signature over `message`; `md` null for Ed25519.
inline std::string sign(EVP_PKEY* key, std::string_view message, const EVP_MD* md = EVP_sha256(),
                        Padding padding = Padding::Pkcs1) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The key context belongs to the digest context and is freed along with it.
  check(EVP_DigestSignInit(context, &pctx, md, nullptr, key) == 1, "sign init");
  if (padding == Padding::Pss) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "PSS padding");
  }
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // A null buffer asks for the greatest possible size. A DER ECDSA signature can come out shorter,
  // hence the resize after the second call. Ed25519 works only through this one-shot function.
  check(EVP_DigestSign(context, nullptr, &length, data, message.size()) == 1, "sign size");
  std::string out(length, '\0');
  check(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length, data,
                       message.size()) == 1,
        "sign");
  out.resize(length);
  EVP_MD_CTX_free(context);
  return out;
}

// One attribute: type OID in dotted form, ASN.1 string type (V_ASN1_UTF8STRING...), raw bytes.
// `same_rdn` adds it to the previous RDN instead of starting a new one.
struct Attr {
  std::string oid;
  int type = V_ASN1_UTF8STRING;
  std::string value;
  bool same_rdn = false;
};

// There is no critical flag here: make_certificate_der adds these as not critical, and a critical
// extension has to come from its `tweak`.
struct Ext {
  std::string oid;
  std::string value;  // the extnValue contents, raw DER
};

// Times are written in full, as YYYYMMDDHHMMSSZ, even where the certificate will hold the shorter
// UTCTime.
struct CertOptions {
  std::vector<Attr> subject = {{"2.5.4.3", V_ASN1_UTF8STRING, "Test Signer"}};
  std::vector<Attr> issuer = {};  // empty: the subject
  std::vector<Ext> extensions = {};
  long serial = 1;
  std::string not_before = "20200101000000Z";
  std::string not_after = "20491231235959Z";
};

// The caller owns the name and must free it.
inline X509_NAME* make_name(const std::vector<Attr>& attrs) {
  X509_NAME* name = X509_NAME_new();
  for (const Attr& attr : attrs) {
    ASN1_OBJECT* object = OBJ_txt2obj(attr.oid.c_str(), 1);
    // A plain V_ASN1 type, as opposed to an MBSTRING one, stores the bytes without conversion, so
    // a test can put in text that does not suit its type. The entry goes at the end; -1 as the
    // last argument joins it to the previous RDN and 0 opens a new one.
    check(X509_NAME_add_entry_by_OBJ(
              name, object, attr.type, reinterpret_cast<const unsigned char*>(attr.value.data()),
              static_cast<int>(attr.value.size()), -1, attr.same_rdn ? -1 : 0) == 1,
          "name entry");
    ASN1_OBJECT_free(object);
  }
  return name;
}

// Sets validity with ASN.1 time text; UTCTime is chosen for years 1950 to 2049 as DER requires.
inline void set_time(ASN1_TIME* time, const std::string& generalized) {
  int year = std::stoi(generalized.substr(0, 4));
  // 20200101000000Z loses its century and becomes 200101000000Z, whereas 20600101000000Z stays
  // whole. ASN1_TIME_set_string tells the two types apart by their form.
  std::string text = (year >= 1950 && year < 2050) ? generalized.substr(2) : generalized;
  check(ASN1_TIME_set_string(time, text.c_str()) == 1, "time");
}

// A certificate for `subject_key` signed by `issuer_key` with SHA-256 (no digest for Ed25519
// issuers). `tweak` may change the certificate just before it is signed.
inline std::string make_certificate_der(const CertOptions& options, EVP_PKEY* subject_key,
                                        EVP_PKEY* issuer_key,
                                        const std::function<void(X509*)>& tweak = nullptr) {
  X509* x = X509_new();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial) == 1, "serial");
  X509_NAME* subject = make_name(options.subject);
  X509_NAME* issuer = make_name(options.issuer.empty() ? options.subject : options.issuer);
  // Both setters copy the name, so the originals are freed right after.
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  set_time(X509_getm_notBefore(x), options.not_before);
  set_time(X509_getm_notAfter(x), options.not_after);
  check(X509_set_pubkey(x, subject_key) == 1, "public key");
  for (const Ext& ext : options.extensions) {
    ASN1_OBJECT* object = OBJ_txt2obj(ext.oid.c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(ext.value.data()),
                          static_cast<int>(ext.value.size()));
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
    check(extension != nullptr && X509_add_ext(x, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);
  }
  // Comes last before signing, so the signature covers whatever the hook changed.
  if (tweak) tweak(x);
  // Ed25519 does its own hashing, and signing with it fails if a digest is given.
  bool no_digest = EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519;
  check(X509_sign(x, issuer_key, no_digest ? nullptr : EVP_sha256()) > 0, "X509_sign");
  unsigned char* der = nullptr;
  int length = i2d_X509(x, &der);
  check(length > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// One key serves as subject and issuer; the two names match as well unless options.issuer is set.
inline std::string self_signed_der(EVP_PKEY* key, const CertOptions& options = {}) {
  return make_certificate_der(options, key, key);
}

}  // namespace torvane::testing
