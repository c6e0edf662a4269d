// A small strict DER reader and the one DER writer. OpenSSL's d2i functions take BER (indefinite and non-minimal
// lengths, constructed strings) and ignore trailing bytes, so whatever must be DER is walked
// here first, and the few values whose rules differ from OpenSSL's readings are taken apart
// here too. Only the low tag-number form (tag numbers below 31) is read; X.509 uses no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane::der {

// Identifier octets of the universal types read here.
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNullValue = 0x05;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kEnumerated = 0x0a;
inline constexpr std::uint8_t kUtf8String = 0x0c;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kTeletexString = 0x14;
inline constexpr std::uint8_t kIa5String = 0x16;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kBmpString = 0x1e;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// The identifier octet of a context-specific tag [number], constructed or primitive.
constexpr std::uint8_t context_tag(unsigned number, bool constructed) {
  return static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | number);
}

struct Element {
  std::uint8_t tag = 0;       // the identifier octet
  std::string_view contents;  // the content octets
  std::string_view encoding;  // identifier, length and contents
  std::size_t offset = 0;     // where the element starts, counted from the outermost input

  bool constructed() const { return (tag & 0x20) != 0; }
};

// Reads consecutive elements of one level. Lengths must be definite and minimal; an element
// must fit in what is left. Errors name the fault and its offset.
class Reader {
 public:
  explicit Reader(std::string_view bytes, std::size_t base_offset = 0)
      : rest_(bytes), offset_(base_offset) {}
  // The elements inside a constructed element.
  static Reader inside(const Element& element);

  bool at_end() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek_tag() const;

  Result<Element> read();
  // The next element, which must carry `tag`.
  Result<Element> read(std::uint8_t tag);
  // The next element when it carries `tag`; nothing is consumed otherwise.
  Result<std::optional<Element>> read_optional(std::uint8_t tag);
  // Fails when anything is left.
  Result<void> expect_end() const;

 private:
  std::string_view rest_;
  std::size_t offset_;
};

// `bytes` must be exactly one element, and every element inside it (recursively through the
// constructed ones) must be well formed: definite minimal lengths, SEQUENCE and SET
// constructed, the other universal types primitive, nothing left over at any level, and the
// DER content rules of the primitive types (BOOLEAN 0x00/0xff, minimal INTEGERs, zero BIT
// STRING padding, empty NULL, well-formed OIDs, times with seconds and "Z") and of SETs
// (members in ascending order of their encodings).
Result<void> check_strict(std::string_view bytes);

// Dotted decimal text of an OBJECT IDENTIFIER's contents, or none when they are malformed
// (empty, a subidentifier with a leading 0x80 octet or one that does not end, too large).
std::optional<std::string> oid_text(std::string_view contents);

// Contents of a well-formed INTEGER: at least one octet and no redundant leading octet.
bool is_minimal_integer(std::string_view contents);

// One element: the identifier octet, the minimal definite length, the contents. The buffer is
// sized once, before anything is written: one that grew would leave its old memory behind
// unwiped, and the contents may be key material.
std::string encode(std::uint8_t tag, std::string_view contents);

}  // namespace torvane::der
