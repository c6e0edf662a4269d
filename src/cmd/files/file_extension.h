// The extension of a path, as file types go by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// What a leading dot of a name means: file reads take ".pdf" for a hidden file with no
// extension, while the watch's format choice takes the text after any last dot.
enum class LeadingDot { StartsName, StartsExtension };

// The extension of the path's final component (trailing slashes dropped): everything after its
// last dot, possibly empty ("name."). None for ".", "..", a name with no dot, and (with
// `LeadingDot::StartsName`) a name whose only dot leads it. None too when it is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view path, LeadingDot leading = LeadingDot::StartsName);

}  // namespace torvane
