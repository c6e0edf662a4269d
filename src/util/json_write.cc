#include "util/json_write.h"

#include <cstring>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace torvane::json {

namespace {

// True when one of the eight bytes is below 0x20, a quote or a backslash (bit tricks on a
// word: a byte b is flagged when b - k borrows without b having its high bit set).
bool word_needs_escape(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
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
  out += '"';
  out.reserve(out.size() + text.size() + 1);
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape: note contents are long runs
    // of plain text.
    while (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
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
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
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
