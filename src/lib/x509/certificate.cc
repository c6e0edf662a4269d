/*
 * Turns certificate bytes into an immutable Certificate and answers questions about it from the
 * stored fields. decode_certificate passes its decoded bytes to decode_certificate_der, which runs
 * the strict DER check first and then reads the fields in order; later steps, such as the digit
 * arithmetic on validity times, rely on that check. The keyUsage and basicConstraints values are
 * stored unparsed and taken apart when key_usage_flags or certificate_can_issue is called.
 * Signature checks and p256_public_point both go through subject_key, which settles the accepted
 * key forms before OpenSSL is asked to use the key.
 */
#include "lib/x509/certificate.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <mutex>
#include <utility>

#include "lib/x509/der.h"
#include "lib/x509/oids.h"
#include "util/civil_date.h"
#include "util/c_handle.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace torvane {

namespace {

// The only AlgorithmIdentifiers of subject keys that verify: rsaEncryption with NULL
// parameters, and id-ecPublicKey on the named curve prime256v1.
// (The "sv" literals keep the NUL octets of the NULL parameters.)
using namespace std::string_view_literals;
// Compared with the whole encoding of a key's AlgorithmIdentifier, so a key with absent or
// different parameters does not match.
constexpr std::string_view kRsaKeyAlgorithm =
    "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00"sv;
constexpr std::string_view kP256KeyAlgorithm =
    "\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;
// Inclusive: a key of 4096 bits still verifies, one of 4097 does not.
constexpr int kMaxRsaBits = 4096;

// The short names written by name_string: the RFC 4514 set.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kShortNames{{
    {oid::kCommonName.dotted, "CN"},
    {oid::kLocalityName.dotted, "L"},
    {oid::kStateOrProvinceName.dotted, "ST"},
    {oid::kOrganizationName.dotted, "O"},
    {oid::kOrganizationalUnitName.dotted, "OU"},
    {oid::kCountryName.dotted, "C"},
    {oid::kStreetAddress.dotted, "STREET"},
    {oid::kDomainComponent.dotted, "DC"},
    {oid::kUserId.dotted, "UID"},
}};

// Returns the unexpected side alone, so a function with any Result type can return it directly.
std::unexpected<Error> bad_certificate(std::string_view fault) {
  return fail(fmt::format("Bad certificate: {}", fault));
}

// Continues a chain of DER reads, turning a reader fault into "Bad certificate: ...".
template <class T>
Result<T> certificate_fault(Result<T> result) {
  if (!result) return bad_certificate(result.error().message);
  return result;
}

// Faults leave here without the "Bad certificate: " prefix; decode_certificate_der adds it. A name
// with no RDNs is accepted and gives an empty list, while an RDN with no attributes is refused.
Result<DistinguishedName> read_name(const der::Element& element) {
  DistinguishedName name;
  name.der = std::string(element.encoding);
  der::Reader rdns = der::Reader::inside(element);
  while (!rdns.at_end()) {
    auto rdn = TV_TRY(rdns.read(der::kSet));
    if (rdn.contents.empty()) {
      return fail(fmt::format("empty relative distinguished name at offset {}", rdn.offset));
    }
    std::vector<NameAttribute> attributes;
    der::Reader members = der::Reader::inside(rdn);
    while (!members.at_end()) {
      auto attribute = TV_TRY(members.read(der::kSequence));
      der::Reader parts = der::Reader::inside(attribute);
      auto type = TV_TRY(parts.read(der::kObjectIdentifier));
      // Any tag is taken for the value. The tag and the whole encoding are kept beside the
      // contents because operator== compares the tag and name_string writes the encoding in hex.
      auto value = TV_TRY(parts.read());
      TV_TRY(parts.expect_end());
      auto oid = der::oid_text(type.contents);
      // check_strict has already refused malformed OIDs, so for a decoded certificate this only
      // guards the dereference below.
      if (!oid) return fail(fmt::format("invalid attribute type at offset {}", type.offset));
      attributes.push_back(NameAttribute{std::move(*oid), value.tag, std::string(value.contents),
                                         std::string(value.encoding)});
    }
    name.rdns.push_back(std::move(attributes));
  }
  return name;
}

