#include "lib/access/loose_entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/access/checked_path_text.h"
#include "lib/access/path_norm.h"
#include "util/real_path.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;

Result<WritableEntryPath> ensure_loose_entry(PathGate& gate, Shell& shell, const UserPath& path) {
  const std::string& given = UserPathText::of(path);
  const std::vector<std::string_view> names = path_components(given);
  if (!given.starts_with('/') || given.find('\0') != std::string::npos || names.empty() || names.back() == "..") {
    return fail(fmt::format("{}: not a file path", given));
  }
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (parent.size() > 1) parent += '/';
    parent += names[i];
  }
  auto canonical = real_path(parent);
  if (!canonical) return fail(fmt::format("{}: {}", given, canonical.error().message));
  std::string name(names.back());
  struct stat info{};
  if (::lstat((fs::path(*canonical) / name).c_str(), &info) != 0) {
    return fail(fmt::format("{}: {}", given, os_error_text(errno)));
  }
  if (S_ISDIR(info.st_mode)) return fail(fmt::format("{} is a folder", given));
  // The entry is removed from the folder the gate checked, by its own name, and is judged as
  // itself: a link is checked as the link, not as what it points at.
  const WritablePath folder = TV_TRY(gate.ensure_writable(shell, to_utf8_lossy(*canonical)));
  return gate.ensure_writable_entry(shell, folder, name);
}

}  // namespace torvane
