#include "cmd/etapi/notes_read/workspaces.h"

#include "cmd/categories/categories.h"
#include "cmd/notes/session_index.h"
#include "util/json_write.h"

namespace torvane::etapi {

std::string list_workspaces_body() {
  const CategoriesData categories = load_categories_file();
  std::string out = R"([{"id":null,"name":"Untitled","color":null})";
  for (const CategoryDef& workspace : categories.categories) {
    out += ",{\"id\":";
    json::append_json_string(out, workspace.id);
    out += ",\"name\":";
    json::append_json_string(out, workspace.name);
    out += ",\"color\":";
    json::append_json_string(out, workspace.color);
    out += '}';
  }
  out += ']';
  return out;
}

void add_group_path(GroupMap& groups, std::string_view path, bool count_note, bool mark_folder) {
  std::string prefix;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!prefix.empty()) prefix += '/';
    prefix += piece;
    GroupCount& entry = groups[prefix];
    if (prefix == path) {
      if (count_note) ++entry.notes;
      if (mark_folder) entry.folder = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

GroupMap list_groups_body(NotesLock& lock, std::optional<std::string> workspace) {
  const CategoriesData categories = load_categories_file();
  const std::string key = workspace.value_or("");
  return lock.with_lock([&](NotesState& state) {
    GroupMap groups;
    for (const TabMeta& entry : cached_session_index(state)) {
      if (!entry.file_path.empty() || entry.category_id.value_or("") != key) continue;
      if (entry.group && !entry.group->empty()) add_group_path(groups, *entry.group, true, false);
    }
    for (const FolderLink& folder : categories.folders) {
      if (folder.category_id.value_or("") == key) add_group_path(groups, folder.group, false, true);
    }
    return groups;
  });
}

std::string group_map_json(const GroupMap& groups) {
  std::string out = "[";
  for (const auto& [path, count] : groups) {
    if (out.size() > 1) out += ',';
    out += "{\"path\":";
    json::append_json_string(out, path);
    out += ",\"notes\":" + std::to_string(count.notes);
    out += count.folder ? ",\"folder\":true}" : ",\"folder\":false}";
  }
  out += ']';
  return out;
}

}  // namespace torvane::etapi
