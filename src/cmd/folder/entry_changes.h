// Changes to the tree of a linked folder: a new folder or file, an entry renamed or moved within
// the root, and the linked folder itself renamed. Each answers the entry's path after the change.
// Renames never replace what appears at the target after the checks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/folder/linked_root.h"
#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

struct EntryPath {
  std::string path;
};
std::string reply_json(const EntryPath& entry);

Result<EntryPath> folder_mkdir(PathGate& gate, Shell& shell, const UserPath& root, const Names& parent, std::string_view name);
Result<EntryPath> folder_create_file(PathGate& gate, Shell& shell, const UserPath& root, const Names& parent,
                                     std::string_view name, std::string_view content);
Result<EntryPath> folder_rename(PathGate& gate, Shell& shell, const UserPath& root, const Names& rel, std::string_view name);
Result<EntryPath> folder_move(PathGate& gate, Shell& shell, const UserPath& root, const Names& rel, const Names& dest);
// One rename between two open folders that fails with EEXIST rather than replace an entry at
// the target.
Result<void> rename_no_replace(const WritableEntry& from, const WritableEntry& to);

// A protected root (the home folder, "/", the data folder) is refused like every other write to it.
Result<EntryPath> folder_rename_root(PathGate& gate, Shell& shell, const UserPath& root, std::string_view name);

}  // namespace torvane
