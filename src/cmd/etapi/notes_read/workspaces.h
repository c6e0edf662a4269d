// Where notes can live: the workspaces (the default one first, then categories.json's in file
// order) and the group tree of one workspace as a flat list of paths in byte order, each with
// the notes filed exactly there and whether a linked folder sits at it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/categories/categories.h"
#include "cmd/notes/notes_state.h"
#include "util/error.h"

namespace torvane::etapi {

// [{"id":null,"name":"Untitled","color":null},{"id":…,"name":…,"color":…},…]
Result<std::string> list_workspaces_body(const CategoriesState& categories);

struct GroupCount {
  std::uint64_t notes = 0;
  bool folder = false;
};
using GroupMap = std::map<std::string, GroupCount>;  // byte order, a prefix first

// Enters the path and each of its "/" prefixes (empty pieces kept); the path itself takes the
// note count and the folder mark.
void add_group_path(GroupMap& groups, std::string_view path, bool count_note, bool mark_folder);

// The groups of the workspace (none and "" select the default one): visible notes with a
// non-empty group, then the workspace's linked folders. Categories are read before the lock.
Result<GroupMap> list_groups_body(NotesLock& lock, const CategoriesState& categories,
                                  std::optional<std::string> workspace);

// [{"path":…,"notes":n,"folder":b},…]
std::string group_map_json(const GroupMap& groups);

}  // namespace torvane::etapi
