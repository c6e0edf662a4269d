/*
 * Builds the table that ties each method and path of the note, workspace, group and search
 * interface to its handler, together with its body kind, summary text, parameters and
 * conditional-request rule. It holds no request logic: a handler is only named here, and the same
 * rows also feed the API description, which reads their path, method, summary and version number.
 * Paths are relative to the interface's scope prefix, which is put in front of them elsewhere. The
 * table is made anew on each call and keeps no state.
 */
#include "cmd/etapi/agent_routes.h"

#include "cmd/etapi/notes_read/note_routes.h"
#include "cmd/etapi/notes_read/runnables.h"
#include "cmd/etapi/notes_read/workspaces.h"
#include "cmd/etapi/notes_write/note_writes.h"
#include "cmd/etapi/organize/group_move.h"
#include "cmd/etapi/organize/highlights.h"
#include "cmd/etapi/organize/worklogs.h"
#include "cmd/etapi/patch/line_patch.h"
#include "cmd/etapi/pvx/pvx_routes.h"

namespace torvane::etapi {
namespace {

// Shared by the rows under /notes/{id}. Its name equals the placeholder in their path templates,
// so renaming one means renaming the other in each of those rows.
const RouteParam kNoteId{"id", ParamIn::Path, ParamType::String, true, "The note's id"};
// Named apart from the note's id because both stand in one template:
// /notes/{id}/worklogs/{wid}/entries yields the two path parameters "id" and "wid", and rows list
// them in that order.
const RouteParam kWorklogId{"wid", ParamIn::Path, ParamType::String, true, "The worklog's id"};

}  // namespace

// Each row that writes under /notes/{id} carries IfMatch, so a new one of that kind needs it too;
// creating a note and moving a group name no such condition, as neither addresses one existing
// note. IfNoneMatch stands only on the two reads of a whole note, plain and PVX. Create spells out
// RouteCondition::None because the fields are positional and its 201 status comes after the
// condition.
EtapiRouteRows agent_note_routes() {
  using http::verb;
  // Parameters come in three shapes: a bare list for path parameters alone, with_query_params to
  // add query fields, and a body description whose params() takes the path list, empty when there
  // is none. The number after the summary is published as "x-since-api-version", so runnables
  // shows 3. Rows may share a path if their methods differ; in the description a second row with
  // the same path and method would replace the first.
  return {
      EtapiRouteRow{verb::get, "/notes", BodyKind::None, "List notes (metadata only)", 1, {}, etapi_list_notes_handler},
      EtapiRouteRow{verb::post, "/notes", BodyKind::Json, "Create a note", 1,
               create_req_body().params({}), etapi_create_note_handler, RouteCondition::None, http::status::created},
      EtapiRouteRow{verb::get, "/notes/{id}", BodyKind::None, "Read a note (?fields=, ETag / If-None-Match)", 1,
               with_query_params({kNoteId}, note_query_fields()), etapi_get_note_handler, RouteCondition::IfNoneMatch},
      EtapiRouteRow{verb::put, "/notes/{id}", BodyKind::Json, "Update a note's title, content, workspace or group", 1,
               update_req_body().params({kNoteId}), etapi_update_note_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::delete_, "/notes/{id}", BodyKind::None, "Delete a note", 1, {kNoteId}, etapi_delete_note_handler,
               RouteCondition::IfMatch},
      EtapiRouteRow{verb::get, "/notes/{id}/summary", BodyKind::None,
               "The first lines of a note (?lines=), total in X-Total-Lines", 1,
               with_query_params({kNoteId}, summary_query_fields()),
               etapi_summary_handler},
      EtapiRouteRow{verb::get, "/notes/{id}/outline", BodyKind::None, "A note's headings with line numbers", 1, {kNoteId},
               etapi_outline_handler},
      EtapiRouteRow{verb::get, "/notes/{id}/lines", BodyKind::None, "Lines from..to of a note (?from=&to=&numbered=)", 1,
               with_query_params({kNoteId}, lines_query_fields()),
               etapi_lines_handler},
      EtapiRouteRow{verb::post, "/notes/{id}/patch", BodyKind::Json, "Line-level edits", 1,
               patch_ops_body().params({kNoteId}), etapi_patch_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::get, "/notes/{id}/pvx", BodyKind::None, "A note in PVX (compact notation)", 1, {kNoteId},
               etapi_get_pvx_handler, RouteCondition::IfNoneMatch},
      EtapiRouteRow{verb::put, "/notes/{id}/pvx", BodyKind::Raw, "Write a note from PVX", 1,
               pvx_body().params({kNoteId}), etapi_put_pvx_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::get, "/notes/{id}/runnables", BodyKind::None,
               "The note's runnable commands and scripts, and whether they're trusted on this device", 3, {kNoteId},
               etapi_runnables_handler},
      EtapiRouteRow{verb::get, "/notes/{id}/worklogs", BodyKind::None, "A note's worklogs", 2, {kNoteId},
               etapi_list_worklogs_handler},
      EtapiRouteRow{verb::post, "/notes/{id}/worklogs", BodyKind::Json, "Start a worklog on a quote of the note", 2,
               new_worklog_req_body().params({kNoteId}), etapi_start_worklog_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::post, "/notes/{id}/worklogs/{wid}/entries", BodyKind::Json, "Add an entry to a worklog", 2,
               entry_req_body().params({kNoteId, kWorklogId}), etapi_add_worklog_entry_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::delete_, "/notes/{id}/worklogs/{wid}", BodyKind::None, "Delete a worklog", 2,
               {kNoteId, kWorklogId}, etapi_delete_worklog_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::get, "/notes/{id}/highlights", BodyKind::None, "A note's highlights", 2, {kNoteId},
               etapi_list_highlights_handler},
      EtapiRouteRow{verb::post, "/notes/{id}/highlights", BodyKind::Json, "Highlight text in a note", 2,
               highlight_req_body().params({kNoteId}), etapi_add_highlight_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::delete_, "/notes/{id}/highlights", BodyKind::Json, "Remove a highlight", 2,
               highlight_req_body().params({kNoteId}), etapi_remove_highlight_handler, RouteCondition::IfMatch},
      EtapiRouteRow{verb::get, "/workspaces", BodyKind::None, "List workspaces", 2, {}, etapi_list_workspaces_handler},
      EtapiRouteRow{verb::get, "/groups", BodyKind::None, "List groups (?workspace=)", 2,
               with_query_params({}, groups_query_fields()), etapi_list_groups_handler},
      EtapiRouteRow{verb::post, "/groups/move", BodyKind::Json, "Move or rename a group", 2,
               move_group_req_body().params({}), etapi_move_group_handler},
      EtapiRouteRow{verb::get, "/search", BodyKind::None, "Search notes (?q=&limit=)", 1,
               with_query_params({}, search_query_fields()), etapi_search_handler},
  };
}

}  // namespace torvane::etapi
