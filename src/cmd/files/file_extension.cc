/*
 * Narrows a view of the path to the text after its last dot, copying only the result.
 */
#include "cmd/files/file_extension.h"

#include "util/unicode.h"

namespace torvane {

std::optional<std::string> file_extension(std::string_view path, LeadingDot leading) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // For "a/.pdf/" the name is ".pdf" with its dot at 0: StartsName gives none, StartsExtension
  // gives "pdf".
  if (dot == std::string_view::npos || (dot == 0 && leading == LeadingDot::StartsName)) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

}  // namespace torvane
