// Where agents may place a note: a group path of 1 to 8 trimmed names of at most 100
// characters without control characters, a workspace that categories.json names, and never in,
// above or inside a linked folder of the note's workspace. Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/categories/categories.h"
#include "util/error.h"

namespace torvane::etapi {

inline constexpr std::size_t kMaxGroupLevels = 8;
inline constexpr std::size_t kMaxGroupNameLength = 100;

// The names trimmed of White_Space and joined by "/"; the error is the refusal text quoting
// `path` as sent: an empty name, then more than 8 levels, then a name too long or holding a
// Cc character.
Result<std::string> normalize_group_path(std::string_view path);

// None and "" pass; any other id must be a workspace's id, byte for byte.
Result<void> ensure_workspace_exists(const std::vector<CategoryDef>& categories,
                                     const std::optional<std::string>& workspace_id);

// The refusal naming the first folder of the same workspace (none and "" alike) whose group is
// the group, lies inside it or holds it, whole names compared; none without a conflict. A
// folder's stored group is compared in its trimmed form, so " Code/ " guards "Code".
std::optional<std::string> linked_folder_conflict(const std::vector<FolderLink>& folders,
                                                  const std::optional<std::string>& workspace_id,
                                                  std::string_view group);

}  // namespace torvane::etapi
