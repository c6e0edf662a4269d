/*
 * Walks a BER signature container from the outside in: the wrapper, the signed data, then each
 * signer. Elements are taken in a fixed order, and a missing required element or a leftover one in
 * these sequences makes the read fail. A separate walk later finds the digest in the signed
 * attributes, which the first walk hands on unopened.
 */
#include "cmd/pdf/cms_reader.h"

#include "lib/x509/der.h"
#include "lib/x509/oids.h"

namespace torvane {
namespace {

// A tag byte here is 0x80 for the context class, plus 0x20 when constructed, plus the field
// number: constructed [1] is 0x80 + 0x20 + 1 = 0xa1.
constexpr std::uint8_t kContext0 = 0xa0, kContext1 = 0xa1, kContext0Primitive = 0x80;

std::optional<CmsSignerInfo> read_signer_info(const ber::Element& sequence, int depth) {
  if (sequence.tag != der::kSequence) return std::nullopt;
  ber::Reader fields = ber::Reader::inside(sequence, depth);
  CmsSignerInfo info;
  if (!fields.read(der::kInteger)) return std::nullopt;
  // The signer is named in one of two ways. The second read relies on the failed first one leaving
  // the position unchanged. With the key identifier form, `issuer` and `serial` stay empty.
  if (auto sid = fields.read(der::kSequence)) {
    ber::Reader parts = ber::Reader::inside(*sid, fields.depth());
    info.issuer = parts.read(der::kSequence);
    auto serial = parts.read(der::kInteger);
    if (!info.issuer || !serial || !parts.at_end()) return std::nullopt;
    info.serial = serial->contents;
  } else if (!fields.read(kContext0Primitive)) {
    return std::nullopt;
  }
  auto algorithm = fields.read(der::kSequence);
  if (!algorithm) return std::nullopt;
  // Takes the identifier alone; parameters after it are not examined.
  auto oid = ber::Reader::inside(*algorithm, fields.depth()).read();
  if (!oid) return std::nullopt;
  auto text = ber::oid_of(*oid);
  if (!text) return std::nullopt;
  info.digest_algorithm = *text;
  if (fields.peek() == kContext0) info.signed_attributes = fields.read();
  if (!fields.read(der::kSequence)) return std::nullopt;  // signatureAlgorithm: the key decides
  auto signature = fields.read();
  if (!signature) return std::nullopt;
  auto value = ber::octets_of(*signature, fields.depth());
  if (!value) return std::nullopt;
  info.signature = std::move(*value);
  if (fields.peek() == kContext1) fields.read();
  if (!fields.at_end()) return std::nullopt;
  return info;
}

std::optional<CmsSignedData> read_signed_data(const ber::Element& sequence, int depth) {
  if (sequence.tag != der::kSequence) return std::nullopt;
  ber::Reader fields = ber::Reader::inside(sequence, depth);
  CmsSignedData data;
  if (!fields.read(der::kInteger) || !fields.read(der::kSet) || !fields.read(der::kSequence)) return std::nullopt;
  if (fields.peek() == kContext0) {
    auto set = fields.read();
    if (!set) return std::nullopt;
    ber::Reader choices = ber::Reader::inside(*set, fields.depth());
    while (!choices.at_end()) {
      auto choice = choices.read();
      if (!choice) return std::nullopt;
      if (choice->tag != der::kSequence) continue;  // attribute and other certificate forms
      // A certificate that does not decode is left out instead of failing the read, so the list
      // can be shorter than the stored set.
      if (auto certificate = decode_certificate_der(choice->encoding)) data.certificates.push_back(std::move(*certificate));
    }
  }
  if (fields.peek() == kContext1 && !fields.read()) return std::nullopt;
  auto signer_infos = fields.read(der::kSet);
  if (!signer_infos || !fields.at_end()) return std::nullopt;
  ber::Reader infos = ber::Reader::inside(*signer_infos, fields.depth());
  while (!infos.at_end()) {
    auto element = infos.read();
    if (!element) return std::nullopt;
    auto info = read_signer_info(*element, infos.depth());
    if (!info) return std::nullopt;
    // Later signers are parsed but not kept, so a malformed second one still refuses the data. An
    // empty set leaves `first_signer` unset.
    if (!data.first_signer) data.first_signer = std::move(info);
  }
  return data;
}

}  // namespace

std::expected<CmsSignedData, CmsFault> read_cms_signed_data(std::string_view bytes) {
  const auto malformed = std::unexpected(CmsFault::Malformed);
  ber::Reader top(bytes);
  auto content_info = top.read(der::kSequence);
  if (!content_info) return malformed;
  ber::Reader ci = ber::Reader::inside(*content_info, 0);
  auto type = ci.read();
  auto content = ci.read(kContext0);
  if (!type || !content || !ci.at_end()) return malformed;
  auto type_text = ber::oid_of(*type);
  if (!type_text) return malformed;
  // Tested once the wrapper has proved well formed, so NotSignedData means a readable identifier
  // of another type, not damage.
  if (*type_text != oid::kSignedData.dotted) return std::unexpected(CmsFault::NotSignedData);
  ber::Reader wrapped = ber::Reader::inside(*content, ci.depth());
  auto sequence = wrapped.read();
  if (!sequence || !wrapped.at_end()) return malformed;
  auto signed_data = read_signed_data(*sequence, wrapped.depth());
  if (!signed_data) return malformed;
  return std::move(*signed_data);
}

std::optional<std::string> cms_message_digest(const ber::Element& attributes) {
  ber::Reader list = ber::Reader::inside(attributes, 0);
  while (!list.at_end()) {
    auto attribute = list.read(der::kSequence);
    if (!attribute) return std::nullopt;
    ber::Reader parts = ber::Reader::inside(*attribute, list.depth());
    auto type = parts.read();
    // An identifier that cannot be decoded is an empty optional, which equals no text, so its
    // attribute is skipped like one of another type.
    if (!type || ber::oid_of(*type) != oid::kMessageDigest.dotted) continue;
    auto values = parts.read(der::kSet);
    if (!values) return std::nullopt;
    auto first = ber::Reader::inside(*values, parts.depth()).read();
    if (!first) return std::nullopt;
    auto value = ber::octets_of(*first, parts.depth());
    // The first messageDigest attribute settles the answer: a value of another length gives none,
    // and the loop does not go on to a later attribute.
    if (!value || value->size() != 32) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace torvane
