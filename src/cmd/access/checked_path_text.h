// The raw text of a checked path, for the openers in access/ alone: they open it once with no
// link followed. Nothing outside access/ includes this header.
#pragma once

#include <filesystem>

#include "cmd/access/checked_path.h"

namespace torvane {

struct CheckedPathText {
  static const std::filesystem::path& of(const CheckedPath& checked) { return checked.path_; }
};

}  // namespace torvane
