/*
 * Lists the workspaces, and the groups of one workspace, as JSON. Workspaces come from the
 * categories file alone; groups merge the paths of index entries with the folder links of that
 * file into one map, where each path also brings in its ancestors. For groups the file is read
 * before the notes lock is taken, and the JSON is written after the lock is released. The handlers
 * run these bodies through blocking routes.
 */
#include "cmd/etapi/notes_read/workspaces.h"

#include "cmd/categories/categories.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/session_index.h"
#include "lib/http/query_reader.h"
#include "util/json_append.h"

namespace torvane::etapi {

namespace {

// A row of views into the loaded CategoriesData, which must outlive the writing of the JSON.
struct WorkspaceEntry {
  std::optional<std::string_view> id;  // none for the workspace of notes in none
  std::string_view name;
  std::optional<std::string_view> color;
};

// One output row; `path` views a key of the GroupMap, so the map must stay unchanged while rows
// are in use.
struct GroupEntry {
  std::string_view path;
  std::uint64_t notes = 0;
  bool folder = false;
};

}  // namespace

Result<std::string> list_workspaces_body(const CategoriesState& categories_state) {
  static const json::OutFields<WorkspaceEntry> fields{
      .fields = {json::out_field("id", &WorkspaceEntry::id), json::out_field("name", &WorkspaceEntry::name),
                 json::out_field("color", &WorkspaceEntry::color)},
  };
  const CategoriesData categories = TV_TRY(read_categories_file(categories_state));
  // The row without an id comes first, so the list has one entry even when no workspace is
  // defined.
  std::vector<WorkspaceEntry> entries{{std::nullopt, "Untitled", std::nullopt}};
  for (const CategoryDef& workspace : categories.categories) entries.push_back({workspace.id, workspace.name, workspace.color});
  std::string out;
  json::append_records(out, entries, fields);
  return out;
}

// Walks the path one "/" at a time and enters each prefix: "a/b/c" touches "a", "a/b" and "a/b/c",
// and only the last takes the note or the folder mark. An ancestor's count therefore leaves out
// the notes of the groups below it.
void add_group_path(GroupMap& groups, std::string_view path, bool count_note, bool mark_folder) {
  std::string prefix;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!prefix.empty()) prefix += '/';
    prefix += piece;
    // The lookup adds a missing prefix with default values and leaves an existing one as it was,
    // so notes and folders can arrive in either order.
    GroupCount& entry = groups[prefix];
    if (prefix == path) {
      if (count_note) ++entry.notes;
      if (mark_folder) entry.folder = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

Result<GroupMap> list_groups_body(NotesLock& lock, const CategoriesState& categories_state,
                                  std::optional<std::string> workspace) {
  const CategoriesData categories = TV_TRY(read_categories_file(categories_state));
  // No workspace and an empty id become the same key, which selects the entries that have no
  // category.
  const std::string key = workspace.value_or("");
  // The index may still have to be loaded into the state, so this takes the lock with a mutable
  // state rather than as a shared reader.
  return lock.with_lock([&](NotesState& state) -> Result<GroupMap> {
    GroupMap groups;
    for (const TabMeta& entry : cached_session_index(state)) {
      if (!entry.file_path.empty() || entry.category_id.value_or("") != key) continue;
      // A note without a group adds no row.
      if (entry.group && !entry.group->empty()) add_group_path(groups, *entry.group, true, false);
    }
    // A linked folder appears even when no note is in it, then with a count of 0.
    for (const FolderLink& folder : categories.folders) {
      if (folder.category_id.value_or("") == key) add_group_path(groups, folder.group, false, true);
    }
    return groups;
  });
}

std::string group_map_json(const GroupMap& groups) {
  static const json::OutFields<GroupEntry> fields{
      .fields = {json::out_field("path", &GroupEntry::path), json::out_field("notes", &GroupEntry::notes),
                 json::out_field("folder", &GroupEntry::folder)},
  };
  std::vector<GroupEntry> entries;
  entries.reserve(groups.size());
  // The rows keep the map's own iteration order.
  for (const auto& [path, count] : groups) entries.push_back({path, count.notes, count.folder});
  std::string out;
  json::append_records(out, entries, fields);
  return out;
}

boost::asio::awaitable<HttpResponse> etapi_list_workspaces_handler(EtapiRequest& request) {
  // Built on the first call and reused by later ones; the lambda captures nothing, so no request's
  // data stays in it.
  static const EtapiHandler route =
      blocking_route(no_input, [](const EtapiServerState& state, Nothing&) { return list_workspaces_body(*state.stores.categories); }, json_or_read_failure);
  return route(request);
}

const QueryFields<GroupsQuery>& groups_query_fields() {
  static const QueryFields<GroupsQuery> fields{
      query_field("workspace", &GroupsQuery::workspace, false, "Workspace id; the default workspace when left out"),
  };
  return fields;
}

boost::asio::awaitable<HttpResponse> etapi_list_groups_handler(EtapiRequest& request) {
  // The inner `request` parameter hides the handler's own, so the static route reads the query of
  // the request it is called with, not of the one that first built it.
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request) { return from_query(read_query_record(request.query, groups_query_fields())); },
      [](const EtapiServerState& state, GroupsQuery& query) -> Result<std::string> {
        return group_map_json(TV_TRY(list_groups_body(*state.stores.notes, *state.stores.categories, query.workspace)));
      },
      json_or_read_failure);
  return route(request);
}

}  // namespace torvane::etapi
