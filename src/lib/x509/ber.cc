/*
 * Splits BER bytes into elements, accepting both definite and indefinite lengths, and reads object
 * identifiers and octet strings out of them. A reader moves past an element only once it has been
 * read whole, so a failed read leaves its position unchanged. Nesting is bounded by a depth passed
 * down through the recursion.
 */
#include "lib/x509/ber.h"

#include "lib/x509/der.h"

namespace torvane::ber {

std::optional<Element> Reader::read() {
  if (depth_ > kMaxDepth || rest_.size() < 2) return std::nullopt;
  const std::string_view start = rest_;
  Element element;
  element.tag = static_cast<std::uint8_t>(rest_[0]);
  if ((element.tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers do not occur in CMS
  const auto first = static_cast<std::uint8_t>(rest_[1]);
  std::size_t header = 2;
  if (first == 0x80) {
    // Indefinite: constructed only, ended by 00 00 at this level.
    if ((element.tag & 0x20) == 0) return std::nullopt;
    Reader children(rest_.substr(2), depth_ + 1);
    while (true) {
      if (children.rest_.size() >= 2 && children.rest_[0] == '\0' && children.rest_[1] == '\0') break;
      if (!children.read()) return std::nullopt;
    }
    // For 30 80 04 01 41 00 00 the child reader stops with 2 bytes left, so the contents are 7 - 2
    // - 2 = 3 bytes and the encoding, end marker included, is 7.
    const std::size_t content_size = rest_.size() - 2 - children.rest_.size();
    element.contents = rest_.substr(2, content_size);
    element.encoding = start.substr(0, 2 + content_size + 2);
    rest_.remove_prefix(element.encoding.size());
    return element;
  }
  std::uint64_t length = first;
  // Long form: 82 01 00 gives two length octets, a length of 256 and a header of 4 bytes.
  if (first > 0x80) {
    const std::size_t octets = first & 0x7f;
    if (octets > 8 || rest_.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest_[2 + i]);
    header += octets;
  }
  // Subtracting the header, already known to fit, avoids the overflow that adding it to a huge
  // length could cause.
  if (length > rest_.size() - header) return std::nullopt;
  element.contents = rest_.substr(header, length);
  element.encoding = start.substr(0, header + length);
  rest_.remove_prefix(element.encoding.size());
  return element;
}

std::optional<Element> Reader::read(std::uint8_t tag) {
  if (peek() != tag) return std::nullopt;
  return read();
}

std::optional<std::string> oid_of(const Element& element) {
  if (element.tag != der::kObjectIdentifier || element.contents.size() > 39) return std::nullopt;
  return der::oid_text(element.contents);
}

// A constructed string is its segments joined in order: 04 01 41 then 04 01 42 gives "AB". One bad
// segment fails the whole.
std::optional<std::string> octets_of(const Element& element, int depth) {
  if (element.tag == der::kOctetString) return std::string(element.contents);
  if (element.tag != (der::kOctetString | 0x20) || depth > kMaxDepth) return std::nullopt;
  std::string out;
  Reader segments = Reader::inside(element, depth);
  while (!segments.at_end()) {
    auto segment = segments.read();
    if (!segment) return std::nullopt;
    auto value = octets_of(*segment, depth + 1);
    if (!value) return std::nullopt;
    out += *value;
  }
  return out;
}

}  // namespace torvane::ber
