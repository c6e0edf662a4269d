/*
 * Renames a group path across one workspace, subgroups included, by rewriting the group of
 * matching entries in a copy of the session index. The categories file is read before the lock;
 * both paths are then normalised and checked under it, and all changed entries go out in a single
 * index write. Tab files are not touched. The moved ids flow back to the handler, which sends the
 * page an event for each and lists them in the answer.
 */
#include "cmd/etapi/organize/group_move.h"

#include "cmd/categories/categories.h"
#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/organize/placement.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/session_index.h"
#include "lib/http/api_error.h"
#include "util/json_append.h"

namespace torvane::etapi {

const BodyRecord<MoveGroupReq>& move_group_req_body() {
  using R = MoveGroupReq;
  static const BodyRecord<R> body{
      "MoveGroupReq",
      {{json::field("from", &R::from, json::Presence::Required), ParamType::String, "The group to move"},
       {json::field("to", &R::to, json::Presence::Required), ParamType::String, "Its new path"},
       {json::field("workspace", &R::workspace), ParamType::String, "Workspace id; the default workspace when left out"}},
  };
  return body;
}

json::Read<MoveGroupReq> read_move_group_req(const json::Node& node) { return move_group_req_body().read(node); }

Result<std::vector<std::string>> move_group_body(NotesLock& lock, const CategoriesState& categories_state,
                                                 MoveGroupReq request) {
  auto read = read_categories_file(categories_state);
  if (!read) return note_store_failed(std::move(read.error()));
  const CategoriesData& categories = *read;
  // A missing workspace and "" become the same key, and an entry without a workspace compares as
  // "" too, so the default workspace matches in each form.
  const std::string workspace = request.workspace.value_or("");
  const std::optional<std::string> workspace_id =
      workspace.empty() ? std::nullopt : std::optional<std::string>(workspace);
  return lock.with_lock([&](NotesState& state) -> Result<std::vector<std::string>> {
    std::vector<TabMeta> index = cached_session_index(state);
    auto from = normalize_group_path(request.from);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = normalize_group_path(request.to);
    if (!to) return std::unexpected(std::move(to.error()));
    for (const std::string* path : {&*from, &*to}) {
      if (auto conflict = linked_folder_conflict(categories.folders, workspace_id, *path)) return fail(*conflict);
    }
    // With `from` "A", a target of "A/B" is refused because a slash follows the shared part, while
    // "AB" passes. The length test keeps the character look-up in range; equal paths pass as well.
    if (to->size() > from->size() && to->starts_with(*from) && (*to)[from->size()] == '/') {
      return fail("A group can't be moved into itself");
    }
    std::vector<std::string> moved;
    for (TabMeta& entry : index) {
      if (entry.category_id.value_or("") != workspace || !entry.group) continue;
      const std::string& group = *entry.group;
      // Matches the group and whatever lies below it: for "A/B", "A/B/C" is taken and "A/BC" is
      // not, since position 3 holds C rather than a slash.
      if (!(group.starts_with(*from) && (group.size() == from->size() || group[from->size()] == '/'))) continue;
      // Moving "A/B" to "X" turns "A/B/C" into "X" plus "/C", and "A/B" itself into "X".
      entry.group = *to + group.substr(from->size());
      moved.push_back(entry.id);
    }
    // Leaves before the write, so the copy is dropped and nothing is stored.
    if (moved.empty()) return fail("No group \"" + *from + "\" in this workspace");
    TV_TRY(write_session_index(state, std::move(index)));
    return moved;
  });
}

boost::asio::awaitable<HttpResponse> etapi_move_group_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest&, const json::Node& body) { return from_body(read_move_group_req(body)); },
      [](const EtapiServerState& state, MoveGroupReq& move) { return move_group_body(*state.stores.notes, *state.stores.categories, std::move(move)); },
      [](EtapiRequest& request, Result<std::vector<std::string>> result) {
        if (!result) return note_failure_response(result.error());
        const auto& ids = *result;
        for (const std::string& id : ids) emit_note_changed(request.state->app, id, "updated");
        struct GroupMoved {
          std::vector<std::string> ids;
          std::size_t moved = 0;
        };
        static const json::OutFields<GroupMoved> fields{
            .fields = {json::out_field("ids", &GroupMoved::ids), json::out_field("moved", &GroupMoved::moved)},
        };
        return json_response(json::record_text(GroupMoved{ids, ids.size()}, fields));
      });
  return route(request);
}

}  // namespace torvane::etapi