// Checks neither bounds nor digits: the caller must know that text[at] and text[at + 1] are
// digits. For validity times check_strict has made sure of that, for example "47" gives 4 * 10 + 7
// = 47.
unsigned two_digits(std::string_view text, std::size_t at) {
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// A validity time as the strict reader left it: UTCTime "YYMMDDHHMMSSZ" (years 1950 to 2049)
// or GeneralizedTime "YYYYMMDDHHMMSSZ".
Result<std::uint64_t> epoch_seconds(const der::Element& time) {
  std::string_view text = time.contents;
  std::int64_t year;
  if (time.tag == der::kUtcTime) {
    unsigned short_year = two_digits(text, 0);
    // The two-digit year pivots at 50: 49 becomes 2049 and 50 becomes 1950.
    year = short_year < 50 ? 2000 + short_year : 1900 + short_year;
    text.remove_prefix(2);
  } else if (time.tag == der::kGeneralizedTime) {
    // "2031" is read as 20 * 100 + 31. Once the year is removed, both forms have the same
    // MMDDHHMMSSZ layout, so the offsets below serve either.
    year = two_digits(text, 0) * 100 + two_digits(text, 2);
    text.remove_prefix(4);
  } else {
    // The caller reads the time with any tag, so another type arrives here. It must be turned away
    // before two_digits runs, since check_strict fixed the length and digits of the two time types
    // only.
    return fail("invalid validity time");
  }
  const unsigned month = two_digits(text, 0), day = two_digits(text, 2);
  const unsigned hour = two_digits(text, 4), minute = two_digits(text, 6), second = two_digits(text, 8);
  // The strict check looked at digits, not at ranges, so a month such as 13 gets as far as this
  // conversion.
  auto seconds = epoch_seconds_of(CivilTime{static_cast<int>(year), month, day, hour, minute, second});
  if (!seconds) return fail("invalid validity time");
  // Times before the epoch cannot be expressed; they only ever serve as notBefore bounds.
  return *seconds < 0 ? 0 : static_cast<std::uint64_t>(*seconds);
}

bool printable_string_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether the value is written as text after a short name.
bool is_text_value(const NameAttribute& attribute) {
  // A tag or content that fails here is not an error: name_string then writes the attribute in its
  // hex form.
  switch (attribute.value_tag) {
    case der::kUtf8String:
      return is_valid_utf8(attribute.value);
    case der::kPrintableString:
      for (char c : attribute.value) {
        if (!printable_string_char(static_cast<unsigned char>(c))) return false;
      }
      return true;
    // Both types are shown as text only while every octet is below 0x80, where the octets are also
    // valid UTF-8.
    case der::kTeletexString:
    case der::kIa5String:
      return is_ascii(attribute.value);
    default:
      return false;
  }
}

void append_escaped_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // A leading '#' would read as the start of the hex form, and a space at either end could be
    // lost to trimming; elsewhere both are plain characters.
    if ((c == '#' && i == 0) || (c == ' ' && (i == 0 || i + 1 == value.size())) ||
        std::string_view("\"+,;<>\\").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control characters become a backslash and two hex digits, so a line feed is written as \0a
      // and a NUL as \00.
      out += fmt::format("\\{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The returned view points into constant data and stays valid. No match sends name_string to the
// dotted OID and hex form.
std::optional<std::string_view> short_name(std::string_view oid) {
  for (const auto& [type, name] : kShortNames) {
    if (type == oid) return name;
  }
  return std::nullopt;
}

enum class KeyKind { Rsa, P256 };

// The bits are a view into the certificate's own spki_der(), so a SubjectKey must not outlive the
// certificate it came from.
struct SubjectKey {
  KeyKind kind;
  std::string_view bits;  // the subjectPublicKey BIT STRING's contents, its first octet 0
};

// The subject key's kind and bits when the key is of a form that verifies: one of the two
// AlgorithmIdentifiers, no unused bits, and for P-256 a compressed or uncompressed SEC1 point
// (OpenSSL would also take the hybrid forms).
std::optional<SubjectKey> subject_key(const Certificate& certificate) {
  der::Reader outer(certificate.spki_der());
  auto spki = outer.read(der::kSequence);
  if (!spki || !outer.at_end()) return std::nullopt;
  der::Reader parts = der::Reader::inside(*spki);
  auto algorithm = parts.read(der::kSequence);
  if (!algorithm) return std::nullopt;
  auto key_bits = parts.read(der::kBitString);
  if (!key_bits || !parts.at_end()) return std::nullopt;

  KeyKind kind;
  // The comparison covers tag, length, OID and parameters together, so no separate reading of the
  // parameters is needed.
  if (algorithm->encoding == kRsaKeyAlgorithm) {
    kind = KeyKind::Rsa;
  } else if (algorithm->encoding == kP256KeyAlgorithm) {
    kind = KeyKind::P256;
  } else {
    return std::nullopt;
  }
  std::string_view bits = key_bits->contents;
  if (bits.empty() || bits[0] != 0) return std::nullopt;  // the key must have no unused bits
  if (kind == KeyKind::P256) {
    if (bits.size() < 2 || (bits[1] != 0x02 && bits[1] != 0x03 && bits[1] != 0x04)) {
      return std::nullopt;
    }
  }
  // The leading zero octet stays in the bits; p256_public_point drops it before using the point.
  return SubjectKey{kind, bits};
}

// May leave entries in OpenSSL's error queue on its many return paths; verify_with_certificate
// clears them afterwards.
bool verify_signature(const Certificate& certificate, std::string_view message,
                      std::string_view signature) {
  const std::optional<SubjectKey> form = subject_key(certificate);
  if (!form) return false;
  // The key OpenSSL decoded from these same bytes when it parsed the certificate: decoding it
  // again costs more than the signature check. A certificate without OpenSSL's view (see
  // decode_certificate_der) has its key decoded here.
  CHandle<EVP_PKEY, EVP_PKEY_free> decoded;
  // X509_get0_pubkey lends the key without giving up ownership, so it is not put in `decoded`,
  // which would free it a second time.
  EVP_PKEY* key = certificate.x509() ? X509_get0_pubkey(certificate.x509()) : nullptr;
  if (!certificate.x509()) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(certificate.spki_der().data());
    const auto* end = cursor + certificate.spki_der().size();
    decoded.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(certificate.spki_der().size())));
    // d2i_PUBKEY moves the cursor past what it read. Stopping short of the end means that the key
    // did not decode or that bytes were left over, and either is refused.
    if (cursor != end) return false;
    key = decoded.get();
  }
  if (!key) return false;
  if (form->kind == KeyKind::Rsa) {
    // OpenSSL's idea of the key type has to agree with the one subject_key read from the
    // AlgorithmIdentifier.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    if (EVP_PKEY_get_bits(key) > kMaxRsaBits) return false;
  } else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return false;
  }

  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context) return false;
  // RSA keys verify with PKCS#1 v1.5 padding by default; ECDSA insists on a DER signature.
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  // Only 1 means a matching signature. OpenSSL can also return a negative value for an error,
  // which would count as true if the result were converted straight to bool.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

