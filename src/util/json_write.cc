#include "util/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvane::json {

namespace {

// The length of the run at the start of [from, end) that needs no escape: no quote, backslash
// or byte below 0x20. Note contents are long runs of plain text, so this looks at 16 bytes at a
// time (eight without SSE2: a byte b is flagged when b - k borrows without b's high bit set).
std::size_t plain_run(const char* from, const char* end) {
  const char* p = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(chunk, below_space), below_space));
    if (const int stops = _mm_movemask_epi8(special); stops != 0) {
      return static_cast<std::size_t>(p - from + __builtin_ctz(static_cast<unsigned>(stops)));
    }
    p += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    if ((below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0) break;
    p += 8;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return static_cast<std::size_t>(p - from);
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
  static constexpr char hex[] = "0123456789abcdef";
  // Room for the text and a few escapes at once, so that a long string is not copied again
  // and again as the buffer grows (std::string still doubles when this asks for less).
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + text.size() / 16 + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    const std::size_t plain = plain_run(p, end);
    out.append(p, plain);
    p += plain;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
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

enum class Layout { Compact, Pretty };

void new_line(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// One writer for both value types. Containers are walked with an explicit stack so that the
// depth of a value built in code is limited by memory only.
template <class J>
class Writer {
 public:
  Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  void write(const J& root) {
    open_or_write(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.container->cend()) {
        bool is_object = frame.container->is_object();
        stack_.pop_back();
        if (layout_ == Layout::Pretty) new_line(out_, stack_.size());
        out_ += is_object ? '}' : ']';
        continue;
      }
      if (frame.next != frame.container->cbegin()) out_ += ',';
      if (layout_ == Layout::Pretty) new_line(out_, stack_.size());
      if (frame.container->is_object()) {
        append_json_string(out_, frame.next.key());
        out_ += layout_ == Layout::Pretty ? ": " : ":";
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
        if (value.empty()) {
          out_ += value.is_object() ? "{}" : "[]";
        } else {
          out_ += value.is_object() ? '{' : '[';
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
        append_json_string(out_, value.template get_ref<const std::string&>());
        break;
      case J::value_t::binary:
        // Binary values have no JSON form; they are written as the array of their bytes.
        write_bytes(value.get_binary());
        break;
    }
  }

  template <class Bytes>
  void write_bytes(const Bytes& bytes) {
    if (bytes.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out_ += ',';
      if (layout_ == Layout::Pretty) new_line(out_, stack_.size() + 1);
      append_integer(out_, static_cast<unsigned>(bytes[i]));
    }
    if (layout_ == Layout::Pretty) new_line(out_, stack_.size());
    out_ += ']';
  }

  std::string& out_;
  Layout layout_;
  std::vector<Frame> stack_;
};

template <class J>
std::string write_with(const J& value, Layout layout) {
  std::string out;
  Writer<J>(out, layout).write(value);
  return out;
}

}  // namespace

std::string write_compact(const Value& value) { return write_with(value, Layout::Compact); }
std::string write_compact(const OrderedValue& value) { return write_with(value, Layout::Compact); }
std::string write_pretty(const Value& value) { return write_with(value, Layout::Pretty); }
std::string write_pretty(const OrderedValue& value) { return write_with(value, Layout::Pretty); }

}  // namespace torvane::json
