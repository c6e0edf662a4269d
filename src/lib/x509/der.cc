/*
 * Reads and checks DER strictly, and writes single elements. A Reader walks the elements of one
 * level and hands out views into the caller's bytes, which must outlive them; offsets count from
 * the start of the outermost input so that faults can name a place. check_strict first makes sure
 * the input is one element, then check_level descends through every constructed element, applying
 * the tag, content and SET order rules. Code that reads fields after check_strict can therefore
 * rely on those rules, except inside primitive values such as OCTET STRINGs.
 */
#include "lib/x509/der.h"

#include <algorithm>

#include <fmt/format.h>

namespace torvane::der {

namespace {

// Certificates nest a handful of levels; the bound only stops hostile input from recursing.
constexpr int kMaxDepth = 32;

// Of the universal types only SEQUENCE and SET are constructed in DER.
bool must_be_constructed(std::uint8_t tag) {
  // The class bits are masked away, so this answer holds only for a tag that is_universal has
  // accepted.
  unsigned number = tag & 0x1f;
  return number == 0x10 || number == 0x11;
}

// The top two bits hold the class: 0x30 gives 0 and is universal, 0xa0 gives 0x80 and is
// context-specific.
bool is_universal(std::uint8_t tag) { return (tag & 0xc0) == 0; }

// True for empty text, so callers check the length as well.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// X.690 11.6: the members of a SET appear in ascending order of their encodings, compared as
// octet strings with the shorter padded by zero octets.
bool in_der_order(std::string_view first, std::string_view second) {
  std::size_t common = std::min(first.size(), second.size());
  // string_view compares chars as unsigned octets, so 0x80 sorts after 0x7f as the rule needs.
  int order = first.substr(0, common).compare(second.substr(0, common));
  if (order != 0) return order < 0;
  // With equal common parts, a nonzero octet in the longer tail makes the longer one greater, so
  // the shorter has to come first. A tail of zeros equals the padding, and either order passes, as
  // do two identical members.
  std::string_view longer = first.size() > second.size() ? first : second;
  for (std::size_t i = common; i < longer.size(); ++i) {
    if (longer[i] != '\0') return first.size() <= second.size();
  }
  return true;
}

// The content rules DER adds to BER for the primitive universal types certificates use
// (X.690 §10–11). A value that breaks one has other encodings too, so a signature over it
// could be kept across a re-encoding.
std::optional<std::string_view> primitive_fault(std::uint8_t tag, std::string_view contents) {
  switch (tag) {
    case kBoolean:
      if (contents.size() != 1 || (contents[0] != '\x00' && contents[0] != '\xff')) {
        return "BOOLEAN not 0x00 or 0xff";
      }
      return std::nullopt;
    case kInteger:
    case kEnumerated:
      if (!is_minimal_integer(contents)) return "non-minimal INTEGER";
      return std::nullopt;
    case kBitString: {
      if (contents.empty()) return "empty BIT STRING";
      auto unused = static_cast<unsigned char>(contents[0]);
      if (unused > 7 || (contents.size() == 1 && unused != 0)) return "bad BIT STRING padding count";
      auto last = static_cast<unsigned char>(contents.back());
      // With 3 unused bits the mask is (1 << 3) - 1 = 7, so a last octet of a0 passes and a1 does
      // not.
      if (contents.size() > 1 && (last & ((1u << unused) - 1)) != 0) return "nonzero BIT STRING padding bits";
      return std::nullopt;
    }
    case kNullValue:
      if (!contents.empty()) return "NULL with contents";
      return std::nullopt;
    case kObjectIdentifier:
      if (!oid_text(contents)) return "malformed OBJECT IDENTIFIER";
      return std::nullopt;
    case kUtcTime:
      // Only length, digits and the final Z are checked; a month of 13 passes here and is left to
      // the code that converts the time.
      if (contents.size() != 13 || !all_digits(contents.substr(0, 12)) || contents[12] != 'Z') {
        return "UTCTime not in the form YYMMDDHHMMSSZ";
      }
      return std::nullopt;
    case kGeneralizedTime:
      if (contents.size() != 15 || !all_digits(contents.substr(0, 14)) || contents[14] != 'Z') {
        return "GeneralizedTime not in the form YYYYMMDDHHMMSSZ";
      }
      return std::nullopt;
    // Other types, strings among them, have no content check here: a UTF8String may hold bytes
    // that are not UTF-8.
    default:
      return std::nullopt;
  }
}

Result<void> check_level(std::string_view bytes, std::size_t offset, int depth) {
  // The outermost level is depth 0, so contents at depth 32 are still read and those at 33 are
  // refused.
  if (depth > kMaxDepth) return fail(fmt::format("nesting too deep at offset {}", offset));
  Reader reader(bytes, offset);
  while (!reader.at_end()) {
    auto element = TV_TRY(reader.read());
    std::uint8_t tag = element.tag;
    if (is_universal(tag)) {
      // Universal tag number 0 is BER's end marker, which has no place where lengths are always
      // definite.
      if ((tag & 0x1f) == 0) {
        return fail(fmt::format("invalid tag 0x{:02x} at offset {}", tag, element.offset));
      }
      bool constructed = element.constructed();
      // Catches both directions: a primitive SEQUENCE or SET, and a string or other simple type
      // split into constructed segments.
      if (must_be_constructed(tag) != constructed) {
        return fail(fmt::format("{} form of tag 0x{:02x} at offset {}",
                                constructed ? "constructed" : "primitive", tag, element.offset));
      }
    }
    // Tags of the other classes do not tell which type they stand for, so their primitive contents
    // cannot be checked here.
    if (is_universal(tag) && !element.constructed()) {
      if (auto fault = primitive_fault(tag, element.contents)) {
        return fail(fmt::format("{} at offset {}", *fault, element.offset));
      }
    }
    if (tag == kSet) {
      Reader members = Reader::inside(element);
      // Empty stands for no member yet; a member that was read has at least a tag and a length
      // octet.
      std::string_view previous;
      while (!members.at_end()) {
        auto member = members.read();
        if (!member) break;  // reported by the walk below
        if (!previous.empty() && !in_der_order(previous, member->encoding)) {
          return fail(fmt::format("SET members out of order at offset {}", member->offset));
        }
        previous = member->encoding;
      }
    }
    if (element.constructed()) {
      // The difference of the two sizes is the header length: contents of 300 octets in an
      // encoding of 304 start 4 octets after the element.
      TV_TRY(check_level(
          element.contents,
          element.offset + (element.encoding.size() - element.contents.size()), depth + 1));
    }
  }
  return {};
}

}  // namespace

Reader Reader::inside(const Element& element) {
  return Reader(element.contents,
                element.offset + (element.encoding.size() - element.contents.size()));
}

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (rest_.empty()) return std::nullopt;
  return static_cast<std::uint8_t>(rest_[0]);
}