// Compares by position, without looking at `der`. The attributes of a multi-valued RDN can be
// compared in stored order because check_strict insists on sorted SETs. The same letters as a
// UTF8String and as a PrintableString differ in value_tag and so make unequal names.
bool operator==(const DistinguishedName& a, const DistinguishedName& b) {
  if (a.rdns.size() != b.rdns.size()) return false;
  for (std::size_t i = 0; i < a.rdns.size(); ++i) {
    const auto& x = a.rdns[i];
    const auto& y = b.rdns[i];
    if (x.size() != y.size()) return false;
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (x[j].type != y[j].type || x[j].value_tag != y[j].value_tag || x[j].value != y[j].value) {
        return false;
      }
    }
  }
  return true;
}

std::string Certificate::text() const { return base64_encode(der_); }

// Held through a shared_ptr since a once_flag cannot be copied: copies of a certificate point to
// one view, and the parse is done once for all of them.
struct Certificate::OpenSslView {
  std::once_flag made;
  CHandle<X509, X509_free> x509;
};

// Concurrent first callers wait for a single parse. A failed parse also counts as done, so later
// calls return null again without retrying. The pointer belongs to the shared view and must not be
// freed by the caller.
x509_st* Certificate::x509() const {
  std::call_once(openssl_->made, [this] {
    // OpenSSL's reader folds names while reading and so refuses a UTF8String that is not
    // UTF-8, which is a name to show as none, not a broken certificate: such a certificate
    // simply has no OpenSSL view.
    const auto* start = reinterpret_cast<const unsigned char*>(der_.data());
    const unsigned char* cursor = start;
    openssl_->x509.reset(d2i_X509(nullptr, &cursor, static_cast<long>(der_.size())));
    // d2i_X509 can succeed and leave bytes unread; a view that does not cover the whole of der_ is
    // dropped.
    if (openssl_->x509 && cursor != start + der_.size()) openssl_->x509.reset();
    // A refused parse is an expected result here, so its errors must not stay in this thread's
    // queue for a later OpenSSL caller to find.
    ERR_clear_error();
  });
  return openssl_->x509.get();
}

