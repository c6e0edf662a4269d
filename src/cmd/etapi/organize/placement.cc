/*
 * Brings a group path into one form and tests workspace ids and groups against lists the caller
 * passes in. Both path checks split with trimmed_names but differ on empty names:
 * normalize_group_path refuses them, linked_folder_conflict drops them. The latter cleans just the
 * folder's side, so its group argument must already be normalized.
 */
#include "cmd/etapi/organize/placement.h"

#include "util/unicode.h"

namespace torvane::etapi {
namespace {

// "A/" gives "A" and an empty name, and an empty path gives one empty name, so both are refused as
// having an empty name. The views point into path.
std::vector<std::string_view> trimmed_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    names.push_back(trim(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool name_fits(std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < name.size();) {
    // Counts characters, not bytes, as next_scalar moves at past one scalar at a time, and gives
    // up at the 101st.
    if (is_control(next_scalar(name, at)) || ++count > kMaxGroupNameLength) return false;
  }
  return true;
}

std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

// `inner` equals `outer` or lies inside it, whole names compared.
bool within(std::string_view inner, std::string_view outer) {
  // "Code/x" is within "Code", but "Codes" is not, as its byte at 4 is "s" and not a slash.
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

}  // namespace

Result<std::string> normalize_group_path(std::string_view path) {
  const std::vector<std::string_view> names = trimmed_names(path);
  const std::string quoted = "Invalid group \"" + std::string(path) + "\": ";
  // A pass of its own, so an empty name anywhere is reported ahead of too many levels.
  for (std::string_view name : names) {
    if (name.empty()) return fail(quoted + "empty name (use \"A/B\" for a subgroup)");
  }
  if (names.size() > kMaxGroupLevels) return fail(quoted + "more than 8 levels");
  for (std::string_view name : names) {
    if (!name_fits(name)) return fail(quoted + "a name is too long or has control characters");
  }
  return join_names(names);
}

Result<void> ensure_workspace_exists(const std::vector<CategoryDef>& categories,
                                     const std::optional<std::string>& workspace_id) {
  if (!workspace_id || workspace_id->empty()) return {};
  for (const CategoryDef& category : categories) {
    if (category.id == *workspace_id) return {};
  }
  return fail("No workspace with id \"" + *workspace_id + "\" (GET /etapi/workspaces)");
}

std::optional<std::string> linked_folder_conflict(const std::vector<FolderLink>& folders,
                                                  const std::optional<std::string>& workspace_id,
                                                  std::string_view group) {
  const std::string_view workspace = workspace_id ? std::string_view(*workspace_id) : std::string_view();
  for (const FolderLink& folder : folders) {
    if (std::string_view(folder.category_id ? *folder.category_id : std::string()) != workspace) continue;
    // The page stores folder groups as typed; blanks around names and empty names are not
    // part of the place the folder holds.
    std::vector<std::string_view> names;
    for (std::string_view name : trimmed_names(folder.group)) {
      if (!name.empty()) names.push_back(name);
    }
    const std::string folder_group = join_names(names);
    if (folder_group.empty()) continue;
    // Tested both ways: with a folder at "A/B", the groups "A/B/C" and "A" both conflict, while
    // "A/C" does not.
    if (within(group, folder_group) || within(folder_group, group)) {
      return "\"" + folder.group + "\" is a linked folder (real folders on disk); notes can't be placed in or moved around it";
    }
  }
  return std::nullopt;
}

}  // namespace torvane::etapi
