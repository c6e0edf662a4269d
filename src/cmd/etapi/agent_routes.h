// The note, workspace, group and search routes of the agent interface as rows, in the order
// the API description lists them. Handlers live with their concerns (notes_read, notes_write,
// organize, pvx); this table only says which route runs which handler.
#pragma once

#include "lib/http/routes.h"

namespace torvane::etapi {

RouteRows agent_note_routes();

}  // namespace torvane::etapi