// The decoded buffer lives only for this call. That is enough, because decode_certificate_der
// copies every field it keeps into the certificate's own strings.
Result<Certificate> decode_certificate(std::string_view text) {
  auto der = base64_decode(trim(text));
  if (!der) return fail("bad certificate encoding");
  return decode_certificate_der(*der);
}

Result<Certificate> decode_certificate_der(std::string_view der) {
  // Has to come first. It refuses trailing bytes, which is why `top` is not checked for its end
  // below, and it settles the content rules of times, OIDs and BIT STRINGs that the later steps
  // build on.
  TV_TRY(certificate_fault(der::check_strict(der)));

  Certificate certificate;
  der::Reader top(der);
  auto whole = TV_TRY(certificate_fault(top.read(der::kSequence)));
  der::Reader outer = der::Reader::inside(whole);
  auto tbs = TV_TRY(certificate_fault(outer.read(der::kSequence)));
  auto signature_algorithm = TV_TRY(certificate_fault(outer.read(der::kSequence)));
  auto signature_value = TV_TRY(certificate_fault(outer.read(der::kBitString)));
  TV_TRY(certificate_fault(outer.expect_end()));

  der::Reader fields = der::Reader::inside(tbs);
  // An absent version is fine. In the comparison below the length 3 is given explicitly because
  // the literal ends in a NUL octet that a plain conversion would cut off.
  auto version = TV_TRY(certificate_fault(fields.read_optional(der::context_tag(0, true))));
  // DER leaves a DEFAULT value out: a version written as v1 (0) is another encoding.
  if (version && version->contents == std::string_view("\x02\x01\x00", 3)) {
    return bad_certificate("explicitly encoded default version");
  }
  // The reader only moves forward, so these calls must follow the order of the fields in the
  // certificate. The serial number and inner algorithm are checked for their tags and passed over.
  TV_TRY(certificate_fault(fields.read(der::kInteger)));   // serialNumber
  TV_TRY(certificate_fault(fields.read(der::kSequence)));  // signature
  auto issuer = TV_TRY(certificate_fault(fields.read(der::kSequence)));
  auto validity = TV_TRY(certificate_fault(fields.read(der::kSequence)));
  auto subject = TV_TRY(certificate_fault(fields.read(der::kSequence)));
  auto spki = TV_TRY(certificate_fault(fields.read(der::kSequence)));
  // The two optional unique identifiers are passed over. Optional fields must also come in order:
  // with [2] before [1], the [1] is still unread at expect_end and the certificate is refused.
  TV_TRY(certificate_fault(fields.read_optional(der::context_tag(1, false))));
  TV_TRY(certificate_fault(fields.read_optional(der::context_tag(2, false))));
  auto extensions = TV_TRY(certificate_fault(fields.read_optional(der::context_tag(3, true))));
  TV_TRY(certificate_fault(fields.expect_end()));

  if (extensions) {
    der::Reader wrapper = der::Reader::inside(*extensions);
    auto list = TV_TRY(certificate_fault(wrapper.read(der::kSequence)));
    TV_TRY(certificate_fault(wrapper.expect_end()));
    der::Reader items = der::Reader::inside(list);
    while (!items.at_end()) {
      auto extension = TV_TRY(certificate_fault(items.read(der::kSequence)));
      der::Reader parts = der::Reader::inside(extension);
      auto id = TV_TRY(certificate_fault(parts.read(der::kObjectIdentifier)));
      auto critical = TV_TRY(certificate_fault(parts.read_optional(der::kBoolean)));
      // check_strict leaves 0x00 and 0xff as the possible contents. FALSE is the default, which
      // DER omits, so a written 0x00 is refused here.
      if (critical && critical->contents != "\xff") {
        return bad_certificate("explicitly encoded default critical flag");
      }
      auto value = TV_TRY(certificate_fault(parts.read(der::kOctetString)));
      TV_TRY(certificate_fault(parts.expect_end()));
      auto type = der::oid_text(id.contents);
      // The first extension of each type wins. The test is on the optional and not on its text, so
      // a first extension with empty contents still keeps a later one out.
      if (type == oid::kKeyUsage.dotted && !certificate.key_usage_) {
        // Stored without parsing: a malformed value does not fail the decoding and is dealt with
        // by key_usage_flags.
        certificate.key_usage_ = std::string(value.contents);
      } else if (type == oid::kBasicConstraints.dotted && !certificate.basic_constraints_) {
        certificate.basic_constraints_ = std::string(value.contents);
      }
    }
  }

  // Only the OID is taken from the outer algorithm; any parameters after it stay unread.
  der::Reader algorithm = der::Reader::inside(signature_algorithm);
  auto algorithm_id = TV_TRY(certificate_fault(algorithm.read(der::kObjectIdentifier)));
  auto algorithm_oid = der::oid_text(algorithm_id.contents);
  if (!algorithm_oid) return bad_certificate("invalid signature algorithm");
  std::string_view bits = signature_value.contents;
  // The same rule as check_strict applies to BIT STRINGs, repeated here because bits[0] and
  // substr(1) below need at least one octet.
  if (bits.empty() || static_cast<unsigned char>(bits[0]) > 7 ||
      (bits.size() == 1 && bits[0] != 0)) {
    return bad_certificate("invalid signature bit string");
  }

  // read_name reports bare faults, so the prefix is added here and not by certificate_fault.
  auto subject_name = read_name(subject);
  if (!subject_name) return bad_certificate(subject_name.error().message);
  auto issuer_name = read_name(issuer);
  if (!issuer_name) return bad_certificate(issuer_name.error().message);

  der::Reader times = der::Reader::inside(validity);
  // Read without a tag, as each time may be a UTCTime or a GeneralizedTime; epoch_seconds tells
  // them apart.
  auto not_before_time = TV_TRY(certificate_fault(times.read()));
  auto not_after_time = TV_TRY(certificate_fault(times.read()));
  TV_TRY(certificate_fault(times.expect_end()));
  auto not_before = epoch_seconds(not_before_time);
  if (!not_before) return bad_certificate(not_before.error().message);
  auto not_after = epoch_seconds(not_after_time);
  if (!not_after) return bad_certificate(not_after.error().message);

  // x509() dereferences this pointer without a test, so every decoded certificate needs a view
  // object, even though it stays empty until first use.
  certificate.openssl_ = std::make_shared<Certificate::OpenSslView>();
  certificate.der_ = std::string(der);
  // The encoding with its tag and length, not just the contents, because the issuer signs the
  // whole element.
  certificate.tbs_der_ = std::string(tbs.encoding);
  certificate.subject_ = std::move(*subject_name);
  certificate.issuer_ = std::move(*issuer_name);
  certificate.spki_der_ = std::string(spki.encoding);
  certificate.not_before_ = *not_before;
  certificate.not_after_ = *not_after;
  certificate.signature_algorithm_ = std::move(*algorithm_oid);
  // The first octet is the count of unused bits and the rest is the signature: contents 00 30 45
  // give a count of 0 and the value 30 45.
  certificate.signature_unused_bits_ = static_cast<std::uint8_t>(bits[0]);
  certificate.signature_value_ = std::string(bits.substr(1));
  return certificate;
}

