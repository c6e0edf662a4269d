// The raw text of a checked path, and of a path as a request named it, for the gate and the
// openers in access/ alone: they judge it, or open it once with no link followed. Nothing
// outside access/ includes this header.
#pragma once

#include <filesystem>
#include <string>

#include "lib/access/checked_path.h"
#include "lib/access/user_path.h"

namespace torvane {

struct CheckedPathText {
  static const std::filesystem::path& of(const ReadablePath& checked) { return checked.path_; }
};

struct UserPathText {
  static const std::string& of(const UserPath& path) { return path.text_; }
};

}  // namespace torvane
