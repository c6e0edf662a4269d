#include "util/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace torvane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

std::unexpected<Error> invalid_symbol(unsigned char byte, std::size_t offset) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

void append_base64(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t at = out.size();
  const std::size_t size = at + (n + 2) / 3 * 4;
  // The size is returned from our own count: GCC 12 hands the callback the capacity instead.
  out.resize_and_overwrite(size, [&](char* begin, std::size_t) {
    char* o = begin + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const std::uint32_t group = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
      o[0] = kAlphabet[group >> 18];
      o[1] = kAlphabet[(group >> 12) & 0x3F];
      o[2] = kAlphabet[(group >> 6) & 0x3F];
      o[3] = kAlphabet[group & 0x3F];
      o += 4;
    }
    if (n - i == 1) {
      const std::uint32_t group = std::uint32_t{s[i]} << 16;
      o[0] = kAlphabet[group >> 18];
      o[1] = kAlphabet[(group >> 12) & 0x3F];
      o[2] = '=';
      o[3] = '=';
    } else if (n - i == 2) {
      const std::uint32_t group = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8);
      o[0] = kAlphabet[group >> 18];
      o[1] = kAlphabet[(group >> 12) & 0x3F];
      o[2] = kAlphabet[(group >> 6) & 0x3F];
      o[3] = '=';
    }
    return size;
  });
}

// The order of the checks decides which error a bad input reports, and callers show that text,
// so it is kept exactly: a stray trailing byte first, then the body in order, then the final
// group of one to four bytes.
Result<std::string> base64_decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t remainder = n % 4;

  // A lone trailing byte that is neither a symbol nor padding (a newline, typically) is named
  // before anything else is looked at.
  if (remainder == 1 && s[n - 1] != kPad && kDecodeTable[s[n - 1]] == kInvalid) {
    return invalid_symbol(s[n - 1], n - 1);
  }

  // Every complete group but the last one, which may hold padding.
  std::size_t body = n - remainder;
  if (remainder == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t value = kDecodeTable[s[i + k]];
      if (value == kInvalid) return invalid_symbol(s[i + k], i + k);
      group = (group << 6) | value;
    }
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
    out.push_back(static_cast<char>(group));
  }

  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint8_t values[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char byte = s[body + k];
    if (byte == kPad) {
      // Padding can only follow two or three symbols.
      if (k < 2) return invalid_symbol(kPad, body + k);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding: the padding is what is out of place.
    if (pads > 0) return invalid_symbol(kPad, body + first_pad);
    const std::uint8_t value = kDecodeTable[byte];
    if (value == kInvalid) return invalid_symbol(byte, body + k);
    last_symbol = byte;
    values[symbols++] = value;
  }

  if (n > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));
  if ((symbols + pads) % 4 != 0) return fail("Invalid padding");

  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t tail = (std::uint32_t{values[0]} << 26) | (std::uint32_t{values[1]} << 20) |
                             (std::uint32_t{values[2]} << 14) | (std::uint32_t{values[3]} << 8);
  const std::uint32_t unused_bits = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((tail & unused_bits) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  for (std::size_t j = 0; j < tail_bytes; ++j) out.push_back(static_cast<char>(tail >> (24 - 8 * j)));
  return out;
}

}  // namespace torvane