// Depends on the key alone, so two certificates issued for the same key share one id.
std::string certificate_key_id(const Certificate& certificate) {
  return sha256_hex(certificate.spki_der());
}

// Takes digits 0 to 31 of the 64 in the key id, four at a time; with seven colons the result is 39
// characters long.
std::string certificate_fingerprint(const Certificate& certificate) {
  std::string key_id = certificate_key_id(certificate);
  std::string out;
  for (std::size_t i = 0; i < 32; i += 4) {
    if (i != 0) out += ':';
    out.append(key_id, i, 4);
  }
  return out;
}

std::optional<std::string> name_attribute(const DistinguishedName& name, std::string_view type) {
  for (const auto& rdn : name.rdns) {
    for (const NameAttribute& attribute : rdn) {
      if (attribute.type != type) continue;
      // The search ends at the first attribute of the type: if that one is not valid UTF-8, a
      // later one of the same type is not tried.
      if (!is_valid_utf8(attribute.value)) return std::nullopt;
      return attribute.value;
    }
  }
  return std::nullopt;
}

// A name stored as C, O, CN comes out as "CN=...,O=...,C=...". Only the RDNs are reversed;
// attributes within one keep their stored order. An empty name gives an empty string.
std::string name_string(const DistinguishedName& name) {
  std::string out;
  for (auto rdn = name.rdns.rbegin(); rdn != name.rdns.rend(); ++rdn) {
    if (rdn != name.rdns.rbegin()) out += ',';
    for (std::size_t i = 0; i < rdn->size(); ++i) {
      const NameAttribute& attribute = (*rdn)[i];
      if (i != 0) out += '+';
      auto short_type = short_name(attribute.type);
      // Both conditions are needed: a common name held in a BMPString has a short name but is
      // still written with its dotted OID and hex.
      if (short_type && is_text_value(attribute)) {
        out += *short_type;
        out += '=';
        append_escaped_value(out, attribute.value);
      } else {
        out += attribute.type;
        out += "=#";
        out += hex_encode(attribute.value_der);
      }
    }
  }
  return out;
}

