// A second path to a folder by a bind mount that only one program sees: the program runs in a
// mount namespace of its own (unshare), where the folder is bound onto another path, and the
// mount ends with it, so a test never leaves one behind. Mounting needs root (CI runs as root).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/driver.h"
#include "support/temp_dir.h"

namespace torvane::testing {

// The words to put before a program's own: it then runs with `folder` bound onto `mount_point`.
inline std::vector<std::string> bind_mount_wrapper(const std::filesystem::path& folder,
                                                   const std::filesystem::path& mount_point) {
  return {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
          "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", folder.string(), mount_point.string()};
}

// The same for several folders (or files), each bound onto its mount point in turn.
inline std::vector<std::string> bind_mounts_wrapper(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds) {
  std::vector<std::string> words = {
      "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; shift; exec \"$@\"", "sh"};
  for (const auto& [from, onto] : binds) words.insert(words.end(), {from.string(), onto.string()});
  words.push_back("--");
  return words;
}

// Empty when a bind mount can be made here; otherwise why not, for the test's skip.
inline std::string bind_mount_refused() {
  TempDir probe;
  std::filesystem::create_directory(probe / "from");
  std::filesystem::create_directory(probe / "to");
  std::string command;
  for (const auto& word : bind_mount_wrapper(probe / "from", probe / "to")) command += shell_quote(word) + " ";
  command += "true >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) return {};
  return "a bind mount was refused here (mount needs root in a mount namespace of its own; CI runs as root)";
}

}  // namespace torvane::testing
