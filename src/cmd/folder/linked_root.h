// The guards of the linked-folder commands. The page never names an entry by a free path: it
// sends the linked folder's root and the names below it, and these turn them into a checked
// path that stays inside the root. Tree work (counting, removal) goes through openat without
// following links, so a link swapped in during the walk is never entered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/folder/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

using Names = std::vector<std::string>;

// A walk of a folder's tree stops counting here; the value means "this many or more".
inline constexpr std::uint64_t kEntryCountCap = 10'000;

inline constexpr std::string_view kProtectedFolderText =
    "Torvane won't delete this folder: it contains your home folder or system files";

struct EntryInfo {
  std::string path;
  bool is_dir = false;  // a real folder, not a link to one
  std::uint64_t items = 0;
  friend bool operator==(const EntryInfo&, const EntryInfo&) = default;
};
// {"path", "isDir", "items"}.
std::string reply_json(const EntryInfo& info);

// Opens the folder `rel` (names joined with "/", "." for the folder itself) below the open folder
// `base_fd` for reading, with no link followed anywhere on the way: a folder swapped for a link
// during a walk is never entered. Answers the descriptor, or -1 with errno set.
int open_folder_beneath(int base_fd, const std::string& rel);

// Registers the root as linked, passes it through the gate and answers its canonical form.
Result<std::filesystem::path> open_linked_root(Shell& shell, std::string_view root, AccessKind kind);

// One name of an entry: "Invalid name \"{name}\": {reason}" when refused.
Result<void> validate_entry_name(std::string_view name);

// The names joined with "/", as error texts show them.
std::string rel_text(const Names& names);

// The canonical path the names lead to, at or under `root`.
Result<std::filesystem::path> resolve_inside_root(const std::filesystem::path& root, const Names& names);
// An existing entry below the root; its last name is not resolved, so a link stays the link.
Result<std::filesystem::path> resolve_existing_entry(const std::filesystem::path& root, const Names& names);
// A free place for a new entry in the folder the parent names lead to.
Result<std::filesystem::path> resolve_new_entry(const std::filesystem::path& root, const Names& parent,
                                                std::string_view name);

// The entry `names` lead to, or with no names the root itself, refused when it is protected.
Result<std::filesystem::path> resolve_entry_or_root(const std::filesystem::path& root, const Names& names);

// The entry (the root itself when `names` is empty, refused when protected), whether it is a real
// folder, and how many entries its tree holds (up to kEntryCountCap).
Result<EntryInfo> inspect_entry(const std::filesystem::path& root, const Names& names);
// Removes the entry: a file or link as itself, a folder with its whole tree, links inside it
// removed as links.
Result<void> delete_entry_permanently(const std::filesystem::path& root, const Names& names);

}  // namespace torvane
