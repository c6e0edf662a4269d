// Reading the CMS SignedData of a PDF signature, as any signer wrote it (BER, through
// lib/x509/ber.h): the certificates it carries and its first signer's facts. What those mean
// for the signed file is pdf_signature_check.h's to judge.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/x509/ber.h"
#include "lib/x509/certificate.h"

namespace torvane {

struct CmsSignerInfo {
  std::optional<ber::Element> issuer;  // of issuerAndSerialNumber; none for a subjectKeyIdentifier
  std::string_view serial;             // INTEGER contents
  std::string digest_algorithm;        // dotted
  std::optional<ber::Element> signed_attributes;  // the [0] element as received
  std::string signature;
};

struct CmsSignedData {
  std::vector<Certificate> certificates;  // the plain X.509 ones, in stored order
  std::optional<CmsSignerInfo> first_signer;
};

enum class CmsFault { Malformed, NotSignedData };

// The SignedData of the ContentInfo at the start of `bytes` (what follows it, a zero fill, is
// not looked at). The views in the result point into `bytes`.
std::expected<CmsSignedData, CmsFault> read_cms_signed_data(std::string_view bytes);

// The messageDigest value among the signed attributes, when it is one 32-byte OCTET STRING.
std::optional<std::string> cms_message_digest(const ber::Element& attributes);

}  // namespace torvane
