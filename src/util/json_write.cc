#include "util/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace torvane::json {

void append_json_string_or_null(std::string& out, std::optional<std::string_view> text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

namespace {

// Whether any of the eight bytes of `word` needs an escape: below 0x20, '"' or '\\'. Each test
// is exact for the word as a whole, which is all the scan needs before it looks byte by byte.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t control = (word - ones * 0x20) & ~word;
  const std::uint64_t quote_bits = word ^ (ones * '"');
  const std::uint64_t quote = (quote_bits - ones) & ~quote_bits;
  const std::uint64_t backslash_bits = word ^ (ones * '\\');
  const std::uint64_t backslash = (backslash_bits - ones) & ~backslash_bits;
  return ((control | quote | backslash) & highs) != 0;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  const char* bytes = text.data();
  const std::size_t size = text.size();
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    // Runs of plain bytes are passed over eight at a time and copied at once.
    for (std::uint64_t word; i + 8 <= size; i += 8) {
      std::memcpy(&word, bytes + i, 8);
      if (word_needs_escape(word)) break;
    }
    const std::size_t stop = std::min(size, i + 8);
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(bytes + plain, i - plain);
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
        default: {
          const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          out.append(code, sizeof code);
        }
      }
    }
  }
  out.append(bytes + plain, size - plain);
}

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  append_json_escaped(out, text);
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
