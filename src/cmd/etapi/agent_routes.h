// The note, workspace, group and search routes of the agent interface as rows, in the order
// the API description lists them. Handlers live with their concerns (notes_read, notes_write,
// organize, pvx); this table only says which route runs which handler.
#pragma once

#include "cmd/etapi/server/server_state.h"

namespace torvane::etapi {

EtapiRouteRows agent_note_routes();

}  // namespace torvane::etapi
