// X.509 certificates as the system handles them: decoded strictly from their text form (the
// standard Base64 of DER), named by the SHA-256 of their subjectPublicKeyInfo, and read for
// names, key usage, the right to issue and signature checks. The rules for key usage, basic
// constraints and name strings are our own and differ from OpenSSL's readings, so those fields
// are taken apart by our DER reader; OpenSSL parses the whole and checks signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/x509/oids.h"
#include "util/error.h"

struct x509_st;  // OpenSSL's X509, kept out of this header

namespace torvane {

// One attribute of a relative distinguished name.
struct NameAttribute {
  std::string type;        // the attribute type OID in dotted decimal
  std::uint8_t value_tag;  // the ASN.1 identifier octet of the value (UTF8String, BMPString...)
  std::string value;       // the value's content octets
  std::string value_der;   // the value's whole encoding
};

// A subject or issuer name: RDNs in stored order, each with its attributes in stored order.
// Equal names have the same attributes everywhere, with the same string types and bytes; there
// is no case or white-space folding.
struct DistinguishedName {
  std::vector<std::vector<NameAttribute>> rdns;
  std::string der;  // the Name as encoded in the certificate

  friend bool operator==(const DistinguishedName& a, const DistinguishedName& b);
};

// An immutable parsed certificate; copies share the OpenSSL object, which is made on first use:
// OpenSSL's parse costs many times ours (it takes global locks and allocates per field), and
// most certificates are only listed or looked up by key.
class Certificate {
 public:
  // The DER encoding, which is also what encoding the parsed certificate again gives: only
  // strict DER is accepted.
  const std::string& der() const { return der_; }
  // The text form: standard Base64 of der(), without line breaks.
  std::string text() const;

  const std::string& tbs_der() const { return tbs_der_; }  // what the issuer's signature covers
  const DistinguishedName& subject() const { return subject_; }
  const DistinguishedName& issuer() const { return issuer_; }
  const std::string& spki_der() const { return spki_der_; }  // subjectPublicKeyInfo
  // Validity in whole seconds since the Unix epoch; a time before 1970 reads as 0.
  std::uint64_t not_before() const { return not_before_; }
  std::uint64_t not_after() const { return not_after_; }
  // The issuer's signature: its algorithm OID (dotted), the signatureValue bits and the count
  // of unused bits the BIT STRING declared.
  const std::string& signature_algorithm() const { return signature_algorithm_; }
  const std::string& signature_value() const { return signature_value_; }
  std::uint8_t signature_unused_bits() const { return signature_unused_bits_; }
  // The extnValue contents of the first keyUsage and basicConstraints extensions.
  const std::optional<std::string>& key_usage_extension() const { return key_usage_; }
  const std::optional<std::string>& basic_constraints_extension() const {
    return basic_constraints_;
  }

  // For library work (PKCS#12, CMS); never modified. Null when OpenSSL cannot read these bytes.
  x509_st* x509() const;

  // The same certificate: identical DER encodings.
  friend bool operator==(const Certificate& a, const Certificate& b) { return a.der_ == b.der_; }

 private:
  friend Result<Certificate> decode_certificate_der(std::string_view der);
  Certificate() = default;

  struct OpenSslView;
  std::shared_ptr<OpenSslView> openssl_;
  std::string der_;
  std::string tbs_der_;
  DistinguishedName subject_;
  DistinguishedName issuer_;
  std::string spki_der_;
  std::uint64_t not_before_ = 0;
  std::uint64_t not_after_ = 0;
  std::string signature_algorithm_;
  std::string signature_value_;
  std::uint8_t signature_unused_bits_ = 0;
  std::optional<std::string> key_usage_;
  std::optional<std::string> basic_constraints_;
};

// The text form after trimming White_Space at both ends. Not strict Base64 (PEM, line breaks,
// missing padding): "bad certificate encoding"; not one strict DER certificate:
// "Bad certificate: {fault}".
Result<Certificate> decode_certificate(std::string_view text);
// DER bytes straight from a library (PKCS#12, a builder), with the same "Bad certificate: "
// errors.
Result<Certificate> decode_certificate_der(std::string_view der);

// Lowercase hex SHA-256 of the subjectPublicKeyInfo: the certificate's identity everywhere.
std::string certificate_key_id(const Certificate& certificate);
// The key id's first 32 digits in 8 groups of 4 joined by ":".
std::string certificate_fingerprint(const Certificate& certificate);

// The value of the first attribute of type `type` read as UTF-8, whatever its string type; none
// when there is no such attribute or its bytes are not valid UTF-8.
std::optional<std::string> name_attribute(const DistinguishedName& name, std::string_view type);

// RFC 4514 style: RDNs from last to first joined by ",", multi-valued ones by "+"; "CN=value"
// for the registered short names (CN, L, ST, O, OU, C, STREET, DC, UID) with a valid UTF8String,
// PrintableString, TeletexString or IA5String value, escaped; every other attribute as
// "{oid}=#{hex of the value's DER}".
std::string name_string(const DistinguishedName& name);

enum class KeyUsageBit : unsigned {
  DigitalSignature = 0,
  NonRepudiation = 1,
  KeyEncipherment = 2,
  DataEncipherment = 3,
  KeyAgreement = 4,
  KeyCertSign = 5,
  CrlSign = 6,
  EncipherOnly = 7,
  DecipherOnly = 8,
};

// A set of the nine key-usage bits; bit i of `mask` is KeyUsageBit i.
struct KeyUsageSet {
  std::uint16_t mask = 0;

  bool has(KeyUsageBit bit) const { return (mask >> static_cast<unsigned>(bit)) & 1u; }
  friend bool operator==(KeyUsageSet, KeyUsageSet) = default;
};

// None means no restriction: no keyUsage extension, or the first one is not one well-formed
// BIT STRING of at most 16 named bits.
std::optional<KeyUsageSet> key_usage_flags(const Certificate& certificate);

// basicConstraints with cA TRUE (content octet 0xFF), and keyCertSign unless key usage is
// unrestricted. Any malformed basicConstraints gives false.
bool certificate_can_issue(const Certificate& certificate);

// RSA (at most 4096 bits) with PKCS#1 v1.5 and SHA-256, or ECDSA on P-256 with SHA-256 and a
// DER signature. Everything else, and every malformed input, is false.
bool verify_with_certificate(const Certificate& certificate, std::string_view message,
                             std::string_view signature);

// The subject key as an uncompressed SEC1 point (65 octets) when it is a P-256 key of the form
// verify_with_certificate takes; none for any other key.
std::optional<std::string> p256_public_point(const Certificate& certificate);

}  // namespace torvane
