// How the folder layer turns a path text into the one path it checks and works on, and how it
// compares two such paths: component by component, names byte for byte, only "/" separating.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace torvane {

// The names of a path: repeated "/" and "." are dropped, ".." is kept as a name.
std::vector<std::string_view> path_components(std::string_view path);

// Equal component by component, both absolute or both relative.
bool paths_equal(std::string_view a, std::string_view b);

// `path` is `base` or lies below it, compared component by component.
bool path_at_or_under(std::string_view path, std::string_view base);

// The canonical form when the path exists. Otherwise the canonical form of its deepest existing
// ancestor with the missing names appended, outermost first; "." and ".." in that missing part
// are resolved by their meaning as names, so a missing folder cannot be used to climb out of
// the ancestor unnoticed, and a dangling link in it is followed to where a write would land.
// A relative path is first joined to the current folder (left relative when that cannot be
// read). Never fails; callers refuse a path holding NUL before they get here.
std::filesystem::path normalize_path(std::string_view path);

}  // namespace torvane
