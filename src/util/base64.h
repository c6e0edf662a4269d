// Standard Base64 (RFC 4648 alphabet, '=' padding). The decoder is strict: canonical padding,
// no white space, no stray bits in the last symbol. Its error texts are the ones users see
// behind "invalid base64: ".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

std::string base64_encode(std::string_view bytes);
// The same text appended to `out`, written in place (no second copy of a large body).
void append_base64(std::string& out, std::string_view bytes);

// Errors, checked in this order:
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet, or a misplaced '='
//   "Invalid input length: {length}"            a final group of a single symbol
//   "Invalid padding"                           missing or surplus '='
//   "Invalid last symbol {byte}, offset {offset}."  non-zero bits the output has no room for
// An empty text decodes to no bytes.
Result<std::string> base64_decode(std::string_view text);

}  // namespace torvane