// The reader moves only once the element has passed every check, so a failed read leaves the
// position and offset as they were.
Result<Element> Reader::read() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(rest_.data());
  if (rest_.empty()) return fail(fmt::format("missing element at offset {}", offset_));
  std::uint8_t tag = bytes[0];
  if ((tag & 0x1f) == 0x1f) return fail(fmt::format("high tag number at offset {}", offset_));
  if (rest_.size() < 2) return fail(fmt::format("truncated element at offset {}", offset_));
  std::size_t header = 2;
  std::size_t length = bytes[1];
  if (length == 0x80) return fail(fmt::format("indefinite length at offset {}", offset_));
  if (length > 0x80) {
    std::size_t count = length & 0x7f;
    // Four length octets at most, so the value built below fits in 32 bits.
    if (count > 4) return fail(fmt::format("length too large at offset {}", offset_));
    if (rest_.size() < 2 + count) {
      return fail(fmt::format("truncated element at offset {}", offset_));
    }
    // The count is at least 1 here, as 0x80 was refused above, so bytes[2] exists.
    if (bytes[2] == 0) return fail(fmt::format("non-minimal length at offset {}", offset_));
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    // Lengths below 128 belong in the short form: 81 7f is refused and 81 80 accepted. 82 01 2c
    // gives 1 * 256 + 44 = 300.
    if (length < 0x80) return fail(fmt::format("non-minimal length at offset {}", offset_));
    header += count;
  }
  // The header is known to fit, so the subtraction cannot wrap, whereas adding the header to a
  // large length could on a 32-bit size_t.
  if (length > rest_.size() - header) {
    return fail(fmt::format("element at offset {} runs past the end of its container", offset_));
  }
  Element element{tag, rest_.substr(header, length), rest_.substr(0, header + length), offset_};
  rest_.remove_prefix(header + length);
  offset_ += header + length;
  return element;
}

