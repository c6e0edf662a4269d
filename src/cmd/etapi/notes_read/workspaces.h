// Where notes can live: the workspaces (the default one first, then categories.json's in file
// order) and the group tree of one workspace as a flat list of paths in byte order, each with
// the notes filed exactly there and whether a linked folder sits at it; GET /etapi/workspaces
// and GET /etapi/groups.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/categories/categories.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/query_record.h"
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

// The query of GET /groups.
struct GroupsQuery {
  std::optional<std::string> workspace;  // the default workspace when none
};
const QueryFields<GroupsQuery>& groups_query_fields();

boost::asio::awaitable<HttpResponse> etapi_list_workspaces_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_list_groups_handler(EtapiRequest& request);

}  // namespace torvane::etapi
