// Closing a connection after its last answer so that the client sees the answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/http/workers.h"

namespace torvane::etapi {

// Half-closes and reads what the client still sends for a moment (1 s, 4 MB at most), so it
// sees the answer rather than a reset; then closes.
boost::asio::awaitable<void> close_gracefully(Session& session);

}  // namespace torvane::etapi
