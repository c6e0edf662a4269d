/*
 * Turns bytes into hex text and back, the encoder for text viewing its characters as unsigned
 * bytes first.
 */
#include "util/hex.h"

namespace torvane {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0xAF gives 'a', then 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> hex_decode(std::string_view text) {
  // Checked before the loop, which reads text[i + 1] without a bound of its own. Empty text passes
  // and decodes to an empty string.
  if (text.size() % 2 != 0) return fail("invalid hex");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return fail("invalid hex");
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

}  // namespace torvane
