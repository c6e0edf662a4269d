// The canonical absolute path of an existing place: every link followed, no "." or "..".
// `std::filesystem::canonical` reports its failure as an exception with its own text; callers
// here need the errno, which the error carries as its os code.
#pragma once

#include <string>

#include "util/error.h"

namespace torvane {

Result<std::string> real_path(const std::string& path);

}  // namespace torvane
