// The object identifiers the system reads and writes, in one table: each with its dotted text,
// as the DER reader gives it (der::oid_text), and its whole DER encoding (identifier, length and
// contents), as the certificate and SignedData builders write it.
#pragma once

#include <array>
#include <string_view>

namespace torvane::oid {

using namespace std::string_view_literals;

struct Oid {
  std::string_view dotted;
  std::string_view der;
};

// Name attributes.
inline constexpr Oid kCommonName{"2.5.4.3", "\x06\x03\x55\x04\x03"sv};
inline constexpr Oid kCountryName{"2.5.4.6", "\x06\x03\x55\x04\x06"sv};
inline constexpr Oid kLocalityName{"2.5.4.7", "\x06\x03\x55\x04\x07"sv};
inline constexpr Oid kStateOrProvinceName{"2.5.4.8", "\x06\x03\x55\x04\x08"sv};
inline constexpr Oid kStreetAddress{"2.5.4.9", "\x06\x03\x55\x04\x09"sv};
inline constexpr Oid kOrganizationName{"2.5.4.10", "\x06\x03\x55\x04\x0a"sv};
inline constexpr Oid kOrganizationalUnitName{"2.5.4.11", "\x06\x03\x55\x04\x0b"sv};
inline constexpr Oid kDomainComponent{"0.9.2342.19200300.100.1.25",
                                      "\x06\x0a\x09\x92\x26\x89\x93\xf2\x2c\x64\x01\x19"sv};
inline constexpr Oid kUserId{"0.9.2342.19200300.100.1.1",
                             "\x06\x0a\x09\x92\x26\x89\x93\xf2\x2c\x64\x01\x01"sv};
inline constexpr Oid kEmailAddress{"1.2.840.113549.1.9.1",
                                   "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01"sv};

// Certificate extensions.
inline constexpr Oid kSubjectKeyIdentifier{"2.5.29.14", "\x06\x03\x55\x1d\x0e"sv};
inline constexpr Oid kKeyUsage{"2.5.29.15", "\x06\x03\x55\x1d\x0f"sv};
inline constexpr Oid kBasicConstraints{"2.5.29.19", "\x06\x03\x55\x1d\x13"sv};
inline constexpr Oid kAuthorityKeyIdentifier{"2.5.29.35", "\x06\x03\x55\x1d\x23"sv};

// Keys, digests and signatures.
inline constexpr Oid kEcPublicKey{"1.2.840.10045.2.1", "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01"sv};
inline constexpr Oid kPrime256v1{"1.2.840.10045.3.1.7", "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv};
inline constexpr Oid kEcdsaWithSha256{"1.2.840.10045.4.3.2",
                                      "\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02"sv};
inline constexpr Oid kSha256WithRsa{"1.2.840.113549.1.1.11",
                                    "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"sv};
inline constexpr Oid kSha256{"2.16.840.1.101.3.4.2.1", "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01"sv};

// CMS content types and signed attributes.
inline constexpr Oid kData{"1.2.840.113549.1.7.1", "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"sv};
inline constexpr Oid kSignedData{"1.2.840.113549.1.7.2",
                                 "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"sv};
inline constexpr Oid kContentType{"1.2.840.113549.1.9.3",
                                  "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03"sv};
inline constexpr Oid kMessageDigest{"1.2.840.113549.1.9.4",
                                    "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04"sv};
inline constexpr Oid kSigningCertificateV2{"1.2.840.113549.1.9.16.2.47",
                                           "\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x2f"sv};

// Every entry, so that one test holds each encoding to its dotted text.
inline constexpr std::array kAll{
    kCommonName,           kCountryName,       kLocalityName,    kStateOrProvinceName,
    kStreetAddress,        kOrganizationName,  kOrganizationalUnitName,
    kDomainComponent,      kUserId,            kEmailAddress,    kSubjectKeyIdentifier,
    kKeyUsage,             kBasicConstraints,  kAuthorityKeyIdentifier,
    kEcPublicKey,          kPrime256v1,        kEcdsaWithSha256, kSha256WithRsa,
    kSha256,               kData,              kSignedData,      kContentType,
    kMessageDigest,        kSigningCertificateV2,
};

}  // namespace torvane::oid
