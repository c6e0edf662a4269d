#include "util/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/cpu_features.h"
#include "util/secret_wipe.h"

namespace torvane::json {

namespace {

// The escape of each byte that needs one: `"`, `\` and the bytes below 0x20.
struct Escape {
  char text[6];
  unsigned char size;
};
constexpr auto kEscapes = [] {
  std::array<Escape, 0x5D> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}();

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

inline char* write_escape(char* out, unsigned char c) {
  std::memcpy(out, kEscapes[c].text, 6);  // the table's rows are six bytes; only `size` count
  return out + kEscapes[c].size;
}

// A vector loop stores whole vectors and may write this far past what it keeps.
constexpr std::size_t kVectorSlack = kEscapeSlack;

char* escape_tail(char* out, const char* p, const char* end) {
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (needs_escape(c)) {
      out = write_escape(out, c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

// Note contents are long runs of plain text: each vector is stored as it is, and only the
// first byte that needs an escape (if any) moves the loop on by less than a vector.
#if defined(__x86_64__)
__attribute__((target("avx2"))) char* escape_avx2(char* out, const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chunk);
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(chunk, quote), _mm256_cmpeq_epi8(chunk, backslash)),
        _mm256_cmpeq_epi8(_mm256_max_epu8(chunk, below_space), below_space));
    const auto stops = static_cast<unsigned>(_mm256_movemask_epi8(special));
    if (stops == 0) {
      p += 32;
      out += 32;
      continue;
    }
    const int plain = __builtin_ctz(stops);
    p += plain;
    out = write_escape(out + plain, static_cast<unsigned char>(*p++));
  }
  return escape_tail(out, p, end);
}

char* escape_sse2(char* out, const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(chunk, below_space), below_space));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (stops == 0) {
      p += 16;
      out += 16;
      continue;
    }
    const int plain = __builtin_ctz(stops);
    p += plain;
    out = write_escape(out + plain, static_cast<unsigned char>(*p++));
  }
  return escape_tail(out, p, end);
}
#endif

// Writes the escaped [p, end) at `out`, which has room for six bytes per byte and the slack;
// answers the end of what it wrote.
char* escape_into(char* out, const char* p, const char* end) {
#if defined(__x86_64__)
  return cpu_has_avx2() ? escape_avx2(out, p, end) : escape_sse2(out, p, end);
#else
  return escape_tail(out, p, end);
#endif
}

}  // namespace

void append_json_string_or_null(std::string& out, std::optional<std::string_view> text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  // Room for the text and a few escapes at once, so that a long string is not copied again
  // and again as the buffer grows (std::string still doubles when this asks for less).
  const std::size_t room = text.size() + text.size() / 16 + 2;
  if (out.capacity() - out.size() < room) out.reserve(out.size() + room);
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

void append_json_escaped(std::string& out, std::string_view text) {
  // Pieces small enough that the worst case (every byte six) can be made room for at once and
  // written without a capacity check per byte.
  constexpr std::size_t kPiece = 1 << 14;
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + piece.size() * 6 + kVectorSlack, [&](char* buffer, std::size_t) {
      return static_cast<std::size_t>(escape_into(buffer + old, piece.data(), piece.data() + piece.size()) - buffer);
    });
  }
}

