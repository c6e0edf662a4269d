// The canonical absolute path of an existing place: every link followed, no "." or "..".
// `std::filesystem::canonical` reports its failure as an exception with its own text; callers
// here need the errno, which the error carries as its os code. And the path the system reports
// for an open descriptor.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"

namespace torvane {

Result<std::string> real_path(const std::string& path);

// The name /proc gives what `fd` holds now, when it gives an absolute one.
std::optional<std::string> fd_path(int fd);

}  // namespace torvane
