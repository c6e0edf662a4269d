// Hexadecimal text for bytes: digests, key ids, fingerprints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

// Lowercase, two digits per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Digits of either case; an odd length or any other character fails with "invalid hex".
Result<std::string> hex_decode(std::string_view text);

// One digit of either case as its value, -1 for any other character: for readers whose digits
// come inside other text (escapes, percent-encoding). Inline, as the JSON reader's \u escapes
// go through it.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace torvane