void append_double_text(std::string& out, double value, ExponentSign sign) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Scientific to_chars gives the shortest round-trip digits as d[.ddd]e(+|-)NN.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e_at = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e_at > 1) digits.append(scientific.substr(2, e_at - 2));
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e_at + 1);
  bool negative_exponent = exponent_text[0] == '-';
  std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  int length = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent <= 15) {
    if (length <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent >= -5 && exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    if (exponent < 0) {
      out += '-';
    } else if (sign == ExponentSign::Always) {
      out += '+';
    }
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_double_text(out, value, ExponentSign::Always);
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

void PieceWriter::open(char bracket) {
  out_ += bracket;
  levels_.push_back(Level{bracket == '{', false});
}

void PieceWriter::next_item() {
  Level& level = levels_.back();
  if (level.filled) out_ += ',';
  level.filled = true;
  if (layout_ == Layout::Pretty) {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
  }
}

void PieceWriter::member(std::string_view key) {
  next_item();
  append_json_string(out_, key);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
}

void PieceWriter::close() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (level.filled && layout_ == Layout::Pretty) {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
  }
  out_ += level.object ? '}' : ']';
}

void PieceWriter::string(std::string_view text) { append_json_string(out_, text); }

namespace {

// One writer for both value types. Containers are walked with an explicit stack so that the
// depth of a value built in code is limited by memory only. A secret's writer makes room before
// each piece, in a buffer it wipes as it leaves it, so no buffer let go holds part of the text.
template <class J, bool secret = false>
class Writer {
 public:
  Writer(std::string& out, Layout layout) : out_(out), text_(out, layout) {}

  void write(const J& root) {
    if constexpr (secret) room(most_bytes(root));
    open_or_write(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.container->cend()) {
        stack_.pop_back();
        if constexpr (secret) room(2 * stack_.size() + 2);
        text_.close();
        continue;
      }
      if constexpr (secret) {
        // The key as written, then the value's room (which covers the key's working room too).
        room(2 * stack_.size() + 4 + (frame.container->is_object() ? 6 * frame.next.key().size() + 4 : 0) +
             most_bytes(*frame.next));
      }
      if (frame.container->is_object()) {
        text_.member(frame.next.key());
      } else {
        text_.element();
      }
      const J& child = *frame.next;
      ++frame.next;  // before open_or_write, which may grow the stack and move `frame`
      open_or_write(child);
    }
  }

 private:
  struct Frame {
    const J* container;
    typename J::const_iterator next;
  };

  void open_or_write(const J& value) {
    switch (value.type()) {
      case J::value_t::array:
      case J::value_t::object:
        if (value.is_object()) {
          text_.open_object();
        } else {
          text_.open_array();
        }
        // An empty one is closed at once: "{}" or "[]".
        if (value.empty()) {
          text_.close();
        } else {
          stack_.push_back(Frame{&value, value.cbegin()});
        }
        break;
      case J::value_t::null:
      case J::value_t::discarded:
        out_ += "null";
        break;
      case J::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        break;
      case J::value_t::number_integer:
        append_integer(out_, value.template get<std::int64_t>());
        break;
      case J::value_t::number_unsigned:
        append_integer(out_, value.template get<std::uint64_t>());
        break;
      case J::value_t::number_float:
        append_json_number(out_, value.template get<double>());
        break;
      case J::value_t::string:
        text_.string(value.template get_ref<const std::string&>());
        break;
      case J::value_t::binary:
        // Binary values have no JSON form; they are written as the array of their bytes.
        write_bytes(value.get_binary());
        break;
    }
  }

  // At most the room `open_or_write` asks for the value: a string's bytes each escaped as
  // \u00XX and the escaper's working room, a number's digits, a literal, an opening bracket.
  std::size_t most_bytes(const J& value) const {
    if (value.is_string()) return 6 * value.template get_ref<const std::string&>().size() + kEscapeSlack + 2;
    if (value.is_binary()) return (2 * stack_.size() + 8) * (value.get_binary().size() + 1);
    return 32 + kEscapeSlack;
  }

  // Capacity for `bytes` more; it grows by half again at least, as the string's own growth does.
  void room(std::size_t bytes) {
    if (out_.capacity() - out_.size() < bytes) {
      reserve_secret(out_, std::max(out_.size() + bytes, out_.capacity() + out_.capacity() / 2));
    }
  }

  template <class Bytes>
  void write_bytes(const Bytes& bytes) {
    text_.open_array();
    for (const auto byte : bytes) {
      text_.element();
      append_integer(out_, static_cast<unsigned>(byte));
    }
    text_.close();
  }

  std::string& out_;
  PieceWriter text_;
  std::vector<Frame> stack_;
};

// Recursive: a tree is at most max_depth deep when read from text, and one built from a value
// is as deep as that value, which node_from_value walked the same way.
class TreeWriter {
 public:
  explicit TreeWriter(std::string& out) : out_(out) {}

  void write(const Node& node) {
    switch (node.kind) {
      case Kind::Null:
        out_ += "null";
        break;
      case Kind::Bool:
        out_ += node.boolean ? "true" : "false";
        break;
      case Kind::Integer:
        append_integer(out_, node.integer);
        break;
      case Kind::Unsigned:
        append_integer(out_, node.unsigned_integer);
        break;
      case Kind::Float:
        append_json_number(out_, node.number);
        break;
      case Kind::String:
        append_json_string(out_, node.string);
        break;
      case Kind::Array:
        out_ += '[';
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          if (i != 0) out_ += ',';
          write(node.items[i]);
        }
        out_ += ']';
        break;
      case Kind::Object:
        write_members(node.members);
        break;
    }
  }

 private:
  void write_members(const List<Member>& members) {
    out_ += '{';
    const auto in_order = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
          return !in_order(a, b);
        }) == members.end()) {
      for (std::size_t i = 0; i < members.size(); ++i) write_member(i != 0, members[i]);
    } else {
      // Sorted in one scratch stack shared by every level, so an object costs no allocation;
      // of equal keys the last one written in the text is kept.
      const std::size_t mark = order_.size();
      for (const Member& member : members) order_.push_back(&member);
      std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(mark), order_.end(),
                       [&](const Member* a, const Member* b) { return in_order(*a, *b); });
      const std::size_t end = order_.size();
      bool first = true;
      for (std::size_t i = mark; i < end; ++i) {
        if (i + 1 < end && order_[i + 1]->key == order_[i]->key) continue;
        write_member(!first, *order_[i]);  // may push onto order_ and move it: indices only
        first = false;
      }
      order_.resize(mark);
    }
    out_ += '}';
  }

  void write_member(bool comma, const Member& member) {
    if (comma) out_ += ',';
    append_json_string(out_, member.key);
    out_ += ':';
    write(member.value);
  }

  std::string& out_;
  std::vector<const Member*> order_;
};

template <class J, bool secret = false>
std::string write_with(const J& value, Layout layout) {
  std::string out;
  Writer<J, secret>(out, layout).write(value);
  return out;
}

}  // namespace

std::string write_compact(const Value& value) { return write_with(value, Layout::Compact); }
void append_value_compact(std::string& out, const Node& node) { TreeWriter(out).write(node); }
std::string write_compact(const OrderedValue& value) { return write_with(value, Layout::Compact); }
std::string write_pretty(const Value& value) { return write_with(value, Layout::Pretty); }
std::string write_pretty(const OrderedValue& value) { return write_with(value, Layout::Pretty); }
std::string write_secret_pretty(const Value& value) { return write_with<Value, true>(value, Layout::Pretty); }
std::string write_secret_compact(const Value& value) { return write_with<Value, true>(value, Layout::Compact); }

}  // namespace torvane::json