// The extension value sat inside an OCTET STRING, whose contents check_strict does not enter, so
// its form is checked here from the start.
std::optional<KeyUsageSet> key_usage_flags(const Certificate& certificate) {
  const auto& extension = certificate.key_usage_extension();
  if (!extension) return std::nullopt;
  der::Reader reader(*extension);
  auto bit_string = reader.read(der::kBitString);
  if (!bit_string || !reader.at_end()) return std::nullopt;
  std::string_view contents = bit_string->contents;
  if (contents.empty()) return std::nullopt;
  auto unused = static_cast<unsigned char>(contents[0]);
  if (unused >= 8 || (unused != 0 && contents.size() < 2)) return std::nullopt;
  // Contents 05 a0 have 8 * 1 - 5 = 3 named bits, 101, which set bits 0 and 2 and give the mask 5.
  // Contents of a single 00 name no bits and give an empty set, which grants nothing and is not
  // the same as none.
  std::size_t named = 8 * (contents.size() - 1) - unused;
  if (named > 16) return std::nullopt;
  KeyUsageSet set;
  // Bits after the ninth are accepted, up to the limit of 16, but ignored.
  for (std::size_t i = 0; i < named && i <= 8; ++i) {
    auto octet = static_cast<unsigned char>(contents[1 + i / 8]);
    // A BIT STRING counts from the most significant bit of its first octet, while the mask counts
    // from the least significant, so the order is turned round here.
    if ((octet >> (7 - i % 8)) & 1u) set.mask |= static_cast<std::uint16_t>(1u << i);
  }
  return set;
}

