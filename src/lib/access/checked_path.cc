/*
 * Gives a checked path's text for display and compares two checked paths by place.
 */
#include "lib/access/checked_path.h"

#include <algorithm>

#include "lib/access/path_norm.h"
#include "util/unicode.h"

namespace torvane {

std::string ReadablePath::display() const { return to_utf8_lossy(path_.native()); }

bool ReadablePath::same_place(const ReadablePath& other) const {
  return paths_equal(NormalPath(path_.native()), NormalPath(other.path_.native()));
}

// "/a/b" comes before "/a-b", as "a" is a prefix of "a-b"; plain text order would put '-' before
// '/'.
bool ReadablePath::place_before(const ReadablePath& other) const {
  const auto left = path_components(path_.native());
  const auto right = path_components(other.path_.native());
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace torvane