// With nothing left there is no tag to compare, and read() reports the missing element.
Result<Element> Reader::read(std::uint8_t tag) {
  auto next = peek_tag();
  if (next && *next != tag) {
    return fail(fmt::format("unexpected tag 0x{:02x} at offset {}, expected 0x{:02x}", *next,
                            offset_, tag));
  }
  return read();
}

Result<std::optional<Element>> Reader::read_optional(std::uint8_t tag) {
  // At the end of the input peek_tag gives none, which equals no tag, so the field counts as
  // absent and not as a fault.
  if (peek_tag() != tag) return std::optional<Element>{};
  auto element = TV_TRY(read());
  return std::optional<Element>(element);
}

Result<void> Reader::expect_end() const {
  if (!rest_.empty()) return fail(fmt::format("unexpected data at offset {}", offset_));
  return {};
}

// The element is read once to rule out trailing data and again by check_level, which starts from
// the outermost element at depth 0.
Result<void> check_strict(std::string_view bytes) {
  Reader reader(bytes);
  auto element = TV_TRY(reader.read());
  if (!reader.at_end()) {
    return fail(fmt::format("trailing data at offset {}", element.encoding.size()));
  }
  return check_level(bytes, 0, 0);
}

std::optional<std::string> oid_text(std::string_view contents) {
  if (contents.empty()) return std::nullopt;
  std::string text;
  std::uint64_t value = 0;
  bool first = true;
  bool in_subidentifier = false;
  for (char c : contents) {
    auto octet = static_cast<unsigned char>(c);
    // A subidentifier starting with 0x80 is not minimal.
    if (!in_subidentifier && octet == 0x80) return std::nullopt;
    // Tested before the shift: a larger value would lose its top bits and give the text of a
    // different OID.
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (octet & 0x7f);
    in_subidentifier = (octet & 0x80) != 0;
    if (in_subidentifier) continue;
    if (first) {
      // The first subidentifier packs two arcs as 40 * arc + second: 42 gives 1.2 and 85 gives
      // 2.5. Everything from 80 up belongs to arc 2, whose second number may exceed 39.
      std::uint64_t arc = value < 40 ? 0 : value < 80 ? 1 : 2;
      text = fmt::format("{}.{}", arc, value - 40 * arc);
      first = false;
    } else {
      text += fmt::format(".{}", value);
    }
    value = 0;
  }
  // The last octet still announced another one, so the contents were cut short.
  if (in_subidentifier) return std::nullopt;
  return text;
}

bool is_minimal_integer(std::string_view contents) {
  if (contents.empty()) return false;
  if (contents.size() == 1) return true;
  auto first = static_cast<unsigned char>(contents[0]);
  auto second = static_cast<unsigned char>(contents[1]);
  // The first octet is redundant when it only repeats the sign bit of the second: 00 7f and ff 80
  // are refused, while 00 80 (128) and ff 7f (-129) need both octets.
  return !(first == 0x00 && second < 0x80) && !(first == 0xff && second >= 0x80);
}

// The caller answers for the tag and contents, which are written unchecked. Contents of 300 octets
// get the length 82 01 2c, most significant octet first; up to 127 the length is a single octet.
std::string encode(std::uint8_t tag, std::string_view contents) {
  const std::size_t length = contents.size();
  unsigned length_octets = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8) ++length_octets;
  std::string out;
  out.reserve(2 + (length < 0x80 ? 0 : length_octets) + length);
  out.push_back(static_cast<char>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(0x80 | length_octets));
    for (unsigned i = length_octets; i-- > 0;) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  out.append(contents);
  return out;
}

}  // namespace torvane::der