// Every doubt ends in false. As with key usage, check_strict has not seen inside this value, so
// the BOOLEAN and INTEGER rules are applied here again.
bool certificate_can_issue(const Certificate& certificate) {
  const auto& extension = certificate.basic_constraints_extension();
  if (!extension) return false;
  der::Reader reader(*extension);
  auto sequence = reader.read(der::kSequence);
  if (!sequence || !reader.at_end()) return false;
  der::Reader fields = der::Reader::inside(*sequence);
  bool ca = false;
  // Two layers: a failed result means a malformed field, while a good result holding nothing means
  // that cA is absent and keeps its default, false.
  auto ca_field = fields.read_optional(der::kBoolean);
  if (!ca_field) return false;
  if (*ca_field) {
    std::string_view value = (*ca_field)->contents;
    // A written 0x00 is allowed here and simply leaves `ca` false; any other octet except 0xff is
    // malformed.
    if (value.size() != 1 || (value[0] != '\x00' && value[0] != '\xff')) return false;
    ca = value[0] == '\xff';
  }
  auto path_length = fields.read_optional(der::kInteger);  // read and not used
  if (!path_length) return false;
  if (*path_length && !der::is_minimal_integer((*path_length)->contents)) return false;
  if (!fields.at_end() || !ca) return false;
  auto usage = key_usage_flags(certificate);
  // No usable key usage means no restriction, so cA alone decides; a key usage that was read must
  // include KeyCertSign.
  return !usage || usage->has(KeyUsageBit::KeyCertSign);
}

std::optional<std::string> p256_public_point(const Certificate& certificate) {
  const std::optional<SubjectKey> form = subject_key(certificate);
  if (!form || form->kind != KeyKind::P256) return std::nullopt;
  const std::string_view point = form->bits.substr(1);
  // Already in the wanted form, so it is copied without calling OpenSSL. An 0x04 point of another
  // length goes on to EC_POINT_oct2point, which refuses it.
  if (point.size() == 65 && point[0] == 0x04) return std::string(point);
  // A compressed point: OpenSSL finds y.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  CHandle<EC_POINT, EC_POINT_free> decoded(EC_POINT_new(group));
  // One form octet and two coordinates of 32 octets: 1 + 32 + 32 = 65.
  std::string out(65, '\0');
  const bool ok =
      decoded &&
      EC_POINT_oct2point(group, decoded.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), nullptr) == 1 &&
      EC_POINT_point2oct(group, decoded.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr) == 65;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return out;
}

// Wraps verify_signature so that the error queue is cleared in one place, whichever of its returns
// was taken.
bool verify_with_certificate(const Certificate& certificate, std::string_view message,
                             std::string_view signature) {
  bool valid = verify_signature(certificate, message, signature);
  ERR_clear_error();
  return valid;
}

}  // namespace torvane
