// A fast first pass of UTF-8 validation: the length of a prefix known to be whole, valid
// characters, found 32 bytes at a time where the processor allows it. The exact check (error
// position and length) runs from there, so a document is looked at byte by byte only near its
// first error and in its last few bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvane {

// A prefix of `bytes` made of complete valid characters; it may stop short of the longest one
// (0 where no vector unit is there), never past an error.
std::size_t utf8_valid_prefix(std::string_view bytes);

}  // namespace torvane
