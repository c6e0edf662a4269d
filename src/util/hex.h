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

}  // namespace torvane
