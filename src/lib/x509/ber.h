// A lenient BER reader, beside the strict DER one: signatures from other tools arrive in BER
// (indefinite lengths, unsorted sets, constructed strings), and what they hold is still read.
// It is bounded by the bytes it is given and by a nesting depth; it never reports why an
// element is malformed, only that it is. Only the low tag-number form is read, as CMS uses no
// other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::ber {

// The deepest nesting read; deeper input is malformed.
inline constexpr int kMaxDepth = 64;

struct Element {
  std::uint8_t tag = 0;
  std::string_view contents;  // for an indefinite length, the elements before the end marker
  std::string_view encoding;
};

// Reads consecutive elements of one level, at a nesting depth counted from the outermost input.
class Reader {
 public:
  explicit Reader(std::string_view bytes, int depth = 0) : rest_(bytes), depth_(depth) {}
  // The elements inside `element`, which was read at `depth`.
  static Reader inside(const Element& element, int depth) { return Reader(element.contents, depth + 1); }

  bool at_end() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek() const {
    if (rest_.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(rest_.front());
  }
  int depth() const { return depth_; }

  // The next element; none when it is malformed or too deep.
  std::optional<Element> read();
  // The next element when it carries `tag`; none (and nothing consumed) otherwise.
  std::optional<Element> read(std::uint8_t tag);

 private:
  std::string_view rest_;
  int depth_;
};

// Dotted text of an OBJECT IDENTIFIER element; none for another element or a malformed one.
std::optional<std::string> oid_of(const Element& element);

// An OCTET STRING's value, joined from its segments when it came constructed; `depth` is where
// the element was read.
std::optional<std::string> octets_of(const Element& element, int depth);

}  // namespace torvane::ber
