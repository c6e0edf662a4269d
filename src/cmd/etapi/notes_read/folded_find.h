// Substring search where the text's ASCII capitals count as their small letters. With a needle
// that is already lower-cased this finds the needle in the lower-cased text without making
// that text: run over ASCII text directly, or over a fold made once (see case_fold.h) when the
// text holds other cased characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvane {

// The byte offset of the first place where `haystack`, its ASCII letters lowered, holds
// `needle`; npos when there is none. `needle` must hold no ASCII capital (it never matches
// then). Bytes from 0x80 up compare as they are. The empty needle is found at 0.
std::size_t find_folded(std::string_view haystack, std::string_view needle);

}  // namespace torvane
