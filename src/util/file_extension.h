// The extension of a path, as file types go by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// The extension of the path's final component (trailing slashes dropped): everything after its
// last dot, possibly empty ("name."). None for ".", ".." and a name with no dot but a leading
// one: ".pdf" is a hidden file with no extension. None too when it is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view path);

}  // namespace torvane
