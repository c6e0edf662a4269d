// The routes that create, update and delete notes. Each body holds the notes lock once, works
// on copies of the index and the note, and commits them only when every write succeeded, so a
// refused or failed request leaves the store as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "cmd/categories/categories.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/notes/note_view.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/body_record.h"
#include "lib/http/if_match.h"
#include "util/json_record.h"

namespace torvane::etapi {

struct CreateReq {
  std::string title;
  std::string content;
  std::optional<std::string> category_id;
  std::optional<std::string> group;
};
const BodyRecord<CreateReq>& create_req_body();
json::Read<CreateReq> read_create_req(const json::Node& node);

// A member that may be missing, null or a text.
using ThreeState = std::optional<std::optional<std::string>>;

struct UpdateReq {
  std::optional<std::string> title;    // null is the same as missing
  std::optional<std::string> content;  // null is the same as missing
  ThreeState group;
  ThreeState category_id;
};
const BodyRecord<UpdateReq>& update_req_body();
json::Read<UpdateReq> read_update_req(const json::Node& node);

struct CreatedNote {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> category_id;
  std::optional<std::string> group;
};
// The error has a NoteFailure kind, here and below.
using CreateResult = Result<CreatedNote>;
CreateResult create_note_body(NotesLock& lock, const CategoriesState& categories, CreateReq request);

// The If-Match, the placement (when `group` or `category_id` is present) and the new title and
// content are checked and written under one hold of the lock; a failed write restores what was
// written.
using UpdateResult = Result<NoteView>;
UpdateResult update_note_body(NotesLock& lock, const CategoriesState& categories, std::string id, UpdateReq request,
                              const std::optional<IfMatch>& if_match = std::nullopt);

// Removes the tab file and the id's visible entries once the If-Match holds; true when the note
// was deleted.
using DeleteResult = Result<bool>;
DeleteResult delete_note_body(NotesLock& lock, std::string_view id, const std::optional<IfMatch>& if_match = std::nullopt);

boost::asio::awaitable<HttpResponse> etapi_create_note_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_update_note_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_delete_note_handler(EtapiRequest& request);

}  // namespace torvane::etapi
