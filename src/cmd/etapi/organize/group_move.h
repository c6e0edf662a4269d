// POST /etapi/groups/move: a group of one workspace, with every subgroup, moved or renamed in
// one pass over the session index and one index write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/categories/categories.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/body_record.h"
#include "util/json_record.h"

namespace torvane::etapi {

struct MoveGroupReq {
  std::string from;
  std::string to;
  std::optional<std::string> workspace;  // none and "" select the notes without a workspace
};
const BodyRecord<MoveGroupReq>& move_group_req_body();
json::Read<MoveGroupReq> read_move_group_req(const json::Node& node);

// The moved ids in index order, or the refusal's text. A group is its entries, so every entry
// of the workspace in it moves, file tabs included: leaving them would split the group.
Result<std::vector<std::string>> move_group_body(NotesLock& lock, const CategoriesState& categories_state,
                                                 MoveGroupReq request);

boost::asio::awaitable<HttpResponse> etapi_move_group_handler(EtapiRequest& request);

}  // namespace torvane::etapi
