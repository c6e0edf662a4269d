// GET /etapi/notes/{id}/runnables: the note's runnable commands and scripts as the trust store
// judges them on this device. Nothing runs through the agent interface: the user reviews
// runnables in the window.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/etapi/server/server_state.h"

namespace torvane::etapi {

boost::asio::awaitable<HttpResponse> etapi_runnables_handler(EtapiRequest& request);

}  // namespace torvane::etapi
