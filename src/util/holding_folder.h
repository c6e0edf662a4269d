// The folder that holds a name given relative to a folder descriptor, as text for *at(2): "."
// for a bare name, "/" for one straight under the root, else everything before the last slash.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

inline std::string holding_folder(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(name.substr(0, slash));
}

}  // namespace torvane
