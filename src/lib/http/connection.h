// Serving connections: the acceptor's loop that hands each connection to a worker, and a
// connection's requests one after another (the gate, the route, its body, the answer, keep-alive).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/http/workers.h"

namespace torvane::http {

// Accepts until the acceptor closes; each connection runs on the next worker in turn.
boost::asio::awaitable<void> accept_loop(ServerCore& core, boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace torvane::http
